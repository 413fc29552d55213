// Tests of the terminal source: window reports, alternation, end of file, locations, failures.
#include "rec/tty_source.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/misc.h"
#include "lib/time_value.h"
#include "tty_helpers.h"

namespace {

// A pseudo-terminal standing in for the user's terminal.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty(unsigned short rows, unsigned short cols)
    {
        struct winsize size {};
        size.ws_row = rows;
        size.ws_col = cols;
        if (openpty(&master, &slave, nullptr, nullptr, &size) < 0)
            abort();
    }
    ~Pty()
    {
        close(master);
        close(slave);
    }
    void resize(unsigned short rows, unsigned short cols, unsigned short xpixel = 0)
    {
        struct winsize size {};
        size.ws_row = rows;
        size.ws_col = cols;
        size.ws_xpixel = xpixel;
        ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
    }
};

struct SourceHandle {
    vesk_source_ptr source;
};

void create(SourceHandle &handle, int in_fd, int out_fd, int window_fd, size_t io_size = 4096)
{
    ASSERT_EQ(
        vesk_tty_source_create(&handle.source, in_fd, out_fd, window_fd, io_size, CLOCK_MONOTONIC),
        0);
}

// Reads one packet, which must succeed.
vesk_pkt read_ok(vesk_source *source)
{
    vesk_pkt pkt;
    vesk_pkt_init(&pkt);
    EXPECT_EQ(source->read(&pkt), 0);
    return pkt;
}

std::string pkt_text(const vesk_pkt &pkt)
{
    return std::string(reinterpret_cast<const char *>(pkt.data.io.buf), pkt.data.io.len);
}

void write_str(int fd, const std::string &text)
{
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
}

sighandler_t current_winch_handler()
{
    struct sigaction action {};
    sigaction(SIGWINCH, nullptr, &action);
    return action.sa_handler;
}

TEST(TtySource, FirstReadWithTerminalIsWindowThenLocationsCount)
{
    Pty pty(24, 80);
    Pipe in;
    SourceHandle src;
    create(src, in.rd, -1, pty.slave);
    EXPECT_TRUE(src.source->is_valid());
    EXPECT_EQ(src.source->loc_get(), 0u);

    vesk_pkt pkt = read_ok(src.source.get());
    ASSERT_EQ(pkt.type, VESK_PKT_WINDOW);
    EXPECT_EQ(pkt.data.window.width, 80);
    EXPECT_EQ(pkt.data.window.height, 24);

    // Pretend the first packet came 1.5 s ago.
    auto *tty = static_cast<vesk_tty_source *>(src.source.get());
    EXPECT_TRUE(vesk_timespec_cmp(&tty->start_ts(), &pkt.timestamp) == 0);
    struct timespec now, back = {1, 500000000}, start;
    clock_gettime(CLOCK_MONOTONIC, &now);
    vesk_timespec_sub(&now, &back, &start);
    tty->set_start_ts(start);
    size_t loc = src.source->loc_get();
    EXPECT_GE(loc, 1500u);
    EXPECT_LT(loc, 1600u);
    vesk_cstr text(src.source->loc_fmt(1500));
    EXPECT_STREQ(text.get(), "1500ms");
}

TEST(TtySource, ResizesBetweenReads)
{
    struct Case {
        const char *name;
        std::vector<std::array<unsigned short, 3>> resizes;  // rows, cols, xpixel
        bool packet;
        unsigned short rows, cols;
    };
    const Case cases[] = {
        {"pixels only", {{24, 80, 640}}, false, 0, 0},
        {"restored before the read", {{30, 100, 0}, {24, 80, 0}}, false, 0, 0},
        {"several give the last", {{30, 100, 0}, {40, 120, 0}}, true, 40, 120},
        {"one", {{25, 81, 0}}, true, 25, 81},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty(24, 80);
        Pipe in;
        SourceHandle src;
        create(src, in.rd, -1, pty.slave);
        vesk_pkt first = read_ok(src.source.get());
        ASSERT_EQ(first.type, VESK_PKT_WINDOW);
        for (const auto &r : c.resizes) {
            pty.resize(r[0], r[1], r[2]);
            raise(SIGWINCH);
        }
        write_str(in.wr, "k");
        vesk_pkt pkt = read_ok(src.source.get());
        if (c.packet) {
            ASSERT_EQ(pkt.type, VESK_PKT_WINDOW);
            EXPECT_EQ(pkt.data.window.height, c.rows);
            EXPECT_EQ(pkt.data.window.width, c.cols);
            pkt = read_ok(src.source.get());
        }
        ASSERT_EQ(pkt.type, VESK_PKT_IO);
        EXPECT_FALSE(pkt.data.io.output);
        EXPECT_EQ(pkt_text(pkt), "k");
    }
}

TEST(TtySource, SignalDuringWaitIsEintrThenTheNewSizeComes)
{
    Pty pty(24, 80);
    Pipe in;
    SourceHandle src;
    create(src, in.rd, -1, pty.slave);
    read_ok(src.source.get());

    pthread_t self = pthread_self();
    pid_t tid = gettid();
    std::thread resizer([&] {
        // Once the reader is blocked in its wait, resize and signal it.
        std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
        for (int i = 0; i < 5000; i++) {
            std::string call = read_file(path);
            if (call.rfind("7 ", 0) == 0 || call.rfind("271 ", 0) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pty.resize(50, 132);
        pthread_kill(self, SIGWINCH);
    });
    vesk_pkt pkt;
    vesk_pkt_init(&pkt);
    vesk_grc grc = src.source->read(&pkt);
    resizer.join();
    EXPECT_EQ(grc, vesk_grc_from_errno(EINTR));
    EXPECT_TRUE(vesk_pkt_is_void(&pkt));
    pkt = read_ok(src.source.get());
    ASSERT_EQ(pkt.type, VESK_PKT_WINDOW);
    EXPECT_EQ(pkt.data.window.width, 132);
    EXPECT_EQ(pkt.data.window.height, 50);
}

TEST(TtySource, BothStreamsReadyAlternate)
{
    Pipe in, out;
    write_str(in.wr, std::string(200, 'i'));
    write_str(out.wr, std::string(200, 'o'));
    SourceHandle src;
    create(src, in.rd, out.rd, -1, 32);
    std::string order;
    for (int i = 0; i < 6; i++) {
        vesk_pkt pkt = read_ok(src.source.get());
        ASSERT_EQ(pkt.type, VESK_PKT_IO);
        EXPECT_EQ(pkt.data.io.len, 32u);
        EXPECT_FALSE(pkt.data.io.buf_owned);
        order += pkt.data.io.output ? 'o' : 'i';
    }
    EXPECT_EQ(order, "ioioio");
}

// read_within takes what is there or comes in time, and leaves the packet
// void when nothing has come by the time-out; a window change comes first.
TEST(TtySource, ReadWithinWaitsNoLongerThanItsTimeOut)
{
    Pty tty(24, 80);
    Pipe in, out;
    SourceHandle src;
    create(src, in.rd, out.rd, tty.slave);
    auto read_now = [&](int timeout_ms = 0) {
        vesk_pkt pkt;
        vesk_pkt_init(&pkt);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(src.source->read_within(&pkt, timeout_ms), 0);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(5));
        if (vesk_pkt_is_void(&pkt))
            EXPECT_GE(took, std::chrono::milliseconds(timeout_ms));
        return pkt;
    };
    vesk_pkt pkt = read_now();
    EXPECT_EQ(pkt.type, VESK_PKT_WINDOW);  // the first report
    pkt = read_now();
    EXPECT_TRUE(vesk_pkt_is_void(&pkt));

    pkt = read_now(30);
    EXPECT_TRUE(vesk_pkt_is_void(&pkt));

    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        write_str(out.wr, "in time");
    });
    pkt = read_now(60000);
    later.join();
    ASSERT_EQ(pkt.type, VESK_PKT_IO);
    EXPECT_EQ(pkt_text(pkt), "in time");

    write_str(out.wr, "ready");
    pkt = read_now();
    ASSERT_EQ(pkt.type, VESK_PKT_IO);
    EXPECT_TRUE(pkt.data.io.output);
    EXPECT_EQ(pkt_text(pkt), "ready");
    pkt = read_now();
    EXPECT_TRUE(vesk_pkt_is_void(&pkt));

    in.close_wr();
    pkt = read_now();
    ASSERT_TRUE(vesk_pkt_is_eof(&pkt));
    EXPECT_FALSE(pkt.data.io.output);
}

TEST(TtySource, EndOfInputThenOnlyOutputWithoutTerminal)
{
    sighandler_t before = current_winch_handler();
    Pipe in, out;
    SourceHandle src;
    create(src, in.rd, out.rd, -1);
    EXPECT_EQ(current_winch_handler(), before);  // no terminal: no handler

    in.close_wr();
    vesk_pkt pkt = read_ok(src.source.get());
    ASSERT_TRUE(vesk_pkt_is_eof(&pkt));
    EXPECT_FALSE(pkt.data.io.output);
    EXPECT_GE(fcntl(in.rd, F_GETFD), 0);  // not closed by the source

    write_str(out.wr, "out");
    pkt = read_ok(src.source.get());
    ASSERT_EQ(pkt.type, VESK_PKT_IO);
    EXPECT_TRUE(pkt.data.io.output);
    EXPECT_EQ(pkt_text(pkt), "out");

    out.close_wr();
    pkt = read_ok(src.source.get());
    ASSERT_TRUE(vesk_pkt_is_eof(&pkt));
    EXPECT_TRUE(pkt.data.io.output);
    pkt = read_ok(src.source.get());
    EXPECT_TRUE(vesk_pkt_is_void(&pkt));
}

TEST(TtySource, DestroyPutsBackTheWinchAction)
{
    Pty pty(24, 80);
    signal(SIGWINCH, SIG_IGN);
    {
        SourceHandle src;
        create(src, -1, -1, pty.slave);
        EXPECT_EQ(current_winch_handler(), vesk_tty_source_winch_sighandler);
    }
    EXPECT_EQ(current_winch_handler(), SIG_IGN);
    signal(SIGWINCH, SIG_DFL);
}

TEST(TtySource, ReadFailureIsTheErrnoCode)
{
    vesk_fd dir(open("/", O_RDONLY | O_DIRECTORY));
    SourceHandle src;
    create(src, dir.get(), -1, -1);
    vesk_pkt pkt;
    vesk_pkt_init(&pkt);
    EXPECT_EQ(src.source->read(&pkt), vesk_grc_from_errno(EISDIR));
}

TEST(TtySource, WindowQueryFailureIsTheErrnoCode)
{
    Pipe not_a_tty;
    SourceHandle src;
    create(src, -1, -1, not_a_tty.rd);
    vesk_pkt pkt;
    vesk_pkt_init(&pkt);
    EXPECT_EQ(src.source->read(&pkt), vesk_grc_from_errno(ENOTTY));
}

}  // namespace
