// Tests of the signal-disposition guard: what it installs, what it puts back.
#include "lib/signal_guard.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Empty handlers serve as distinct addresses to compare; no test raises the signals.
void handler_a(int) {}
void handler_b(int) {}

using handler_fn = void (*)(int);

// Passing a null new action makes sigaction report the current disposition without changing it.
handler_fn handler_of(int signum)
{
    struct sigaction current {};
    sigaction(signum, nullptr, &current);
    return current.sa_handler;
}

}  // namespace

TEST(SignalGuard, InstallsAndPutsBackWhateverWasThere)
{
    // All nine pairs are tried, including two where the installed disposition equals the one
    // already there.
    const handler_fn befores[] = {SIG_DFL, SIG_IGN, handler_a};
    const handler_fn installs[] = {SIG_IGN, handler_b, SIG_DFL};
    for (handler_fn before : befores) {
        for (handler_fn install : installs) {
            signal(SIGUSR1, before);
            {
                // The inner scope ends the guard's life before the check after it, so the
                // destructor does the restoring.
                vesk_signal_guard guard;
                EXPECT_FALSE(guard.active());
                ASSERT_EQ(guard.set(SIGUSR1, install), 0);
                EXPECT_TRUE(guard.active());
                EXPECT_EQ(handler_of(SIGUSR1), install);
            }
            EXPECT_EQ(handler_of(SIGUSR1), before);
        }
    }
    // Later tests expect SIGUSR1 to start out as SIG_DFL.
    signal(SIGUSR1, SIG_DFL);
}

TEST(SignalGuard, MaskAndFlagsAreThoseGiven)
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR2);
    vesk_signal_guard guard;
    ASSERT_EQ(guard.set(SIGUSR1, handler_a, &mask, SA_RESTART), 0);
    struct sigaction current {};
    sigaction(SIGUSR1, nullptr, &current);
    EXPECT_TRUE(sigismember(&current.sa_mask, SIGUSR2));
    EXPECT_TRUE(current.sa_flags & SA_RESTART);
    // Without a mask and flags: an empty mask, no automatic restart.
    ASSERT_EQ(guard.set(SIGUSR1, handler_b), 0);
    sigaction(SIGUSR1, nullptr, &current);
    EXPECT_FALSE(sigismember(&current.sa_mask, SIGUSR2));
    EXPECT_FALSE(current.sa_flags & SA_RESTART);
    // After two sets on one signal, restoring gives the disposition from before the first, not
    // handler_a.
    guard.restore();
    EXPECT_EQ(handler_of(SIGUSR1), SIG_DFL);
}

TEST(SignalGuard, ASecondSetPutsTheFirstSignalBack)
{
    {
        vesk_signal_guard guard;
        ASSERT_EQ(guard.set(SIGUSR1, SIG_IGN), 0);
        // A guard holds one signal at a time, so this call first gives SIGUSR1 back.
        ASSERT_EQ(guard.set(SIGUSR2, SIG_IGN), 0);
        EXPECT_EQ(handler_of(SIGUSR1), SIG_DFL);
        EXPECT_EQ(handler_of(SIGUSR2), SIG_IGN);
    }
    EXPECT_EQ(handler_of(SIGUSR2), SIG_DFL);
}

TEST(SignalGuard, AFailedSetHoldsNothing)
{
    vesk_signal_guard guard;
    // The system refuses to change SIGKILL, and set returns that errno as a vesk_grc.
    EXPECT_EQ(guard.set(SIGKILL, SIG_IGN), vesk_grc_from_errno(EINVAL));
    EXPECT_FALSE(guard.active());
    guard.restore();  // nothing to put back
    EXPECT_EQ(handler_of(SIGKILL), SIG_DFL);
}
