// Tests of the entries' start-up and exit steps.
#include "lib/entry.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/rc.h"

namespace {

// Runs fn in a child process and returns its wait status.
template <typename Fn>
int in_child(Fn fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

TEST(Entry, ClosedStandardDescriptorsAreRefilledAndMarkedAbsent)
{
    const struct {
        int closed[3];  // 1: closed at start
    } cases[] = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 1}}, {{1, 1, 1}}, {{0, 1, 0}}};
    for (const auto &c : cases) {
        int status = in_child([&c]() {
            for (int fd = 0; fd < 3; fd++)
                if (c.closed[fd])
                    close(fd);
            int free_fd = 3;  // the lowest free number above them
            while (fcntl(free_fd, F_GETFD) >= 0)
                free_fd++;
            int fds[3] = {7, 7, 7};
            vesk_errs *errs = nullptr;
            if (vesk_entry_fill_std_fds(&errs, fds) != 0 || errs != nullptr)
                return 10;
            for (int fd = 0; fd < 3; fd++) {
                if (fds[fd] != (c.closed[fd] ? -1 : fd))
                    return 20 + fd;
                if (fcntl(fd, F_GETFD) < 0)
                    return 30 + fd;
            }
            // Nothing above the standard descriptors is left open.
            return fcntl(free_fd, F_GETFD) < 0 ? 0 : 40;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << c.closed[0] << c.closed[1] << c.closed[2] << " status " << status;
    }
}

TEST(Entry, ExitStatusFollowsFailureThenTheProgramsEnd)
{
    const struct {
        vesk_grc grc;
        int status;  // wait status
        int exit;
    } cases[] = {
        {0, W_EXITCODE(0, 0), 0},      {0, W_EXITCODE(3, 0), 3},
        {0, W_EXITCODE(143, 0), 143},  {0, SIGTERM, 128 + SIGTERM},
        {0, SIGKILL, 128 + SIGKILL},   {VESK_RC_FAILURE, W_EXITCODE(3, 0), 1},
        {VESK_RC_FAILURE, SIGTERM, 1},
    };
    for (const auto &c : cases) {
        vesk_errs *errs = nullptr;
        EXPECT_EQ(vesk_entry_exit(&errs, c.grc, c.status, 0), c.exit) << c.status;
        EXPECT_EQ(errs, nullptr);
    }
}

TEST(Entry, ExitRaisesTheSignalThatEndedTheRun)
{
    int status = in_child([]() {
        signal(SIGHUP, SIG_DFL);
        vesk_errs *errs = nullptr;
        vesk_errs_pushs(&errs, "warning");
        vesk_entry_exit(&errs, 0, 0, SIGHUP);
        return 0;
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
}

}  // namespace
