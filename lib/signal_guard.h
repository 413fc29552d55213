// A signal's disposition held for a scope: installed by set, put back as it
// was when the guard goes (or on restore).
#pragma once

#include <csignal>

#include "lib/grc.h"

// The signals that end a recording or a playback, in this order.
inline constexpr int vesk_exit_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

class vesk_signal_guard {
public:
    vesk_signal_guard() noexcept = default;
    vesk_signal_guard(const vesk_signal_guard &) = delete;
    vesk_signal_guard &operator=(const vesk_signal_guard &) = delete;
    ~vesk_signal_guard() { restore(); }

    // Installs handler (a function, SIG_IGN or SIG_DFL) for signum with the
    // given mask (null: empty) and sa_flags, remembering the disposition it
    // replaces; a guard that already holds a signal puts that one back
    // first. Returns 0, or the errno-range code with nothing changed and
    // nothing held.
    vesk_grc set(int signum, void (*handler)(int), const sigset_t *mask = nullptr,
                 int flags = 0) noexcept;

    // Puts back the disposition that set replaced, if the guard holds one.
    void restore() noexcept;

    // The guard holds a signal.
    bool active() const noexcept { return signum_ != 0; }

private:
    int signum_ = 0;             // the signal held; 0: none
    struct sigaction saved_ {};  // its disposition before set
};
