// Tests of the message chunk and its stream encoders through their own
// interfaces: partial writes that continue exactly, all-or-nothing cuts, and
// the marks that keep the chunk unchanged on failure.
#include "rec/json_chunk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/pkt.h"
#include "lib/time_value.h"
#include "rec/json_stream.h"
#include "tests/rec/log/capture_writer.h"

namespace {

// A chunk, and an output packet over data.
struct chunk_fixture {
    vesk_json_chunk chunk;
    explicit chunk_fixture(size_t size) { EXPECT_EQ(vesk_json_chunk_init(&chunk, size), 0); }
    ~chunk_fixture() { vesk_json_chunk_cleanup(&chunk); }

    bool write(const std::string &data, vesk_pkt_pos *pos, int64_t us = 0)
    {
        vesk_pkt pkt;
        struct timespec ts = test_us(us);
        vesk_pkt_init_io(&pkt, &ts, &ts, true,
                         reinterpret_cast<uint8_t *>(const_cast<char *>(data.data())), false,
                         data.size());
        vesk_pkt_pos end = VESK_PKT_POS_VOID;
        vesk_pkt_pos_move_past(&end, &pkt);
        bool done = vesk_json_chunk_write(&chunk, &pkt, pos, &end);
        EXPECT_TRUE(vesk_json_chunk_is_valid(&chunk));
        return done;
    }
    std::string out_txt() const
    {
        return std::string(chunk.out_stream.txt_buf, chunk.out_stream.txt_len);
    }
    std::string timing()
    {
        vesk_json_chunk_flush(&chunk);
        return std::string(chunk.budget.timing_buf, chunk.budget.timing_len);
    }
};

TEST(JsonChunk, PartialWriteContinuesExactlyAfterEmpty)
{
    chunk_fixture f(32);
    // Two-byte characters: 2 + 2 * 14 + 1 = 31 bytes hold 14 of them.
    std::string data;
    for (int i = 0; i < 20; i++)
        data += "\xC3\xA9";
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    EXPECT_FALSE(f.write(data, &pos));
    EXPECT_EQ(pos.val, 28u);
    EXPECT_EQ(f.timing(), ">14");
    vesk_json_chunk_empty(&f.chunk);
    EXPECT_TRUE(vesk_json_chunk_is_empty(&f.chunk));
    EXPECT_TRUE(f.write(data, &pos));
    EXPECT_EQ(pos.val, data.size());
    EXPECT_EQ(f.out_txt(), data.substr(28));
}

TEST(JsonChunk, WriteAtTheEndChangesNothing)
{
    chunk_fixture f(64);
    vesk_pkt_pos pos = {VESK_PKT_IO, 3};
    EXPECT_TRUE(f.write("abc", &pos));
    EXPECT_EQ(pos.val, 3u);
    EXPECT_TRUE(vesk_json_chunk_is_empty(&f.chunk));
}

TEST(JsonChunk, NothingFitsLeavesTheChunkAsItWas)
{
    chunk_fixture f(32);
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    ASSERT_FALSE(f.write(std::string(40, 'a'), &pos));  // fills it up
    const vesk_json_budget_mark before = f.chunk.budget.mark();
    auto raw_timing = [&] {
        return std::string(f.chunk.budget.timing_buf, f.chunk.budget.timing_len);
    };
    const std::string timing = raw_timing();
    vesk_pkt_pos other = VESK_PKT_POS_VOID;
    EXPECT_FALSE(f.write("\x01", &other, 5000));  // a delay and an escape: too much
    EXPECT_EQ(other.val, 0u);
    // The delay record ended the run and moved the clock before the escape
    // ran out of room: all of it taken back.
    const vesk_json_budget_mark after = f.chunk.budget.mark();
    EXPECT_EQ(after.budget.rem, before.budget.rem);
    EXPECT_EQ(after.budget.timing_len, before.budget.timing_len);
    EXPECT_EQ(vesk_timespec_cmp(&after.budget.last_ts, &before.budget.last_ts), 0);
    EXPECT_EQ(after.out.txt_run, before.out.txt_run);
    EXPECT_EQ(after.out.txt_len, before.out.txt_len);
    EXPECT_EQ(after.out.bin_len, before.out.bin_len);
    EXPECT_EQ(raw_timing(), timing);
}

TEST(JsonChunk, WindowThatDoesNotFitLeavesBothRunsOpen)
{
    chunk_fixture f(32);
    vesk_pkt in;
    struct timespec ts = test_us(0);
    uint8_t typed[] = {'a', 'b'};
    vesk_pkt_init_io(&in, &ts, &ts, false, typed, false, sizeof(typed));
    vesk_pkt_pos in_pos = VESK_PKT_POS_VOID, in_end = {VESK_PKT_IO, 2};
    ASSERT_TRUE(vesk_json_chunk_write(&f.chunk, &in, &in_pos, &in_end));
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    ASSERT_TRUE(f.write(std::string(20, 'x'), &pos));  // 2 + 20 + a tenth digit: 5 left
    ASSERT_EQ(f.chunk.budget.rem, 5u);
    // The window 5 ms later ends both runs, takes "+5" and then finds no
    // room for "=80x24": the runs, the clock and the timing string go back.
    const vesk_json_budget_mark before = f.chunk.budget.mark();
    struct timespec later = test_us(5000);
    vesk_pkt win;
    vesk_pkt_init_window(&win, &later, &later, 80, 24);
    vesk_pkt_pos wpos = VESK_PKT_POS_VOID, wend = {VESK_PKT_WINDOW, 1};
    EXPECT_FALSE(vesk_json_chunk_write(&f.chunk, &win, &wpos, &wend));
    EXPECT_EQ(wpos.type, VESK_PKT_VOID);
    EXPECT_EQ(f.chunk.budget.rem, before.budget.rem);
    EXPECT_EQ(f.chunk.budget.timing_len, 0u);
    EXPECT_EQ(vesk_timespec_cmp(&f.chunk.budget.last_ts, &before.budget.last_ts), 0);
    EXPECT_EQ(f.chunk.in_stream.txt_run, 2u);
    EXPECT_EQ(f.chunk.out_stream.txt_run, 20u);
    EXPECT_EQ(f.timing(), "<2>20");
    vesk_json_chunk_empty(&f.chunk);
    EXPECT_TRUE(vesk_json_chunk_write(&f.chunk, &win, &wpos, &wend));
    EXPECT_EQ(f.timing(), "=80x24");
}

TEST(JsonChunk, CutIsAllOrNothing)
{
    chunk_fixture f(48);
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    ASSERT_TRUE(f.write("\xE2\x82", &pos));
    vesk_pkt in;
    struct timespec ts = test_us(0);
    uint8_t lead[] = {0xF0, 0x9F, 0x98};
    vesk_pkt_init_io(&in, &ts, &ts, false, lead, false, sizeof(lead));
    vesk_pkt_pos in_pos = VESK_PKT_POS_VOID, in_end = {VESK_PKT_IO, 3};
    ASSERT_TRUE(vesk_json_chunk_write(&f.chunk, &in, &in_pos, &in_end));
    ASSERT_TRUE(vesk_json_chunk_is_pending(&f.chunk));
    // Two window sizes of 12 bytes each leave room for only one of the two
    // cut sequences (14 bytes each).
    for (uint16_t width : {65535, 65534}) {
        vesk_pkt win;
        vesk_pkt_init_window(&win, &ts, &ts, width, 65535);
        vesk_pkt_pos wpos = VESK_PKT_POS_VOID, wend = {VESK_PKT_WINDOW, 1};
        ASSERT_TRUE(vesk_json_chunk_write(&f.chunk, &win, &wpos, &wend));
    }
    const size_t rem = f.chunk.budget.rem;
    ASSERT_EQ(rem, 24u);
    EXPECT_FALSE(vesk_json_chunk_cut(&f.chunk));
    EXPECT_EQ(f.chunk.budget.rem, rem);
    EXPECT_TRUE(vesk_json_stream_is_pending(&f.chunk.in_stream));
    EXPECT_TRUE(vesk_json_stream_is_pending(&f.chunk.out_stream));
    vesk_json_chunk_empty(&f.chunk);
    EXPECT_TRUE(vesk_json_chunk_cut(&f.chunk));
    EXPECT_FALSE(vesk_json_chunk_is_pending(&f.chunk));
    EXPECT_EQ(f.timing(), "=65534x65535[1/3]1/2");
}

TEST(JsonStream, Btoa)
{
    struct {
        uint8_t byte;
        const char *text;
    } const cases[] = {{0, "0"}, {7, "7"}, {27, "27"}, {100, "100"}, {255, "255"}};
    for (const auto &c : cases) {
        char out[4] = {};
        EXPECT_EQ(vesk_json_stream_btoa(out, sizeof(out), c.byte), strlen(c.text));
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(vesk_json_stream_btoa(nullptr, 0, c.byte), strlen(c.text));
    }
    char two[3] = {};
    EXPECT_EQ(vesk_json_stream_btoa(two, 2, 255), 3u);
    EXPECT_STREQ(two, "25");
}

}  // namespace
