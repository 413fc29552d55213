// Tests of the transfer loop over scripted sources and sinks: log first, retries, signals, timer.
#include <chrono>
#include <csignal>
#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "lib/sink.h"
#include "lib/source.h"
#include "rec/transfer.h"
#include "rec/rec_item.h"
#include "tty_helpers.h"

namespace {

const vesk_grc EINTR_GRC = vesk_grc_from_errno(EINTR);

// What the loop did, in order.
struct Event {
    char what;         // 'L' logged, 'T' sent to the terminal, 'C' cut, 'F' flush, 'X' io_close,
                       // 'H' the log's held messages written
    bool output;       // direction (I/O), or the io_close flag
    std::string data;  // bytes taken ("=WxH" for a window packet)
    vesk_grc grc;      // what the operation returned
};

// One read of the scripted source.
struct Step {
    // LATER: nothing comes in for a while (read_within leaves the packet
    // void; read waits, which here means going on to the next step).
    enum Kind { NONE, IO, WINDOW, END, LATER } kind = NONE;
    bool output = false;
    std::string data;
    vesk_grc grc = 0;   // returned (with no packet) when kind is NONE
    int raise_sig = 0;  // raised before returning
    bool wait = false;  // wait for any signal first, then return EINTR
};

Step io(bool output, std::string data)
{
    return {Step::IO, output, std::move(data)};
}
Step eof(bool output)
{
    return {Step::END, output, ""};
}
Step window()
{
    return {Step::WINDOW, false, ""};
}
Step error(vesk_grc grc, int raise_sig = 0)
{
    return {Step::NONE, false, "", grc, raise_sig};
}
Step later()
{
    return {Step::LATER, false, ""};
}
Step wait_signal()
{
    return {Step::NONE, false, "", EINTR_GRC, 0, true};
}

// Scripted results of one sink: how many bytes each write takes and what it
// returns; when the list is empty a write takes all and succeeds.
struct Result {
    size_t take;
    vesk_grc grc;
};

struct World {
    std::vector<Step> steps;
    size_t next = 0;
    std::deque<Result> log_results, tty_results, flush_results, held_results;
    size_t tty_max = SIZE_MAX;  // bytes per terminal write
    std::vector<Event> events;
    bool log_holds = false;     // the log holds what it took until write_held or flush
    bool holding = false;       // it holds something now
    int waits_holding = 0;      // waiting reads while it held something
};

struct FakeSource final : vesk_source {
    explicit FakeSource(World *w) : world(w) {}
    vesk_grc read(vesk_pkt *pkt) override;
    vesk_grc read_within(vesk_pkt *pkt, int timeout_ms) override;
    vesk_grc next(vesk_pkt *pkt, bool wait);
    World *world;
};

struct FakeSink final : vesk_sink {
    FakeSink(World *w, bool log) : world(w), is_log(log) {}
    vesk_grc write(const vesk_pkt *pkt, vesk_pkt_pos *pos, const vesk_pkt_pos *end) override;
    vesk_grc cut() override;
    vesk_grc flush() override;
    bool holds() const override { return is_log && world->holding; }
    vesk_grc write_held() override;
    void io_close(bool output) override;
    World *world;
    bool is_log;
};

vesk_grc FakeSource::read(vesk_pkt *pkt)
{
    if (world->holding)
        world->waits_holding++;
    return next(pkt, true);
}

vesk_grc FakeSource::read_within(vesk_pkt *pkt, int timeout_ms)
{
    EXPECT_GT(timeout_ms, 0);
    EXPECT_LE(timeout_ms, vesk_rec_hold_ms);
    return next(pkt, false);
}

vesk_grc FakeSource::next(vesk_pkt *pkt, bool wait)
{
    World *w = world;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    while (wait && w->next < w->steps.size() && w->steps[w->next].kind == Step::LATER)
        w->next++;
    if (w->next >= w->steps.size()) {
        vesk_pkt_init_eof(pkt, &now, &now, true);
        return 0;
    }
    Step &step = w->steps[w->next++];
    if (step.raise_sig != 0)
        raise(step.raise_sig);
    if (step.wait) {
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        sigsuspend(&mask);
    }
    switch (step.kind) {
    case Step::IO:
        vesk_pkt_init_io(pkt, &now, &now, step.output,
                         reinterpret_cast<uint8_t *>(step.data.data()), false, step.data.size());
        break;
    case Step::WINDOW: vesk_pkt_init_window(pkt, &now, &now, 80, 24); break;
    case Step::END: vesk_pkt_init_eof(pkt, &now, &now, step.output); break;
    case Step::NONE: return step.grc;
    case Step::LATER: break;
    }
    return 0;
}

vesk_grc FakeSink::write(const vesk_pkt *pkt, vesk_pkt_pos *pos, const vesk_pkt_pos *end)
{
    FakeSink *fake = this;
    World *w = fake->world;
    std::deque<Result> &results = fake->is_log ? w->log_results : w->tty_results;
    Result result = {SIZE_MAX, 0};
    if (!results.empty()) {
        result = results.front();
        results.pop_front();
    }
    if (pos->type == VESK_PKT_VOID)
        vesk_pkt_pos_move(pos, pkt, 0);
    Event event = {fake->is_log ? 'L' : 'T', false, "", result.grc};
    if (pkt->type == VESK_PKT_WINDOW) {
        if (result.take > 0) {
            vesk_pkt_pos_move_past(pos, pkt);
            event.data = "=80x24";
        }
    } else {
        size_t n = std::min(end->val - pos->val, result.take);
        // A failing terminal write leaves the position; the log sink keeps
        // what it took before an interruption.
        if (!fake->is_log)
            n = result.grc != 0 ? 0 : std::min(n, w->tty_max);
        event.output = pkt->data.io.output;
        event.data.assign(reinterpret_cast<const char *>(pkt->data.io.buf) + pos->val, n);
        vesk_pkt_pos_move(pos, pkt, (int64_t)n);
    }
    if (fake->is_log && w->log_holds && result.grc == 0)
        w->holding = true;
    w->events.push_back(event);
    return result.grc;
}

// A flush or a write of the held messages: the next scripted result (0 when
// none is left), recorded as event what; success empties the log.
vesk_grc send_held(World *w, std::deque<Result> &results, char what)
{
    vesk_grc grc = 0;
    if (!results.empty()) {
        grc = results.front().grc;
        results.pop_front();
    }
    if (grc == 0)
        w->holding = false;
    w->events.push_back({what, false, "", grc});
    return grc;
}

vesk_grc FakeSink::write_held()
{
    return send_held(world, world->held_results, 'H');
}

vesk_grc FakeSink::cut()
{
    world->events.push_back({'C', false, "", 0});
    return 0;
}

vesk_grc FakeSink::flush()
{
    return send_held(world, world->flush_results, 'F');
}

void FakeSink::io_close(bool output)
{
    world->events.push_back({'X', output, "", 0});
}

const unsigned int ALL = vesk_rec_item_bit(VESK_REC_ITEM_INPUT) |
                         vesk_rec_item_bit(VESK_REC_ITEM_OUTPUT) |
                         vesk_rec_item_bit(VESK_REC_ITEM_WINDOW);

struct Outcome {
    vesk_grc grc;
    int signum;
    std::string errs;
};

Outcome run(World &w, unsigned int mask = ALL, long latency = 10, pid_t pid = 0)
{
    FakeSource source_obj(&w);
    FakeSink log_obj(&w, true), tty_obj(&w, false);
    vesk_source *source = &source_obj;
    vesk_sink *log = &log_obj, *tty = &tty_obj;
    vesk_errs *errs = nullptr;
    int signum = -1;
    Outcome r;
    r.grc = pid == 0 ? vesk_rec_transfer(&errs, source, log, tty, latency, mask, &signum)
                     : vesk_rec_transfer_program(&errs, source, log, tty, latency, mask, &signum,
                                                 pid, false, -1, nullptr);
    r.signum = signum;
    r.errs = errs_text(errs);
    vesk_errs_destroy(&errs);
    return r;
}

// The bytes one sink took for one direction, and the operations in order.
std::string taken(const World &w, char what, bool output)
{
    std::string text;
    for (const Event &e : w.events)
        if (e.what == what && e.output == output && e.data.rfind("=", 0) != 0)
            text += e.data;
    return text;
}

std::string trace(const World &w)
{
    std::string text;
    for (const Event &e : w.events)
        text += e.what;
    return text;
}

// The terminal never got ahead of the log, byte for byte, in each logged direction.
void expect_log_first(const World &w)
{
    size_t logged[2] = {0, 0}, shown[2] = {0, 0};
    for (const Event &e : w.events) {
        if (e.what == 'L')
            logged[e.output] += e.data.size();
        if (e.what == 'T') {
            shown[e.output] += e.data.size();
            EXPECT_LE(shown[e.output], logged[e.output]);
        }
    }
}

sighandler_t handler_of(int signum)
{
    struct sigaction action {};
    sigaction(signum, nullptr, &action);
    return action.sa_handler;
}

TEST(Transfer, LogsFirstThenDeliversInShortWrites)
{
    World w;
    w.steps = {window(), io(true, "hello, "), io(false, "typed"), io(true, "world")};
    w.tty_max = 3;
    Outcome r = run(w);
    EXPECT_EQ(r.grc, 0) << r.errs;
    EXPECT_EQ(r.signum, 0);
    EXPECT_EQ(taken(w, 'L', true), "hello, world");
    EXPECT_EQ(taken(w, 'T', true), "hello, world");
    EXPECT_EQ(taken(w, 'L', false), "typed");
    EXPECT_EQ(taken(w, 'T', false), "typed");
    expect_log_first(w);
    // Window logged then applied; each packet logged whole before any of it is shown;
    // the end of output closes that direction; then cut and flush.
    EXPECT_EQ(trace(w), "LTLTTTLTTLTTXCF");
}

// A log that holds finished messages has them written whenever the loop
// would wait for input, and never waits while it holds any.
TEST(Transfer, HeldLogMessagesAreWrittenBeforeEveryWait)
{
    const vesk_grc nospc = vesk_grc_from_errno(ENOSPC);
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::deque<Result> held_results;
        vesk_grc grc;
        std::string errs;
        std::string trace;
    };
    const Case cases[] = {
        {"ready together, then a pause",
         {io(true, "a"), io(false, "b"), later(), io(true, "c")},
         {},
         0,
         "",
         "LTLTHLTXCF"},
        {"a pause at once", {later(), io(true, "a"), later(), later()}, {}, 0, "", "LTHXCF"},
        {"interrupted, then written at the next pause",
         {io(true, "a"), later(), later(), io(true, "b")},
         {{0, EINTR_GRC}},
         0,
         "",
         "LTHHLTXCF"},
        {"failing", {io(true, "a"), later(), io(true, "never")}, {{0, nospc}}, nospc,
         "No space left on device\nFailed logging terminal data\n", "LTH"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.log_holds = true;
        w.steps = c.steps;
        w.held_results = c.held_results;
        Outcome r = run(w);
        EXPECT_EQ(r.grc, c.grc) << r.errs;
        EXPECT_EQ(r.errs, c.errs);
        EXPECT_EQ(trace(w), c.trace);
        EXPECT_EQ(w.waits_holding, 0);
        expect_log_first(w);
    }
}

TEST(Transfer, DataNotLoggedStillReachesTheProgram)
{
    World w;
    w.steps = {io(false, "secret"), io(true, "shown")};
    Outcome r = run(w, ALL & ~vesk_rec_item_bit(VESK_REC_ITEM_INPUT));
    EXPECT_EQ(r.grc, 0);
    EXPECT_EQ(taken(w, 'L', false), "");
    EXPECT_EQ(taken(w, 'T', false), "secret");
    EXPECT_EQ(taken(w, 'L', true), "shown");
    EXPECT_EQ(taken(w, 'T', true), "shown");
}

TEST(Transfer, InterruptedLogWriteLetsTheTerminalCatchUpFirst)
{
    World w;
    w.steps = {io(true, "abcdefgh")};
    w.log_results = {{3, EINTR_GRC}};
    w.tty_results = {{SIZE_MAX, EINTR_GRC}};  // and one interrupted terminal write
    Outcome r = run(w);
    EXPECT_EQ(r.grc, 0) << r.errs;
    // The log took 3 bytes, then EINTR; the terminal gets those 3 first (its
    // own interrupted write retried) before the log takes the rest.
    EXPECT_EQ(trace(w), "LTTLTXCF");
    EXPECT_EQ(w.events[0].data, "abc");
    EXPECT_EQ(w.events[1].grc, EINTR_GRC);
    EXPECT_EQ(w.events[2].data, "abc");
    EXPECT_EQ(w.events[3].data, "defgh");
    EXPECT_EQ(taken(w, 'T', true), "abcdefgh");
    expect_log_first(w);
}

TEST(Transfer, Failures)
{
    const vesk_grc nospc = vesk_grc_from_errno(ENOSPC);
    const vesk_grc acces = vesk_grc_from_errno(EACCES);
    struct Case {
        const char *name;
        std::deque<Result> log_results, tty_results;
        Step failing_read;
        vesk_grc grc;
        std::string errs;
        std::string trace;  // cut and flush happen only when the log is sound
    };
    const Case cases[] = {
        {"log write",
         {{0, nospc}},
         {},
         io(true, "x"),
         nospc,
         "No space left on device\nFailed logging terminal data\n",
         "L"},
        {"terminal write",
         {},
         {{0, nospc}},
         io(true, "x"),
         nospc,
         "No space left on device\nFailed writing terminal data\n",
         "LTCF"},
        {"terminal gone", {}, {{0, vesk_grc_from_errno(EBADF)}}, io(true, "x"), 0, "", "LTCF"},
        {"terminal invalid", {}, {{0, vesk_grc_from_errno(EINVAL)}}, io(true, "x"), 0, "", "LTCF"},
        {"terminal reader gone",
         {},
         {{0, vesk_grc_from_errno(EPIPE)}},
         io(true, "x"),
         0,
         "",
         "LTCF"},
        {"read",
         {},
         {},
         error(acces),
         acces,
         "Permission denied\nFailed reading terminal data\n",
         "CF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.steps = {c.failing_read};
        w.log_results = c.log_results;
        w.tty_results = c.tty_results;
        Outcome r = run(w);
        EXPECT_EQ(r.grc, c.grc);
        EXPECT_EQ(r.errs, c.errs);
        EXPECT_EQ(trace(w), c.trace);
        if (!c.tty_results.empty() || !c.log_results.empty())
            EXPECT_EQ(taken(w, 'T', true), "");
    }
}

TEST(Transfer, ProgramThatStopsReadingOnlyEndsItsInput)
{
    World w;
    w.steps = {io(false, "typed"), io(true, "still shown")};
    w.tty_results = {{0, vesk_grc_from_errno(EPIPE)}};
    Outcome r = run(w);
    EXPECT_EQ(r.grc, 0) << r.errs;
    EXPECT_EQ(r.errs, "");
    // The input direction is closed; the output goes on.
    ASSERT_GE(w.events.size(), 3u);
    EXPECT_EQ(w.events[2].what, 'X');
    EXPECT_FALSE(w.events[2].output);
    EXPECT_EQ(taken(w, 'T', true), "still shown");
    EXPECT_EQ(handler_of(SIGPIPE), SIG_DFL);  // put back after the loop
}

TEST(Transfer, ReadEintrAndEioAreRetried)
{
    World w;
    w.steps = {error(EINTR_GRC), error(vesk_grc_from_errno(EIO)), io(true, "late")};
    Outcome r = run(w);
    EXPECT_EQ(r.grc, 0) << r.errs;
    EXPECT_EQ(taken(w, 'T', true), "late");
}

TEST(Transfer, ExitSignalEndsTheRecordingAfterCutAndFlush)
{
    for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signum);
        World w;
        w.steps = {io(true, "before"), error(EINTR_GRC, signum), io(true, "never")};
        Outcome r = run(w);
        EXPECT_EQ(r.grc, 0) << r.errs;
        EXPECT_EQ(r.signum, signum);
        EXPECT_EQ(taken(w, 'T', true), "before");
        EXPECT_EQ(trace(w), "LTCF");
        EXPECT_EQ(handler_of(signum), SIG_DFL);  // the caller can re-raise it
    }
}

TEST(Transfer, IgnoredExitSignalStaysIgnored)
{
    signal(SIGINT, SIG_IGN);
    World w;
    w.steps = {error(EINTR_GRC, SIGINT), io(true, "still recording")};
    Outcome r = run(w);
    EXPECT_EQ(r.grc, 0);
    EXPECT_EQ(r.signum, 0);
    EXPECT_EQ(taken(w, 'T', true), "still recording");
    EXPECT_EQ(handler_of(SIGINT), SIG_IGN);
    signal(SIGINT, SIG_DFL);
}

TEST(Transfer, ProgramExitAfterItsOutputEndsTheLoop)
{
    World w;
    const vesk_grc eio = vesk_grc_from_errno(EIO);
    w.steps = {io(true, "last words"), error(eio, SIGCHLD), io(true, "never read")};
    Outcome r = run(w);
    EXPECT_EQ(r.grc, 0) << r.errs;
    EXPECT_EQ(taken(w, 'T', true), "last words");
    EXPECT_EQ(handler_of(SIGCHLD), SIG_DFL);
    EXPECT_EQ(handler_of(SIGALRM), SIG_DFL);
}

TEST(Transfer, ProgramGoneBeforeTheLoopStartedIsNoticed)
{
    // Its SIGCHLD came before the loop's handler and was discarded.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
    World w;
    const vesk_grc eio = vesk_grc_from_errno(EIO);
    w.steps.assign(1000, error(eio));
    w.steps.push_back(error(EINTR_GRC, SIGTERM));  // ends a loop that never notices
    Outcome r = run(w, ALL, 10, pid);
    EXPECT_EQ(r.grc, 0) << r.errs;
    EXPECT_EQ(r.signum, 0);
    EXPECT_LT(w.next, 10u);
    int status;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);  // still there to be waited for
}

TEST(Transfer, EndOfInputAfterTheProgramEndedStillDrainsItsOutput)
{
    // The program printed and exited at once; the user's input (stdin at
    // its end from the start) ends before its output is read.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
    World w;
    w.steps = {eof(false), io(true, "left unread"), eof(true)};
    Outcome r = run(w, ALL, 10, pid);
    EXPECT_EQ(r.grc, 0) << r.errs;
    EXPECT_EQ(taken(w, 'L', true), "left unread");
    EXPECT_EQ(taken(w, 'T', true), "left unread");
    waitpid(pid, nullptr, 0);
}

TEST(Transfer, EndOfInputClosesOnlyThatDirection)
{
    World w;
    w.steps = {eof(false), io(true, "more output")};
    Outcome r = run(w);
    EXPECT_EQ(r.grc, 0);
    // An end of file is neither logged nor delivered.
    EXPECT_EQ(trace(w), "XLTXCF");
    EXPECT_FALSE(w.events[0].output);
    EXPECT_TRUE(w.events[3].output);
}

TEST(Transfer, LatencyTimerFlushesOnceAfterTheFirstData)
{
    World w;
    w.steps = {io(true, "k"), wait_signal()};
    w.flush_results = {{0, EINTR_GRC}};  // the first flush on the timer is interrupted
    auto start = std::chrono::steady_clock::now();
    Outcome r = run(w, ALL, 1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.grc, 0) << r.errs;
    // Timer flush retried after EINTR, then the final cut and flush.
    EXPECT_EQ(trace(w), "LTFFXCF");
    EXPECT_EQ(w.events[2].grc, EINTR_GRC);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
}

TEST(Transfer, TimerFlushFailureSkipsTheFinalCut)
{
    World w;
    w.steps = {io(true, "k"), wait_signal()};
    w.flush_results = {{0, vesk_grc_from_errno(EIO)}};
    Outcome r = run(w, ALL, 1);
    EXPECT_EQ(r.grc, vesk_grc_from_errno(EIO));
    EXPECT_EQ(r.errs, "Input/output error\nFailed flushing log\n");
    EXPECT_EQ(trace(w), "LTF");
}

}  // namespace
