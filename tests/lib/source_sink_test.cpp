// Tests of the generic source and sink operations and their create/destroy
// contract.
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "lib/grc.h"
#include "lib/sink.h"
#include "lib/source.h"

namespace {

// What the test types saw.
int init_calls, cleanup_calls;

// A sink that takes at most `chunk` bytes per write, can fail its init, and
// can report EINTR once before each success.
struct test_sink {
    vesk_sink sink;
    size_t chunk;
    bool eintr_next;
    bool eintr_each;
    std::string *taken;
};

vesk_grc test_sink_init(vesk_sink *sink, va_list ap)
{
    auto *ts = reinterpret_cast<test_sink *>(sink);
    init_calls++;
    EXPECT_EQ(ts->chunk, 0u);  // the instance arrives zero-filled
    vesk_grc result = va_arg(ap, vesk_grc);
    ts->chunk = va_arg(ap, size_t);
    ts->eintr_each = va_arg(ap, int) != 0;
    ts->taken = va_arg(ap, std::string *);
    return result;
}

vesk_grc test_sink_write(vesk_sink *sink, const vesk_pkt *pkt, vesk_pkt_pos *pos,
                         const vesk_pkt_pos *end)
{
    auto *ts = reinterpret_cast<test_sink *>(sink);
    if (ts->eintr_each) {
        ts->eintr_next = !ts->eintr_next;
        if (ts->eintr_next)
            return vesk_grc_from_errno(EINTR);
    }
    vesk_pkt_pos_move(pos, pkt, 0);
    size_t n = end->val - pos->val;
    if (n > ts->chunk)
        n = ts->chunk;
    ts->taken->append(reinterpret_cast<const char *>(pkt->data.io.buf) + pos->val, n);
    vesk_pkt_pos_move(pos, pkt, static_cast<int64_t>(n));
    return 0;
}

void test_sink_cleanup(vesk_sink *)
{
    cleanup_calls++;
}

const vesk_sink_type test_sink_type = {
    .size = sizeof(test_sink),
    .init = test_sink_init,
    .is_valid = nullptr,
    .write = test_sink_write,
    .cut = nullptr,
    .flush = nullptr,
    .io_close = nullptr,
    .cleanup = test_sink_cleanup,
};

class SinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_calls = cleanup_calls = 0;
        vesk_pkt_init_io(&pkt, &ts, &ts, true, data, false, sizeof(data) - 1);
    }
    struct timespec ts = {1, 0};
    uint8_t data[11] = "0123456789";
    vesk_pkt pkt;
    std::string taken;
};

TEST_F(SinkTest, FailedInitLeavesNoObjectAndSkipsCleanup)
{
    vesk_sink *sink = reinterpret_cast<vesk_sink *>(0x1);
    EXPECT_EQ(vesk_sink_create(&sink, &test_sink_type, vesk_grc{5}, size_t{4}, 0, &taken), 5);
    EXPECT_EQ(sink, reinterpret_cast<vesk_sink *>(0x1));
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(cleanup_calls, 0);
}

TEST_F(SinkTest, DefaultsOfAbsentSlots)
{
    vesk_sink *sink = nullptr;
    ASSERT_EQ(vesk_sink_create(&sink, &test_sink_type, vesk_grc{0}, size_t{4}, 0, &taken), 0);
    EXPECT_TRUE(vesk_sink_is_valid(sink));
    EXPECT_EQ(vesk_sink_cut(sink), 0);
    EXPECT_EQ(vesk_sink_flush(sink), 0);
    vesk_sink_io_close(sink, true);
    vesk_sink_destroy(sink);
    EXPECT_EQ(cleanup_calls, 1);
    vesk_sink_destroy(nullptr);
    EXPECT_EQ(cleanup_calls, 1);
}

TEST_F(SinkTest, WriteWithPositionIsOneCallUpToEnd)
{
    vesk_sink *sink = nullptr;
    ASSERT_EQ(vesk_sink_create(&sink, &test_sink_type, vesk_grc{0}, size_t{100}, 0, &taken), 0);
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    vesk_pkt_pos end = {VESK_PKT_IO, 4};
    EXPECT_EQ(vesk_sink_write(sink, &pkt, &pos, &end), 0);
    EXPECT_EQ(taken, "0123");
    EXPECT_EQ(vesk_sink_write(sink, &pkt, &pos, nullptr), 0);  // no end: past the packet
    EXPECT_EQ(taken, "0123456789");
    EXPECT_EQ(pos.val, 10u);
    vesk_sink_destroy(sink);
}

TEST_F(SinkTest, WriteWithoutPositionLoopsOverPartialWritesAndEintr)
{
    for (int eintr : {0, 1}) {
        SCOPED_TRACE(eintr);
        taken.clear();
        vesk_sink *sink = nullptr;
        ASSERT_EQ(vesk_sink_create(&sink, &test_sink_type, vesk_grc{0}, size_t{3}, eintr, &taken),
                  0);
        EXPECT_EQ(vesk_sink_write(sink, &pkt, nullptr, nullptr), 0);
        EXPECT_EQ(taken, "0123456789");
        vesk_sink_destroy(sink);
    }
}

TEST(SinkType, Validity)
{
    vesk_sink_type type = test_sink_type;
    EXPECT_TRUE(vesk_sink_type_is_valid(&type));
    type.size = 0;
    EXPECT_FALSE(vesk_sink_type_is_valid(&type));
    type = test_sink_type;
    type.write = nullptr;
    EXPECT_FALSE(vesk_sink_type_is_valid(&type));
    type = test_sink_type;
    type.init = nullptr;
    EXPECT_FALSE(vesk_sink_type_is_valid(&type));
    EXPECT_FALSE(vesk_sink_type_is_valid(nullptr));
    EXPECT_FALSE(vesk_sink_is_valid(nullptr));
}

struct test_source {
    vesk_source source;
    size_t loc;
    bool valid;
};

vesk_grc test_source_init(vesk_source *source, va_list ap)
{
    auto *ts = reinterpret_cast<test_source *>(source);
    ts->loc = va_arg(ap, size_t);
    ts->valid = va_arg(ap, int) != 0;
    return 0;
}

bool test_source_is_valid(const vesk_source *source)
{
    return reinterpret_cast<const test_source *>(source)->valid;
}

size_t test_source_loc_get(const vesk_source *source)
{
    return reinterpret_cast<const test_source *>(source)->loc;
}

char *test_source_loc_fmt(const vesk_source *, size_t loc)
{
    char *text = nullptr;
    return asprintf(&text, "%zums", loc) < 0 ? nullptr : text;
}

vesk_grc test_source_read(vesk_source *, vesk_pkt *)
{
    return 7;
}

const vesk_source_type bare_source_type = {
    .size = sizeof(test_source),
    .init = test_source_init,
    .is_valid = nullptr,
    .loc_get = nullptr,
    .loc_fmt = nullptr,
    .read = test_source_read,
    .cleanup = nullptr,
};

TEST(Source, LocationTexts)
{
    struct Case {
        const char *name;
        decltype(bare_source_type.loc_get) loc_get;
        decltype(bare_source_type.loc_fmt) loc_fmt;
        size_t loc_got;
        const char *text;
    } cases[] = {
        {"no location operations", nullptr, nullptr, 0, "unknown location"},
        {"loc_get only", test_source_loc_get, nullptr, 42, "location 42"},
        {"both", test_source_loc_get, test_source_loc_fmt, 42, "42ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_source_type type = bare_source_type;
        type.loc_get = c.loc_get;
        type.loc_fmt = c.loc_fmt;
        ASSERT_TRUE(vesk_source_type_is_valid(&type));
        vesk_source *source = nullptr;
        ASSERT_EQ(vesk_source_create(&source, &type, size_t{42}, 1), 0);
        EXPECT_EQ(vesk_source_loc_get(source), c.loc_got);
        char *text = vesk_source_loc_fmt(source, 42);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        free(text);
        vesk_pkt pkt;
        vesk_pkt_init(&pkt);
        EXPECT_EQ(vesk_source_read(source, &pkt), 7);
        vesk_source_destroy(source);  // no cleanup slot: only freed
    }
    vesk_source_destroy(nullptr);
}

TEST(Source, Validity)
{
    vesk_source_type type = bare_source_type;
    type.loc_fmt = test_source_loc_fmt;  // loc_fmt needs loc_get
    EXPECT_FALSE(vesk_source_type_is_valid(&type));
    type = bare_source_type;
    type.read = nullptr;
    EXPECT_FALSE(vesk_source_type_is_valid(&type));
    EXPECT_FALSE(vesk_source_type_is_valid(nullptr));
    EXPECT_FALSE(vesk_source_is_valid(nullptr));

    type = bare_source_type;
    type.is_valid = test_source_is_valid;
    for (int valid : {0, 1}) {
        vesk_source *source = nullptr;
        ASSERT_EQ(vesk_source_create(&source, &type, size_t{0}, valid), 0);
        EXPECT_EQ(vesk_source_is_valid(source), valid != 0);
        vesk_source_destroy(source);
    }
}

}  // namespace
