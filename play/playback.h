// The playback loop of vesk-play and the session it plays: the source, the
// keyboard's controls, the loop's own state, and the guards that put back
// what playback changes around the process (standard output's terminal,
// standard input's flags, the signal actions) on every way out.
#pragma once

#include <csignal>
#include <ctime>
#include <iterator>
#include <fcntl.h>
#include <memory>
#include <termios.h>
#include <unistd.h>

#include "lib/errs.h"
#include "lib/pkt.h"
#include "lib/signal_guard.h"
#include "lib/source.h"
#include "play/curl_misc.h"
#include "play/json_reader.h"
#include "play/keys.h"

// Written by the signal handlers only, read by the playback loop; set to 0
// when a session sets up.
// The first termination signal received, 0 for none; SIGPIPE when standard
// output's reader went away.
extern volatile sig_atomic_t vesk_play_exit_signum;
extern volatile sig_atomic_t vesk_play_io_caught;  // count of SIGIO signals
// SIGTSTP arrived: the loop puts the terminal back, stops, and when
// continued takes it again.
extern volatile sig_atomic_t vesk_play_stop_caught;

// The signal handlers: the first termination signal is stored in
// vesk_play_exit_signum; every SIGIO adds 1 to vesk_play_io_caught; SIGTSTP
// sets vesk_play_stop_caught.
void vesk_play_exit_sighandler(int signum);
void vesk_play_io_sighandler(int signum);
void vesk_play_stop_sighandler(int signum);

// Reads the monotonic clock; "Failed retrieving current time" on failure.
vesk_grc vesk_play_now_get(vesk_errs **errs, struct timespec *now);

// The signals the loop waits for: termination signals, SIGIO, SIGTSTP.
// While the loop runs they are blocked except inside its waits (ppoll, the
// readers' waits) and writes, so a signal that arrives between the look at
// the flags and the wait still ends the wait at once.
sigset_t vesk_play_loop_signals();

// The raw mode of playback made from the terminal's attributes.
inline struct termios vesk_play_raw_attrs(struct termios attrs, bool persist)
{
    attrs.c_iflag &=
        ~tcflag_t(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    attrs.c_oflag &= ~tcflag_t(OPOST);
    attrs.c_lflag &= ~tcflag_t(ICANON | ECHO | IEXTEN);
    if (persist)
        attrs.c_lflag &= ~tcflag_t(ISIG);
    attrs.c_cc[VMIN] = 1;
    attrs.c_cc[VTIME] = 0;
    return attrs;
}

// Standard output's terminal in raw mode for the life of the object, when
// standard output is a terminal (otherwise it is left alone).
class vesk_play_raw_terminal {
public:
    vesk_play_raw_terminal() = default;
    vesk_play_raw_terminal(const vesk_play_raw_terminal &) = delete;
    vesk_play_raw_terminal &operator=(const vesk_play_raw_terminal &) = delete;
    ~vesk_play_raw_terminal() { restore(nullptr); }

    // Saves the attributes and sets raw mode (pending input flushed).
    vesk_grc take(vesk_errs **errs, bool persist)
    {
        struct termios attrs;
        if (tcgetattr(STDOUT_FILENO, &attrs) != 0)
            return 0;  // standard output is no terminal: left alone
        orig_ = attrs;
        persist_ = persist;
        attrs = vesk_play_raw_attrs(attrs, persist);
        if (tcsetattr(STDOUT_FILENO, TCSAFLUSH, &attrs) != 0)
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed setting TTY attributes");
        set_ = true;
        return 0;
    }

    // For a stop: the saved attributes back, output drained first.
    vesk_grc lend(vesk_errs **errs)
    {
        if (set_ && tcsetattr(STDOUT_FILENO, TCSADRAIN, &orig_) != 0 && errno != EBADF)
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed restoring TTY attributes");
        return 0;
    }

    // After a stop: raw again, from the attributes the terminal has now
    // (they may have been changed meanwhile).
    vesk_grc retake(vesk_errs **errs)
    {
        if (!set_)
            return 0;
        struct termios attrs;
        if (tcgetattr(STDOUT_FILENO, &attrs) == 0)
            orig_ = attrs;
        attrs = vesk_play_raw_attrs(orig_, persist_);
        if (tcsetattr(STDOUT_FILENO, TCSAFLUSH, &attrs) != 0)
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed setting TTY attributes");
        return 0;
    }

    // The saved attributes back for good (pending input flushed).
    vesk_grc restore(vesk_errs **errs)
    {
        if (!set_)
            return 0;
        set_ = false;
        if (tcsetattr(STDOUT_FILENO, TCSAFLUSH, &orig_) != 0 && errno != EBADF)
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed restoring TTY attributes");
        return 0;
    }

    bool is_set() const { return set_; }

private:
    struct termios orig_ = {};  // attributes before the change
    bool persist_ = false;      // ISIG off too
    bool set_ = false;          // the attributes were changed
};

// Standard input non-blocking and signalling input (SIGIO) for the life of
// the object; its file status flags, shared with the caller, are put back.
class vesk_play_async_stdin {
public:
    vesk_play_async_stdin() = default;
    vesk_play_async_stdin(const vesk_play_async_stdin &) = delete;
    vesk_play_async_stdin &operator=(const vesk_play_async_stdin &) = delete;
    ~vesk_play_async_stdin() { restore(nullptr); }

    vesk_grc take(vesk_errs **errs)
    {
        if (fcntl(STDIN_FILENO, F_SETOWN, getpid()) < 0)
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed taking over stdin signals");
        int flags = fcntl(STDIN_FILENO, F_GETFL);
        if (flags < 0)
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed getting stdin flags");
        if (fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK | O_ASYNC) < 0)
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed setting stdin flags");
        saved_ = flags;
        return 0;
    }

    // For a stop: the saved flags back, kept for retake.
    vesk_grc lend(vesk_errs **errs)
    {
        if (saved_ != -1 && fcntl(STDIN_FILENO, F_SETFL, saved_) < 0)
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed setting stdin flags");
        return 0;
    }

    vesk_grc retake(vesk_errs **errs)
    {
        if (saved_ != -1 && (fcntl(STDIN_FILENO, F_SETOWN, getpid()) < 0 ||
                             fcntl(STDIN_FILENO, F_SETFL, saved_ | O_NONBLOCK | O_ASYNC) < 0))
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed setting stdin flags");
        return 0;
    }

    vesk_grc restore(vesk_errs **errs)
    {
        if (saved_ == -1)
            return 0;
        int flags = saved_;
        saved_ = -1;
        if (fcntl(STDIN_FILENO, F_SETFL, flags) < 0)
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed setting stdin flags");
        return 0;
    }

private:
    int saved_ = -1;  // the flags before; -1 when not taken
};

// The player's signal actions for the life of the object: the exit signals
// and SIGIO; SIGTSTP under job control; SIGPIPE ignored. Signals ignored at
// start stay ignored. Each action is held by a guard that puts back what it
// replaced. None restarts automatically: blocking calls fail with EINTR and
// the loop looks at the flags at once.
class vesk_play_signal_actions {
public:
    // Installs them all; on failure what was installed stays held (and is
    // put back by restore or the destructor).
    vesk_grc install(vesk_errs **errs);

    // SIGPIPE had its default action and is ignored.
    bool sigpipe_ignored() const { return pipe_.active(); }

    // Around a stop of the player's own: SIGTSTP's default action back, then
    // the handler again once the player is continued.
    void lend_stop() { tstp_.restore(); }
    vesk_grc retake_stop(vesk_errs **errs);

    // Puts every action back, the last installed first.
    void restore();

private:
    vesk_signal_guard exit_[std::size(vesk_exit_signals)];  // the exit signals not ignored
    vesk_signal_guard io_;                                  // SIGIO: a key was pressed
    vesk_signal_guard pipe_;  // SIGPIPE ignored, when it had its default action
    vesk_signal_guard tstp_;  // SIGTSTP handled, when it had its default action
};

// One playback: what it plays, how far it got, and what it changed in the
// process's surroundings (each put back by its own guard, in the reverse
// order of set-up).
struct vesk_play_session {
    vesk_play_ctl ctl;                   // the keys' controls
    vesk_play_keys keys;                 // the keyboard's state
    bool follow = false;                 // wait for new messages at the end
    struct timespec local_last_ts = {};  // monotonic moment of ctl.pkt_last_ts
    sigset_t wait_mask = {};             // the mask inside the loop's waits
    vesk_curl_global curl;               // libcurl's global state
    vesk_play_signal_actions signals;
    vesk_play_async_stdin input;
    vesk_play_raw_terminal term;
    vesk_source_ptr source;              // the source played
    vesk_json_reader *reader = nullptr;  // its reader (the source owns it)
    bool stdin_ended = false;            // standard input reported end of file
    // The loop's own.
    vesk_pkt pkt = {};                     // the packet being played; void when none
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;  // how much of it has been written
    bool follow_waiting = false;           // a follow wait is pending
    struct timespec follow_due = {};       // when it ends, on the monotonic clock
    sig_atomic_t io_seen = 0;              // vesk_play_io_caught when input was last read

    vesk_play_session() { vesk_pkt_init(&pkt); }
    vesk_play_session(const vesk_play_session &) = delete;
    vesk_play_session &operator=(const vesk_play_session &) = delete;
    ~vesk_play_session() { vesk_pkt_cleanup(&pkt); }
};

// The playback loop over a set-up session (its loop signals blocked): plays
// until the quit key, the end of the log (unless following or paused) or a
// termination signal, stored in *pexit_signum (0 for none), and returns 0;
// otherwise the failure code with the messages pushed. ^Z stops the player
// with the terminal and standard input put back, and continued it takes
// them again.
vesk_grc vesk_play_session_run(vesk_errs **errs, vesk_play_session *s, int *pexit_signum);
