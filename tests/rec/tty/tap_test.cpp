// Tests of the I/O tap: pipes or a pseudo-terminal, raw mode and its undoing, exit statuses.
#include "rec/tap.h"

#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <gtest/gtest.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/misc.h"
#include "rec/rec.h"
#include "rec/transfer.h"
#include "rec/tty_sink.h"
#include "rec/tty_source.h"
#include "tty_helpers.h"

namespace {

// Prints whether the shell's standard input is open.
const char *const stdin_probe = "if [ -e /proc/$$/fd/0 ]; then echo open; else echo closed; fi";

// Reads the program's output through the tap's source until it ends (end of
// file or EIO), skipping window packets.
std::string drain_output(vesk_tap *tap)
{
    std::string text;
    for (int i = 0; i < 10000; i++) {
        vesk_pkt pkt;
        vesk_pkt_init(&pkt);
        vesk_grc grc = tap->source->read(&pkt);
        if (grc == vesk_grc_from_errno(EINTR))
            continue;
        if (grc != 0)
            break;
        if (pkt.type != VESK_PKT_IO)
            continue;
        if (pkt.data.io.output && pkt.data.io.len == 0)
            break;
        if (pkt.data.io.output)
            text.append(reinterpret_cast<char *>(pkt.data.io.buf), pkt.data.io.len);
    }
    return text;
}

bool exit_signals_blocked()
{
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) && sigismember(&mask, SIGHUP);
}

void unblock_exit_signals()
{
    sigset_t set;
    vesk_tap_exit_sigset(&set);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// A null-terminated argument list kept in store.
char **argv_of(std::vector<char *> &store, std::initializer_list<const char *> items)
{
    store.clear();
    for (const char *item : items)
        store.push_back(const_cast<char *>(item));
    store.push_back(nullptr);
    return store.data();
}

TEST(Tap, ForkPipesConnectsInputAndOutputAndError)
{
    int in_fd = -1, out_fd = -1;
    pid_t pid = vesk_tap_forkpipes(&in_fd, &out_fd);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "read x; echo got:$x; echo err >&2", (char *)nullptr);
        _exit(126);
    }
    ASSERT_EQ(write(in_fd, "abc\n", 4), 4);
    close(in_fd);
    EXPECT_EQ(read_all(out_fd), "got:abc\nerr\n");
    close(out_fd);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Tap, ForkPipesWithoutInputClosesTheChildsInput)
{
    int out_fd = -1;
    pid_t pid = vesk_tap_forkpipes(nullptr, &out_fd);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", stdin_probe, (char *)nullptr);
        _exit(126);
    }
    EXPECT_EQ(read_all(out_fd), "closed\n");
    close(out_fd);
    int status;
    waitpid(pid, &status, 0);
}

TEST(Tap, PipesWithoutTerminalRecordErrorAsOutput)
{
    Pipe in, out, err;
    std::vector<char *> store;
    vesk_errs *errs = nullptr;
    vesk_tap tap;
    ASSERT_EQ(vesk_tap_setup(&errs, &tap, geteuid(), getegid(), VESK_EXEC_PATH_SEARCH, "sh",
                             argv_of(store, {"sh", "-c", "echo out; echo err >&2; exit 3"}), in.rd,
                             out.wr, err.wr, CLOCK_MONOTONIC),
              0)
        << errs_text(errs);
    EXPECT_EQ(tap.tty_fd, -1);
    EXPECT_FALSE(tap.termios_set);
    EXPECT_EQ(drain_output(&tap), "out\nerr\n");
    int status = -1;
    ASSERT_EQ(vesk_tap_teardown(&errs, &tap, &status), 0) << errs_text(errs);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(tap.pid, 0);
    EXPECT_EQ(tap.source, nullptr);
    // No terminal: nothing was written to the recorder's own output.
    out.close_wr();
    EXPECT_EQ(read_all(out.rd, 100), "");
}

TEST(Tap, ProgramThatCannotRunExitsWith127)
{
    Pipe out;
    std::vector<char *> store;
    vesk_errs *errs = nullptr;
    vesk_tap tap;
    ASSERT_EQ(vesk_tap_setup(&errs, &tap, geteuid(), getegid(), 0, "/nonexistent/prog",
                             argv_of(store, {"prog"}), -1, out.wr, out.wr, CLOCK_MONOTONIC),
              0);
    std::string text = drain_output(&tap);
    EXPECT_NE(text.find("No such file or directory\nFailed executing /nonexistent/prog\n"),
              std::string::npos)
        << text;
    int status = -1;
    ASSERT_EQ(vesk_tap_teardown(&errs, &tap, &status), 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(Tap, TerminalGetsRawModeAndBackWithANewline)
{
    int master, slave;
    struct winsize size {};
    size.ws_row = 33;
    size.ws_col = 77;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    std::vector<char *> store;
    vesk_errs *errs = nullptr;
    vesk_tap tap;
    // Standard input a pipe, standard output a file: the terminal is found
    // on standard error, and a pseudo-terminal is still used.
    Pipe in;
    TempDir dir;
    vesk_fd file(open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(vesk_tap_setup(&errs, &tap, geteuid(), getegid(), VESK_EXEC_PATH_SEARCH, "sh",
                             argv_of(store, {"sh", "-c", "stty size; [ -t 0 ] && echo tty"}), in.rd,
                             file.get(), slave, CLOCK_MONOTONIC),
              0)
        << errs_text(errs);
    EXPECT_EQ(tap.tty_fd, slave);
    EXPECT_TRUE(tap.termios_set);
    struct termios raw;
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(drain_output(&tap), "33 77\r\ntty\r\n");

    int status = -1;
    ASSERT_EQ(vesk_tap_teardown(&errs, &tap, &status), 0) << errs_text(errs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    unblock_exit_signals();  // held back since raw mode; no loop ran
    struct termios restored;
    ASSERT_EQ(tcgetattr(slave, &restored), 0);
    EXPECT_NE(restored.c_lflag & ICANON, 0u);
    EXPECT_EQ(read_all(master, 200), "\r\n");  // one newline, output processing back on
    close(master);
    close(slave);
}

TEST(Tap, ExitSignalBeforeTheLoopEndsTheRecordingCleanly)
{
    // A SIGTERM after raw mode is on but before the loop has its handlers
    // waits for the loop instead of killing the recorder with the terminal raw.
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::vector<char *> store;
    vesk_errs *errs = nullptr;
    vesk_tap tap;
    ASSERT_EQ(vesk_tap_setup(&errs, &tap, geteuid(), getegid(), VESK_EXEC_PATH_SEARCH, "sleep",
                             argv_of(store, {"sleep", "30"}), slave, slave, slave, CLOCK_MONOTONIC),
              0);
    EXPECT_TRUE(exit_signals_blocked());
    raise(SIGTERM);  // held back

    std::unique_ptr<vesk_tty_sink>
        null_log;  // a terminal sink without descriptors takes everything
    ASSERT_EQ(vesk_tty_sink_create(&null_log, -1, -1, -1), 0);
    int signum = 0;
    EXPECT_EQ(
        vesk_rec_transfer(&errs, tap.source.get(), null_log.get(), tap.sink.get(), 10, 7, &signum),
        0);
    EXPECT_EQ(signum, SIGTERM);
    EXPECT_FALSE(exit_signals_blocked());
    null_log.reset();

    int status = -1;
    ASSERT_EQ(vesk_tap_teardown(&errs, &tap, &status), 0);
    EXPECT_NE(status, -1);  // the program was hung up and waited for
    struct termios restored;
    ASSERT_EQ(tcgetattr(slave, &restored), 0);
    EXPECT_NE(restored.c_lflag & ICANON, 0u);
    close(master);
    close(slave);
}

TEST(Tap, ClosedInputMeansPipesEvenOnATerminal)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::vector<char *> store;
    vesk_errs *errs = nullptr;
    vesk_tap tap;
    ASSERT_EQ(vesk_tap_setup(&errs, &tap, geteuid(), getegid(), VESK_EXEC_PATH_SEARCH, "sh",
                             argv_of(store, {"sh", "-c", stdin_probe}), -1, slave, slave,
                             CLOCK_MONOTONIC),
              0);
    EXPECT_EQ(tap.tty_fd, -1);
    EXPECT_FALSE(tap.termios_set);
    EXPECT_EQ(drain_output(&tap), "closed\n");
    ASSERT_EQ(vesk_tap_teardown(&errs, &tap, nullptr), 0);
    close(master);
    close(slave);
}

TEST(Tap, TeardownClosesTheInputPipeSoAReaderEnds)
{
    // The program reads until its input ends; the recorder's own input never
    // ends (the pipe's write end stays open here), yet teardown must not hang.
    Pipe in, out;
    std::vector<char *> store;
    vesk_errs *errs = nullptr;
    vesk_tap tap;
    ASSERT_EQ(vesk_tap_setup(&errs, &tap, geteuid(), getegid(), VESK_EXEC_PATH_SEARCH, "cat",
                             argv_of(store, {"cat"}), in.rd, out.wr, out.wr, CLOCK_MONOTONIC),
              0);
    int status = -1;
    ASSERT_EQ(vesk_tap_teardown(&errs, &tap, &status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Tap, TeardownLeavesAloneTheInputTheSinkClosed)
{
    // When the user's input ends the loop closes the program's input pipe
    // through the sink; its number may be reused by then.
    Pipe in, out;
    std::vector<char *> store;
    vesk_errs *errs = nullptr;
    vesk_tap tap;
    ASSERT_EQ(vesk_tap_setup(&errs, &tap, geteuid(), getegid(), VESK_EXEC_PATH_SEARCH, "cat",
                             argv_of(store, {"cat"}), in.rd, out.wr, out.wr, CLOCK_MONOTONIC),
              0);
    int closed_number = tap.in_fd;
    tap.sink->io_close(false);
    vesk_fd null_fd(open("/dev/null", O_RDONLY));
    vesk_fd reused(dup2(null_fd.get(), closed_number));
    ASSERT_EQ(reused.get(), closed_number);
    int status = -1;
    ASSERT_EQ(vesk_tap_teardown(&errs, &tap, &status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(fcntl(reused.get(), F_GETFD), 0);
}

TEST(Tap, TeardownWithoutChildStoresZero)
{
    vesk_errs *errs = nullptr;
    vesk_tap tap;
    int status = -1;
    ASSERT_EQ(vesk_tap_teardown(&errs, &tap, &status), 0);
    EXPECT_EQ(status, 0);
}

TEST(Tap, FailedHandOverNeverRunsTheProgram)
{
    // An unprivileged recorder asking for root's identity: the switch after
    // the fork fails, and the child, still waiting, must never run.
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    std::string marker = dir.file("ran");
    std::string script = "touch " + marker;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 &&
            (setresgid(65534, 65534, 65534) < 0 || setresuid(65534, 65534, 65534) < 0))
            _exit(2);
        Pipe out;
        std::vector<char *> store;
        vesk_errs *errs = nullptr;
        vesk_tap tap;
        vesk_grc grc = vesk_tap_setup(&errs, &tap, 0, getegid(), VESK_EXEC_PATH_SEARCH, "sh",
                                      argv_of(store, {"sh", "-c", script.c_str()}), -1, out.wr,
                                      out.wr, CLOCK_MONOTONIC);
        bool ok = grc != 0 && errs_text(errs).find("Failed setting EUID") != std::string::npos &&
                  tap.pid == 0 && tap.source == nullptr;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The set-up waited for its child before returning: had the program run,
    // the marker would be there by now.
    EXPECT_EQ(access(marker.c_str(), F_OK), -1);
}

}  // namespace
