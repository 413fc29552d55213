// Tests of the player's reader and source factories when set-up fails: the
// code comes back, the out pointer keeps what it held, and what the caller
// handed over (a descriptor, a reader) is still the caller's, untouched by
// the clean-up of the half-built object.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/grc.h"
#include "lib/misc.h"
#include "play/es_json_reader.h"
#include "play/fd_json_reader.h"
#include "play/json_source.h"
#include "tests/lib/factory_fail.h"

namespace {

const vesk_grc enomem = vesk_test_enomem();

// Objects a failed factory must leave in its out pointer.
struct placeholder_reader final : vesk_json_reader {
    vesk_grc read(json_object **pobj) override
    {
        *pobj = nullptr;
        return 0;
    }
};
struct placeholder_source final : vesk_source {
    vesk_grc read(vesk_pkt *) override { return 0; }
};

TEST(JsonReader, FailedInitLeavesNoReader)
{
    auto fd_reader = [](size_t size) {
        return [size](int fail_new) {
            vesk_fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
            EXPECT_TRUE(fd);
            int raw = fd.get();
            auto *held = new placeholder_reader;
            vesk_json_reader_ptr reader(held);
            vesk_test_fail_nothrow_new(fail_new);
            vesk_grc grc = vesk_fd_json_reader_create(&reader, &fd, size, "rec");
            EXPECT_EQ(reader.get(), held);
            EXPECT_EQ(fd.get(), raw);  // not taken, not closed
            EXPECT_TRUE(vesk_test_fd_is_open(raw));
            return grc;
        };
    };
    auto es_reader = [](int fail_new) {
        auto *held = new placeholder_reader;
        vesk_json_reader_ptr reader(held);
        vesk_test_fail_nothrow_new(fail_new);
        vesk_grc grc =
            vesk_es_json_reader_create(&reader, "http://127.0.0.1:9/idx/_search", "*", 10, false);
        EXPECT_EQ(reader.get(), held);
        return grc;
    };
    const vesk_factory_case cases[] = {
        {"file reader: no memory for the object", 1, enomem, fd_reader(4096)},
        {"file reader: no memory for its buffer, half built", 0, enomem,
         fd_reader(vesk_test_alloc_huge)},
        {"search reader: no memory for the object", 1, enomem, es_reader},
    };
    for (const vesk_factory_case &c : cases)
        vesk_factory_case_run(c);
}

TEST(JsonSource, FailedInitLeavesNoSource)
{
    auto source = [](size_t io_size) {
        return [io_size](int fail_new) {
            vesk_json_source_params params = {};
            params.reader.reset(new placeholder_reader);
            vesk_json_reader *reader = params.reader.get();
            params.hostname = "host";
            params.username = "user";
            params.io_size = io_size;
            auto *held = new placeholder_source;
            vesk_source_ptr out(held);
            vesk_test_fail_nothrow_new(fail_new);
            vesk_grc grc = vesk_json_source_create(&out, &params);
            EXPECT_EQ(out.get(), held);
            EXPECT_EQ(params.reader.get(), reader);  // not taken
            return grc;
        };
    };
    const vesk_factory_case cases[] = {
        {"no memory for the object", 1, enomem, source(4096)},
        {"no memory for its buffer, half built", 0, enomem, source(vesk_test_alloc_huge)},
    };
    for (const vesk_factory_case &c : cases)
        vesk_factory_case_run(c);
}

}  // namespace
