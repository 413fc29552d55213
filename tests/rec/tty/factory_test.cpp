// Tests of the recorder's factories when set-up fails: the code comes back,
// the out pointer keeps what it held, and what the caller handed over (a
// descriptor, a writer) is still the caller's, untouched by the clean-up of
// the half-built object.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "lib/grc.h"
#include "lib/misc.h"
#include "rec/fd_json_writer.h"
#include "rec/json_sink.h"
#include "rec/rl_json_writer.h"
#include "rec/syslog_json_writer.h"
#include "rec/tty_sink.h"
#include "rec/tty_source.h"
#include "tests/lib/factory_fail.h"

namespace {

// Every row of the failure table expects this same code, whether the object itself or a buffer
// inside it could not be allocated.
const vesk_grc enomem = vesk_test_enomem();

// How many placeholders were destroyed.
int placeholders_destroyed;

// Objects a failed factory must leave in its out pointer.
struct placeholder_sink final : vesk_sink {
    // Only the success test reads this count, to see that the object held before is gone once the
    // out pointer has moved on to the new one.
    ~placeholder_sink() override { placeholders_destroyed++; }
    vesk_grc write(const vesk_pkt *, vesk_pkt_pos *, const vesk_pkt_pos *) override { return 0; }
};
struct placeholder_source final : vesk_source {
    ~placeholder_source() override { placeholders_destroyed++; }
    vesk_grc read(vesk_pkt *) override { return 0; }
};
struct placeholder_writer final : vesk_json_writer {
    ~placeholder_writer() override { placeholders_destroyed++; }
    vesk_grc write(size_t, std::string_view) override { return 0; }
};

// An open descriptor the factory is handed.
vesk_fd dev_null()
{
    vesk_fd fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(fd);
    return fd;
}

TEST(SinkTest, FailedInitLeavesNoObjectAndSkipsCleanup)
{
    // Sinks, with the placeholder in the out pointer.
    auto json_sink = [](size_t chunk_size) {
        // chunk_size is captured by value because the returned closure runs after the outer call
        // has ended; a captured reference would dangle by the time the table is run.
        return [chunk_size](int fail_new) {
            vesk_json_sink_params params = {nullptr, "host", "rec", "user", "xterm", 7, chunk_size};
            EXPECT_EQ(vesk_syslog_json_writer_create(&params.writer, 0), 0);
            vesk_json_writer *writer = params.writer.get();
            auto *held = new placeholder_sink;
            vesk_sink_ptr sink(held);
            // Armed only after the writer and the placeholder exist, so that the failure falls on
            // the factory under test and not on its set-up.
            vesk_test_fail_nothrow_new(fail_new);
            vesk_grc grc = vesk_json_sink_create(&sink, &params);
            // held is only compared, never dereferenced, so the check holds even if the factory
            // had destroyed the object behind it.
            EXPECT_EQ(sink.get(), held);
            EXPECT_EQ(params.writer.get(), writer);  // still the caller's
            return grc;
        };
    };
    auto tty_sink = [](int fail_new) {
        // The out pointer here has the concrete type, not the base one, so a placeholder_sink
        // would not fit and a real terminal sink without descriptors is held instead.
        auto *held = new vesk_tty_sink(-1, -1, -1);
        std::unique_ptr<vesk_tty_sink> sink(held);
        vesk_test_fail_nothrow_new(fail_new);
        vesk_grc grc = vesk_tty_sink_create(&sink, -1, -1, -1);
        EXPECT_EQ(sink.get(), held);
        return grc;
    };
    auto tty_source = [](size_t io_size) {
        return [io_size](int fail_new) {
            auto *held = new placeholder_source;
            vesk_source_ptr source(held);
            vesk_test_fail_nothrow_new(fail_new);
            vesk_grc grc = vesk_tty_source_create(&source, -1, -1, -1, io_size, CLOCK_MONOTONIC);
            EXPECT_EQ(source.get(), held);
            return grc;
        };
    };
    // Writers, with the placeholder in the out pointer.
    auto fd_writer = [](int fail_new) {
        vesk_fd fd = dev_null();
        // The number is kept apart from fd so that the descriptor can still be looked up if the
        // factory had emptied fd.
        int raw = fd.get();
        auto *held = new placeholder_writer;
        vesk_json_writer_ptr writer(held);
        vesk_test_fail_nothrow_new(fail_new);
        vesk_grc grc = vesk_fd_json_writer_create(&writer, &fd);
        EXPECT_EQ(writer.get(), held);
        EXPECT_EQ(fd.get(), raw);  // not taken, not closed
        // Needed beside the comparison above: a clean-up that closed the number directly would
        // leave fd.get() unchanged.
        EXPECT_TRUE(vesk_test_fd_is_open(raw));
        return grc;
    };
    auto syslog_writer = [](int fail_new) {
        auto *held = new placeholder_writer;
        vesk_json_writer_ptr writer(held);
        vesk_test_fail_nothrow_new(fail_new);
        vesk_grc grc = vesk_syslog_json_writer_create(&writer, 0);
        EXPECT_EQ(writer.get(), held);
        return grc;
    };
    auto rl_writer = [](int fail_new) {
        // The limiter wraps another writer, so two placeholders are in play: inner, which must
        // stay with the caller, and held, which must stay in the out pointer.
        vesk_json_writer_ptr inner(new placeholder_writer);
        vesk_json_writer *inner_raw = inner.get();
        auto *held = new placeholder_writer;
        vesk_json_writer_ptr writer(held);
        vesk_test_fail_nothrow_new(fail_new);
        vesk_grc grc =
            vesk_rl_json_writer_create(&writer, &inner, CLOCK_MONOTONIC, 100, 100, false);
        EXPECT_EQ(writer.get(), held);
        EXPECT_EQ(inner.get(), inner_raw);  // not taken
        return grc;
    };
    // Rows with 1 make the object's own allocation fail. Rows with 0 let the object be built and
    // pass vesk_test_alloc_huge as its size, so that the failure comes later, with a half-built
    // object to clean up.
    const vesk_factory_case cases[] = {
        {"log sink: no memory for the object", 1, enomem, json_sink(64)},
        {"log sink: no memory for its payload, half built", 0, enomem,
         json_sink(vesk_test_alloc_huge)},
        {"terminal sink: no memory for the object", 1, enomem, tty_sink},
        {"terminal source: no memory for the object", 1, enomem, tty_source(64)},
        {"terminal source: no memory for its buffer", 0, enomem, tty_source(vesk_test_alloc_huge)},
        {"file writer: no memory for the object", 1, enomem, fd_writer},
        {"syslog writer: no memory for the object", 1, enomem, syslog_writer},
        {"rate limiter: no memory for the object", 1, enomem, rl_writer},
    };
    for (const vesk_factory_case &c : cases)
        vesk_factory_case_run(c);
}

// The same factories succeed once nothing fails, and replace what the out
// pointer held.
TEST(SinkTest, FactoryReplacesTheHeldObjectOnSuccess)
{
    // The count is shared by the whole program, and placeholders from other tests add to it as
    // they go out of scope, so it starts afresh here.
    placeholders_destroyed = 0;
    vesk_json_sink_params params = {nullptr, "host", "rec", "user", "xterm", 7, 64};
    ASSERT_EQ(vesk_syslog_json_writer_create(&params.writer, 0), 0);
    vesk_sink_ptr sink(new placeholder_sink);
    ASSERT_EQ(vesk_json_sink_create(&sink, &params), 0);
    EXPECT_EQ(placeholders_destroyed, 1);
    EXPECT_FALSE(params.writer);  // taken
    EXPECT_TRUE(sink->is_valid());

    vesk_fd fd = dev_null();
    int raw = fd.get();
    vesk_json_writer_ptr writer(new placeholder_writer);
    ASSERT_EQ(vesk_fd_json_writer_create(&writer, &fd), 0);
    // One for the sink's placeholder above and one for the writer's.
    EXPECT_EQ(placeholders_destroyed, 2);
    EXPECT_FALSE(fd);  // the writer's now
    // Destroying the writer must close the descriptor it took; raw still names it, since fd is
    // empty by now.
    writer.reset();
    EXPECT_FALSE(vesk_test_fd_is_open(raw));
}

}  // namespace
