// Tests of the terminal sink: window sizes, partial writes, closed directions.
#include "rec/tty_sink.h"

#include <cstring>
#include <memory>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <string>
#include <unistd.h>

#include "tty_helpers.h"

namespace {

struct SinkHandle {
    std::unique_ptr<vesk_tty_sink> sink;
};

const struct timespec ts0 = {0, 0};

vesk_pkt window_pkt(uint16_t width, uint16_t height)
{
    vesk_pkt pkt;
    vesk_pkt_init_window(&pkt, &ts0, &ts0, width, height);
    return pkt;
}

vesk_pkt io_pkt(bool output, std::string &data)
{
    vesk_pkt pkt;
    vesk_pkt_init_io(&pkt, &ts0, &ts0, output, reinterpret_cast<uint8_t *>(data.data()), false,
                     data.size());
    return pkt;
}

struct winsize get_size(int fd)
{
    struct winsize size {};
    ioctl(fd, TIOCGWINSZ, &size);
    return size;
}

TEST(TtySink, FirstWindowIsAppliedAnEqualOneIsNot)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    SinkHandle s;
    ASSERT_EQ(vesk_tty_sink_create(&s.sink, -1, -1, master), 0);

    vesk_pkt pkt = window_pkt(80, 24);
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    ASSERT_EQ(vesk_sink_write(s.sink.get(), &pkt, &pos, nullptr), 0);
    EXPECT_FALSE(vesk_pkt_pos_is_in(&pos, &pkt));
    EXPECT_EQ(get_size(slave).ws_col, 80);
    EXPECT_EQ(get_size(slave).ws_row, 24);

    // Change the size behind the sink's back: an equal packet makes no ioctl.
    struct winsize other {};
    other.ws_row = 10;
    other.ws_col = 10;
    ioctl(slave, TIOCSWINSZ, &other);
    pos = VESK_PKT_POS_VOID;
    ASSERT_EQ(vesk_sink_write(s.sink.get(), &pkt, &pos, nullptr), 0);
    EXPECT_FALSE(vesk_pkt_pos_is_in(&pos, &pkt));
    EXPECT_EQ(get_size(slave).ws_col, 10);

    pkt = window_pkt(100, 30);
    pos = VESK_PKT_POS_VOID;
    ASSERT_EQ(vesk_sink_write(s.sink.get(), &pkt, &pos, nullptr), 0);
    EXPECT_EQ(get_size(slave).ws_col, 100);
    EXPECT_EQ(get_size(slave).ws_row, 30);
    close(master);
    close(slave);
}

TEST(TtySink, WindowFailureLeavesThePosition)
{
    Pipe not_a_tty;
    SinkHandle s;
    ASSERT_EQ(vesk_tty_sink_create(&s.sink, -1, -1, not_a_tty.wr), 0);
    vesk_pkt pkt = window_pkt(80, 24);
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    EXPECT_EQ(vesk_sink_write(s.sink.get(), &pkt, &pos, nullptr), vesk_grc_from_errno(ENOTTY));
    EXPECT_TRUE(vesk_pkt_pos_is_in(&pos, &pkt));
}

TEST(TtySink, WritesByDirectionUpToTheEnd)
{
    Pipe in, out;
    SinkHandle s;
    ASSERT_EQ(vesk_tty_sink_create(&s.sink, in.wr, out.wr, -1), 0);
    std::string typed = "typed", shown = "shown text";
    vesk_pkt input = io_pkt(false, typed);
    vesk_pkt output = io_pkt(true, shown);

    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    vesk_pkt_pos end = VESK_PKT_POS_VOID;
    vesk_pkt_pos_move(&end, &output, 5);
    ASSERT_EQ(vesk_sink_write(s.sink.get(), &output, &pos, &end), 0);
    EXPECT_EQ(pos.val, 5u);
    // At the end already: nothing happens.
    ASSERT_EQ(vesk_sink_write(s.sink.get(), &output, &pos, &end), 0);
    EXPECT_EQ(pos.val, 5u);
    ASSERT_EQ(vesk_sink_write(s.sink.get(), &input, nullptr, nullptr), 0);

    s.sink.reset();  // closes nothing
    in.close_wr();
    out.close_wr();
    EXPECT_EQ(read_all(out.rd), "shown");
    EXPECT_EQ(read_all(in.rd), "typed");
}

TEST(TtySink, ShortWriteLeavesThePositionInside)
{
    Pipe out;
    fcntl(out.wr, F_SETPIPE_SZ, 4096);
    fcntl(out.wr, F_SETFL, O_NONBLOCK);
    SinkHandle s;
    ASSERT_EQ(vesk_tty_sink_create(&s.sink, -1, out.wr, -1), 0);
    std::string data(100000, 'x');
    vesk_pkt pkt = io_pkt(true, data);
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    ASSERT_EQ(vesk_sink_write(s.sink.get(), &pkt, &pos, nullptr), 0);
    EXPECT_GT(pos.val, 0u);
    EXPECT_LT(pos.val, data.size());
    // The pipe is full now: the failure leaves the position.
    size_t before = pos.val;
    EXPECT_EQ(vesk_sink_write(s.sink.get(), &pkt, &pos, nullptr), vesk_grc_from_errno(EAGAIN));
    EXPECT_EQ(pos.val, before);
}

TEST(TtySink, ClosedDirectionsDropTheirPackets)
{
    Pipe in, out;
    int in_fd = dup(in.wr), out_fd = dup(out.wr);
    SinkHandle s;
    ASSERT_EQ(vesk_tty_sink_create(&s.sink, in_fd, out_fd, -1), 0);
    EXPECT_EQ(s.sink->cut(), 0);
    EXPECT_EQ(s.sink->flush(), 0);
    EXPECT_FALSE(s.sink->in_closed());

    s.sink->io_close(true);
    EXPECT_LT(fcntl(out_fd, F_GETFD), 0);
    EXPECT_GE(fcntl(in_fd, F_GETFD), 0);
    s.sink->io_close(true);  // closed already: nothing
    s.sink->io_close(false);
    EXPECT_LT(fcntl(in_fd, F_GETFD), 0);
    EXPECT_TRUE(s.sink->in_closed());

    std::string data = "dropped";
    for (bool output : {false, true}) {
        vesk_pkt pkt = io_pkt(output, data);
        vesk_pkt_pos pos = VESK_PKT_POS_VOID;
        ASSERT_EQ(vesk_sink_write(s.sink.get(), &pkt, &pos, nullptr), 0);
        EXPECT_EQ(pos.val, data.size());
    }
}

TEST(TtySink, WindowWithoutPseudoTerminalIsConsumed)
{
    SinkHandle s;
    ASSERT_EQ(vesk_tty_sink_create(&s.sink, -1, -1, -1), 0);
    vesk_pkt pkt = window_pkt(80, 24);
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    ASSERT_EQ(vesk_sink_write(s.sink.get(), &pkt, &pos, nullptr), 0);
    EXPECT_FALSE(vesk_pkt_pos_is_in(&pos, &pkt));
}

}  // namespace
