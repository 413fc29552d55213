// Tests of the log writers: the interface's defaults and ownership, the file descriptor
// writer under partial writes and signals, the rate limiter's arithmetic and
// the syslog name tables.
#include "rec/fd_json_writer.h"
#include "rec/json_writer.h"
#include "rec/rl_json_writer.h"
#include "rec/syslog_misc.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "lib/grc.h"
#include "lib/misc.h"
#include "lib/time_value.h"
#include "tests/rec/log/capture_writer.h"

namespace {

const vesk_grc eintr = vesk_grc_from_errno(EINTR);

double now_s(clockid_t clock = CLOCK_MONOTONIC)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// SIGUSR1 with a handler that does nothing and no automatic restart, as the
// recorder installs its handlers; the old disposition comes back at the end.
class interrupting_signal {
public:
    interrupting_signal()
    {
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old_);
    }
    ~interrupting_signal() { sigaction(SIGUSR1, &old_, nullptr); }

private:
    struct sigaction old_;
};

// Sends SIGUSR1 to the creating thread every period, after a first wait,
// until stopped, so that a blocking call is sure to be interrupted.
class signaller {
public:
    signaller(double first_s, double period_s, int count = 1000)
        : target_(pthread_self()), thread_([=, this] {
              std::unique_lock<std::mutex> lock(mutex_);
              auto wait = [&](double s) {
                  return cond_.wait_for(lock, std::chrono::duration<double>(s),
                                        [&] { return stop_; });
              };
              if (wait(first_s))
                  return;
              for (int n = 0; n < count; n++) {
                  pthread_kill(target_, SIGUSR1);
                  if (wait(period_s))
                      return;
              }
          })
    {}
    ~signaller()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cond_.notify_one();
        thread_.join();
    }

private:
    pthread_t target_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool stop_ = false;
    std::thread thread_;
};

// A writer that counts its destruction and leaves the optional operations
// to the interface.
int bare_destroyed = 0;
class bare_writer final : public vesk_json_writer {
public:
    ~bare_writer() override { bare_destroyed++; }
    vesk_grc write(size_t, std::string_view) override { return 0; }
};

TEST(JsonWriter, DefaultsAndOwnershipThroughAWrapper)
{
    bare_destroyed = 0;
    vesk_json_writer_ptr inner(new bare_writer);
    EXPECT_TRUE(inner->is_valid());
    inner->end();  // nothing
    vesk_json_writer_ptr writer;
    ASSERT_EQ(vesk_rl_json_writer_create(&writer, &inner, CLOCK_MONOTONIC, 100, 100, true), 0);
    EXPECT_EQ(inner, nullptr);  // taken
    EXPECT_TRUE(writer->is_valid());
    writer->end();  // forwarded to a writer without end: nothing
    EXPECT_EQ(bare_destroyed, 0);
    writer.reset();
    EXPECT_EQ(bare_destroyed, 1);  // destroyed with its owner, once
}

// A pipe whose buffer holds `capacity` bytes.
struct small_pipe {
    int rd = -1, wr = -1;
    size_t capacity;
    small_pipe()
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        rd = fds[0];
        wr = fds[1];
        capacity = static_cast<size_t>(fcntl(wr, F_SETPIPE_SZ, 4096));
    }
    ~small_pipe()
    {
        close(rd);
        if (wr >= 0)
            close(wr);
    }
    size_t buffered() const
    {
        int n = 0;
        ioctl(rd, FIONREAD, &n);
        return static_cast<size_t>(n);
    }
    std::string read_all(size_t len) const
    {
        std::string got;
        char buf[4096];
        while (got.size() < len) {
            ssize_t n = read(rd, buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

TEST(FdJsonWriter, MessageLargerThanThePipeSurvivesSignals)
{
    interrupting_signal sig;
    small_pipe p;
    std::string msg(20 * p.capacity, 'm');
    for (size_t i = 0; i < msg.size(); i += 97)
        msg[i] = static_cast<char>('a' + i % 26);
    vesk_json_writer_ptr writer;
    vesk_fd fd(dup(p.wr));  // the writer's own descriptor of the pipe
    ASSERT_EQ(vesk_fd_json_writer_create(&writer, &fd), 0);
    std::string got;
    {
        // The reader takes the message slowly while signals keep cutting
        // the writes short or interrupting them outright.
        std::thread reader([&] {
            while (p.buffered() < p.capacity)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            got = p.read_all(msg.size());
        });
        signaller s(0.01, 0.002, 200);
        EXPECT_EQ(writer->write(1, msg), 0);
        reader.join();
    }
    EXPECT_EQ(got, msg);
    writer.reset();
}

TEST(FdJsonWriter, InterruptedBeforeAnythingWrittenReturnsEintr)
{
    interrupting_signal sig;
    small_pipe p;
    std::string fill(p.capacity, 'f');
    ASSERT_EQ(write(p.wr, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
    vesk_json_writer_ptr writer;
    vesk_fd fd(dup(p.wr));  // the writer's own descriptor of the pipe
    ASSERT_EQ(vesk_fd_json_writer_create(&writer, &fd), 0);
    {
        signaller s(0.05, 0.05);
        EXPECT_EQ(writer->write(1, "hello\n"), eintr);
    }
    EXPECT_EQ(p.buffered(), p.capacity);  // nothing of the message
    writer.reset();
}

TEST(FdJsonWriter, OtherFailuresAndOwnership)
{
    small_pipe p;
    vesk_json_writer_ptr writer;
    vesk_fd fd(p.wr);
    ASSERT_EQ(vesk_fd_json_writer_create(&writer, &fd), 0);
    EXPECT_FALSE(fd);  // taken
    close(p.rd);
    p.rd = open("/dev/null", O_RDONLY);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(writer->write(1, "x\n"), vesk_grc_from_errno(EPIPE));
    writer.reset();  // owns and closes the descriptor
    EXPECT_EQ(fcntl(p.wr, F_GETFD), -1);
    p.wr = -1;
    signal(SIGPIPE, SIG_DFL);
}

// A log file of a test's own, removed at the end.
struct temp_log {
    std::string path;
    temp_log()
    {
        char name[] = "/tmp/vesk-writers-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path = name;
    }
    ~temp_log() { unlink(path.c_str()); }
    int open_append() const { return open(path.c_str(), O_WRONLY | O_APPEND); }
    std::string text() const
    {
        std::string out;
        int fd = open(path.c_str(), O_RDONLY);
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(fd);
        return out;
    }
};

// A message of len bytes: len - 1 copies of c and a line feed.
std::string message(size_t len, char c)
{
    return std::string(len - 1, c) + "\n";
}

// Runs body in a child process (limits and signal dispositions stay there);
// returns its exit status.
template <class Body>
int in_child(Body body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A message that does not fit under the file size limit leaves nothing of
// itself behind, so the next writer's message starts on a line of its own.
TEST(FdJsonWriter, AMessageCutByTheFileSizeLimitIsTakenBackWhole)
{
    struct Case {
        size_t limit, len;
        int whole;  // messages that fit
    } cases[] = {{1000, 300, 3}, {1000, 250, 4}, {999, 1000, 0}, {4096, 4000, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        SCOPED_TRACE(c.len);
        temp_log log;
        int status = in_child([&] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {c.limit, c.limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 1;
            vesk_json_writer_ptr writer;
            vesk_fd fd(log.open_append());
            if (vesk_fd_json_writer_create(&writer, &fd) != 0)
                return 2;
            std::string msg = message(c.len, 'a');
            int whole = 0;
            while (writer->write(1, msg) == 0)
                whole++;
            writer.reset();
            return whole;
        });
        EXPECT_EQ(status, c.whole);
        std::string expected;
        for (int i = 0; i < c.whole; i++)
            expected += message(c.len, 'a');
        EXPECT_EQ(log.text(), expected);
        // Another recorder appends after the whole messages, not after a cut.
        vesk_json_writer_ptr writer;
        vesk_fd fd(log.open_append());
        ASSERT_EQ(vesk_fd_json_writer_create(&writer, &fd), 0);
        std::string next = message(20, 'b');
        EXPECT_EQ(writer->write(1, next), 0);
        writer.reset();
        EXPECT_EQ(log.text(), expected + next);
    }
}

// Recorders appending to one file at the same time: every line is one
// writer's whole message.
TEST(FdJsonWriter, ConcurrentAppendsNeverInterleave)
{
    temp_log log;
    const char writers[] = "pqrs";
    std::vector<pid_t> pids;
    for (char c : std::string(writers)) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            vesk_json_writer_ptr writer;
            vesk_fd fd(log.open_append());
            if (vesk_fd_json_writer_create(&writer, &fd) != 0)
                _exit(1);
            for (size_t i = 0; i < 300; i++) {
                std::string msg = message(1 + (i * 7919) % 20000, c);
                if (writer->write(i, msg) != 0)
                    _exit(2);
            }
            writer.reset();
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
    std::string text = log.text();
    size_t lines = 0;
    for (size_t start = 0; start < text.size(); lines++) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        if (end > start)
            ASSERT_EQ(text.find_first_not_of(text[start], start), end) << "line " << lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 4u * 300u);
}

// A rate limiter over a capture writer.
struct limited {
    capture_log log;
    vesk_json_writer_ptr writer;

    limited(size_t rate, size_t burst, bool drop)
    {
        vesk_json_writer_ptr inner;
        EXPECT_EQ(capture_writer_create(&inner, &log), 0);
        EXPECT_EQ(vesk_rl_json_writer_create(&writer, &inner, CLOCK_MONOTONIC, rate, burst, drop),
                  0);
    }

    // Writes len bytes; returns the seconds it took.
    double write(size_t len, vesk_grc expect = 0)
    {
        std::string msg(len, 'x');
        double start = now_s();
        EXPECT_EQ(writer->write(1, msg), expect);
        EXPECT_TRUE(writer->is_valid());
        return now_s() - start;
    }
    const vesk_rl_json_writer *rl() const
    {
        return static_cast<const vesk_rl_json_writer *>(writer.get());
    }
    double level() const { return vesk_timespec_to_fp(&rl()->level()); }
};

// Waits measured on a loaded machine: never early, a little late at most.
void expect_wait(double took, double expected)
{
    EXPECT_GE(took, expected - 0.002);
    EXPECT_LE(took, expected + 0.25);
}

TEST(RlJsonWriter, Rate10Burst0)
{
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop" : "delay");
        limited w(10, 0, drop);
        expect_wait(w.write(10), 0);
        double took = w.write(10);
        if (drop) {
            expect_wait(took, 0);
            EXPECT_EQ(w.log.lines.size(), 1u);  // lost
        } else {
            expect_wait(took, 1.0);
            EXPECT_EQ(w.log.lines.size(), 2u);
            EXPECT_EQ(w.level(), 10.0);
        }
    }
}

TEST(RlJsonWriter, Rate100Burst100)
{
    limited w(100, 100, false);
    expect_wait(w.write(200), 0);
    expect_wait(w.write(1), 0.01);
    EXPECT_EQ(w.log.lines.size(), 2u);
}

TEST(RlJsonWriter, MessageLongerThanRatePlusBurstWaitsForItsExcess)
{
    limited w(100, 20, false);
    expect_wait(w.write(170), 0.5);  // 50 bytes over, at 100 per second
    EXPECT_EQ(w.level(), 120.0);     // the limit
    EXPECT_EQ(w.log.lines.size(), 1u);
}

TEST(RlJsonWriter, InterruptedWaitChangesNothingAndIsRetried)
{
    interrupting_signal sig;
    limited w(10, 0, false);
    w.write(10);
    {
        signaller s(0.1, 10);
        double took = w.write(10, eintr);
        EXPECT_LT(took, 0.9);
    }
    EXPECT_EQ(w.log.lines.size(), 1u);
    EXPECT_LE(w.level(), 10.0);
    w.write(10);  // waits for the rest of the second
    EXPECT_EQ(w.log.lines.size(), 2u);
}

TEST(RlJsonWriter, InnerFailureIsReturnedAndLevelNotRaised)
{
    limited w(1000, 0, false);
    w.log.fail_count = 1;
    w.log.fail_code = vesk_grc_from_errno(ENOSPC);
    w.write(500, vesk_grc_from_errno(ENOSPC));
    EXPECT_EQ(w.level(), 0.0);
    w.write(500);
    EXPECT_NEAR(w.level(), 500.0, 1.0);
}

TEST(RlJsonWriter, RateZeroWithDropPassesOnlyTheBurst)
{
    limited w(0, 25, true);
    w.write(10);
    w.write(10);
    w.write(10);  // 30 > 25: lost, now and forever
    w.write(5);
    EXPECT_EQ(w.log.lines.size(), 3u);
}

// With delay, a zero rate holds a message that does not fit back until a
// signal comes, sleeping rather than spinning; once the recording is ending
// the message passes at once.
TEST(RlJsonWriter, RateZeroWithDelayWaitsForASignalThenPassesAtTheEnd)
{
    interrupting_signal sig;
    limited w(0, 25, false);
    w.write(20);
    double cpu = now_s(CLOCK_THREAD_CPUTIME_ID);
    {
        signaller s(0.4, 0.1);
        double took = w.write(20, eintr);
        EXPECT_GE(took, 0.39);
    }
    EXPECT_LT(now_s(CLOCK_THREAD_CPUTIME_ID) - cpu, 0.1);  // no busy loop
    EXPECT_EQ(w.log.lines.size(), 1u);
    w.writer->end();
    EXPECT_TRUE(w.log.ended);  // forwarded to the inner writer
    expect_wait(w.write(20), 0);
    EXPECT_EQ(w.log.lines.size(), 2u);
    EXPECT_EQ(w.level(), 25.0);
}

TEST(SyslogMisc, Names)
{
    struct {
        const char *name;
        int priority, facility;
    } const cases[] = {
        {"WARNING", 4, -1},  {"warn", 4, -1},      {"error", 3, -1},     {"panic", 0, -1},
        {"none", 16, -1},    {"security", -1, 32}, {"AuthPriv", -1, 80}, {"local0", -1, 128},
        {"local7", -1, 184}, {"mark", -1, 192},    {"bogus", -1, -1},    {"", -1, -1},
        {"info ", -1, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vesk_syslog_priority_from_str(c.name), c.priority) << c.name;
        EXPECT_EQ(vesk_syslog_facility_from_str(c.name), c.facility) << c.name;
    }
    EXPECT_EQ(vesk_syslog_priority_from_str(nullptr), -1);
    EXPECT_STREQ(vesk_syslog_priority_to_str(3), "err");
    EXPECT_STREQ(vesk_syslog_priority_to_str(0), "emerg");
    EXPECT_STREQ(vesk_syslog_priority_to_str(4), "warn");
    EXPECT_STREQ(vesk_syslog_facility_to_str(32), "auth");
    EXPECT_STREQ(vesk_syslog_facility_to_str(8), "user");
    EXPECT_EQ(vesk_syslog_facility_to_str(33), nullptr);
    EXPECT_EQ(vesk_syslog_priority_to_str(-1), nullptr);
}

}  // namespace
