// A signal's disposition held for a scope.
#include "lib/signal_guard.h"

vesk_grc vesk_signal_guard::set(int signum, void (*handler)(int), const sigset_t *mask,
                                int flags) noexcept
{
    restore();
    struct sigaction action {};
    action.sa_handler = handler;
    if (mask != nullptr)
        action.sa_mask = *mask;
    else
        sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    if (sigaction(signum, &action, &saved_) < 0)
        return vesk_grc_errno();
    signum_ = signum;
    return 0;
}

void vesk_signal_guard::restore() noexcept
{
    if (signum_ == 0)
        return;
    sigaction(signum_, &saved_, nullptr);
    signum_ = 0;
}
