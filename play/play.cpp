// The playback session of vesk-play: set-up, the playback loop, and the
// clean-up that restores the terminal.
#include "play/play.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include "lib/conf.h"
#include "lib/curl_misc.h"
#include "lib/misc.h"
#include "lib/rc.h"
#include "lib/time_value.h"
#include "play/es_json_reader.h"
#include "play/json_source.h"

volatile sig_atomic_t vesk_play_exit_signum = 0;
volatile sig_atomic_t vesk_play_io_caught = 0;
volatile sig_atomic_t vesk_play_stop_caught = 0;

const int vesk_play_exit_sig_list[VESK_PLAY_EXIT_SIG_NUM] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void vesk_play_exit_sighandler(int signum)
{
    if (vesk_play_exit_signum == 0)
        vesk_play_exit_signum = signum;
}

void vesk_play_io_sighandler(int)
{
    vesk_play_io_caught = vesk_play_io_caught + 1;
}

void vesk_play_stop_sighandler(int)
{
    vesk_play_stop_caught = 1;
}

namespace {

// Read buffer of the file reader and data buffer of the message source.
constexpr size_t FILE_READER_BUF_SIZE = 65536;
constexpr size_t SOURCE_IO_SIZE = 4096;
constexpr size_t ES_PAGE_SIZE = 10;
// How long follow mode waits at the end of the log before looking again.
constexpr struct timespec FOLLOW_WAIT = {1, 0};
// Reset character attributes, show the cursor, end the line.
constexpr char FINAL_RESET[] = "\x1b[0m\x1b[?25h\n";

// Pushes the code's text and then the message; returns the code.
vesk_grc push_code(vesk_errs **errs, vesk_grc grc, const char *msg)
{
    vesk_errs_pushc(errs, grc);
    vesk_errs_pushs(errs, msg);
    return grc;
}

// The same for the errno of the system call that just failed.
vesk_grc push_errno_failure(vesk_errs **errs, const char *msg)
{
    return push_code(errs, vesk_grc_errno(), msg);
}

vesk_grc push_failure(vesk_errs **errs, const char *msg)
{
    vesk_errs_pushs(errs, msg);
    return VESK_RC_FAILURE;
}

vesk_grc now_get(vesk_errs **errs, struct timespec *now)
{
    if (clock_gettime(CLOCK_MONOTONIC, now) == 0)
        return 0;
    return push_errno_failure(errs, "Failed retrieving current time");
}

vesk_grc push_sleep_failure(vesk_errs **errs, vesk_grc grc)
{
    return push_code(errs, grc, "Failed sleeping");
}

// Looks up a member of an object; null when absent or conf is no object.
json_object *member(json_object *conf, const char *key)
{
    json_object *value = nullptr;
    if (conf == nullptr || !json_object_object_get_ex(conf, key, &value))
        return nullptr;
    return value;
}

bool member_bool(json_object *conf, const char *key)
{
    json_object *value = member(conf, key);
    return value != nullptr && json_object_get_boolean(value);
}

// The raw mode of playback made from the terminal's attributes.
struct termios raw_attrs(struct termios attrs, bool persist)
{
    attrs.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                               ICRNL | IXON);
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
class raw_terminal {
public:
    raw_terminal() = default;
    raw_terminal(const raw_terminal &) = delete;
    raw_terminal &operator=(const raw_terminal &) = delete;
    ~raw_terminal() { restore(nullptr); }

    // Saves the attributes and sets raw mode (pending input flushed).
    vesk_grc take(vesk_errs **errs, bool persist)
    {
        struct termios attrs;
        if (tcgetattr(STDOUT_FILENO, &attrs) != 0)
            return 0;  // standard output is no terminal: left alone
        orig_ = attrs;
        persist_ = persist;
        attrs = raw_attrs(attrs, persist);
        if (tcsetattr(STDOUT_FILENO, TCSAFLUSH, &attrs) != 0)
            return push_errno_failure(errs, "Failed setting TTY attributes");
        set_ = true;
        return 0;
    }

    // For a stop: the saved attributes back, output drained first.
    vesk_grc lend(vesk_errs **errs)
    {
        if (set_ && tcsetattr(STDOUT_FILENO, TCSADRAIN, &orig_) != 0 && errno != EBADF)
            return push_errno_failure(errs, "Failed restoring TTY attributes");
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
        attrs = raw_attrs(orig_, persist_);
        if (tcsetattr(STDOUT_FILENO, TCSAFLUSH, &attrs) != 0)
            return push_errno_failure(errs, "Failed setting TTY attributes");
        return 0;
    }

    // The saved attributes back for good (pending input flushed).
    vesk_grc restore(vesk_errs **errs)
    {
        if (!set_)
            return 0;
        set_ = false;
        if (tcsetattr(STDOUT_FILENO, TCSAFLUSH, &orig_) != 0 && errno != EBADF)
            return push_errno_failure(errs, "Failed restoring TTY attributes");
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
class async_stdin {
public:
    async_stdin() = default;
    async_stdin(const async_stdin &) = delete;
    async_stdin &operator=(const async_stdin &) = delete;
    ~async_stdin() { restore(nullptr); }

    vesk_grc take(vesk_errs **errs)
    {
        if (fcntl(STDIN_FILENO, F_SETOWN, getpid()) < 0)
            return push_errno_failure(errs, "Failed taking over stdin signals");
        int flags = fcntl(STDIN_FILENO, F_GETFL);
        if (flags < 0)
            return push_errno_failure(errs, "Failed getting stdin flags");
        if (fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK | O_ASYNC) < 0)
            return push_errno_failure(errs, "Failed setting stdin flags");
        saved_ = flags;
        return 0;
    }

    // For a stop: the saved flags back, kept for retake.
    vesk_grc lend(vesk_errs **errs)
    {
        if (saved_ != -1 && fcntl(STDIN_FILENO, F_SETFL, saved_) < 0)
            return push_errno_failure(errs, "Failed setting stdin flags");
        return 0;
    }

    vesk_grc retake(vesk_errs **errs)
    {
        if (saved_ != -1 && (fcntl(STDIN_FILENO, F_SETOWN, getpid()) < 0 ||
                             fcntl(STDIN_FILENO, F_SETFL, saved_ | O_NONBLOCK | O_ASYNC) < 0))
            return push_errno_failure(errs, "Failed setting stdin flags");
        return 0;
    }

    vesk_grc restore(vesk_errs **errs)
    {
        if (saved_ == -1)
            return 0;
        int flags = saved_;
        saved_ = -1;
        if (fcntl(STDIN_FILENO, F_SETFL, flags) < 0)
            return push_errno_failure(errs, "Failed setting stdin flags");
        return 0;
    }

private:
    int saved_ = -1;  // the flags before; -1 when not taken
};

// The SIGTSTP action: no automatic restart, like the others.
const struct sigaction stop_action = [] {
    struct sigaction action = {};
    action.sa_handler = vesk_play_stop_sighandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return action;
}();

// The player's signal actions for the life of the object: the termination
// signals and SIGIO; SIGTSTP under job control; SIGPIPE ignored. Signals
// ignored at start stay ignored.
class signal_actions {
public:
    signal_actions() = default;
    signal_actions(const signal_actions &) = delete;
    signal_actions &operator=(const signal_actions &) = delete;
    ~signal_actions() { restore(nullptr); }

    vesk_grc install(vesk_errs **errs)
    {
        installed_ = true;
        struct sigaction action = {};
        action.sa_handler = vesk_play_exit_sighandler;
        sigemptyset(&action.sa_mask);
        for (int signum : vesk_play_exit_sig_list)
            sigaddset(&action.sa_mask, signum);
        // No SA_RESTART: blocking calls fail with EINTR and the loop looks
        // at the flags at once.
        action.sa_flags = 0;
        for (int signum : vesk_play_exit_sig_list) {
            struct sigaction old;
            if (sigaction(signum, nullptr, &old) != 0)
                return push_errno_failure(errs, "Failed to retrieve an exit signal action");
            if (old.sa_handler == SIG_IGN)
                continue;
            if (sigaction(signum, &action, nullptr) != 0)
                return push_errno_failure(errs, "Failed to set an exit signal action");
        }
        struct sigaction io = {};
        io.sa_handler = vesk_play_io_sighandler;
        sigemptyset(&io.sa_mask);
        sigaddset(&io.sa_mask, SIGIO);
        io.sa_flags = 0;
        if (sigaction(SIGIO, &io, nullptr) != 0)
            return push_errno_failure(errs, "Failed to set SIGIO action");
        // A reader of standard output that goes away (vesk-play | head)
        // ends playback through the clean-up, which puts standard input's
        // flags back, instead of killing the player on the spot.
        struct sigaction pipe_old;
        if (sigaction(SIGPIPE, nullptr, &pipe_old) == 0 && pipe_old.sa_handler == SIG_DFL &&
            signal(SIGPIPE, SIG_IGN) != SIG_ERR)
            sigpipe_ignored_ = true;
        // Under job control ^Z stops the player with the terminal put back.
        struct sigaction tstp_old;
        if (sigaction(SIGTSTP, nullptr, &tstp_old) == 0 && tstp_old.sa_handler == SIG_DFL) {
            if (sigaction(SIGTSTP, &stop_action, nullptr) != 0)
                return push_errno_failure(errs, "Failed to set SIGTSTP action");
            sigtstp_handled_ = true;
        }
        return 0;
    }

    bool sigpipe_ignored() const { return sigpipe_ignored_; }

    vesk_grc restore(vesk_errs **errs)
    {
        if (!installed_)
            return 0;
        installed_ = false;
        vesk_grc result = 0;
        for (int signum : vesk_play_exit_sig_list) {
            struct sigaction old;
            if (sigaction(signum, nullptr, &old) != 0) {
                result = push_errno_failure(errs, "Failed to retrieve an exit signal action");
                continue;
            }
            if (old.sa_handler != SIG_IGN)
                signal(signum, SIG_DFL);
        }
        signal(SIGIO, SIG_DFL);
        if (sigpipe_ignored_)
            signal(SIGPIPE, SIG_DFL);
        if (sigtstp_handled_)
            signal(SIGTSTP, SIG_DFL);
        sigpipe_ignored_ = sigtstp_handled_ = false;
        return result;
    }

private:
    bool installed_ = false;        // install was called
    bool sigpipe_ignored_ = false;  // SIGPIPE had its default action and is ignored
    bool sigtstp_handled_ = false;  // SIGTSTP had its default action and is handled
};

struct source_deleter {
    void operator()(vesk_source *source) const noexcept { vesk_source_destroy(source); }
};

// What a step of the loop asks for next.
enum class next { go_on, restart, stop };

// One playback: what it plays, how far it got, and what it changed in the
// process's surroundings (each put back by its own guard, in the reverse
// order of set-up).
struct session {
    vesk_play_ctl ctl;                  // the keys' controls
    vesk_play_keys keys;                // the keyboard's state
    bool follow = false;                // wait for new messages at the end
    struct timespec local_last_ts = {}; // monotonic moment of ctl.pkt_last_ts
    sigset_t wait_mask = {};            // the mask inside the loop's waits
    vesk_curl_global curl;              // libcurl's global state
    signal_actions signals;
    async_stdin input;
    raw_terminal term;
    std::unique_ptr<vesk_source, source_deleter> source;  // the source played
    vesk_json_reader *reader = nullptr; // its reader (the source owns it)
    bool stdin_ended = false;           // standard input reported end of file
    // The loop's own.
    vesk_pkt pkt = {};                  // the packet being played; void when none
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;  // how much of it has been written
    bool follow_waiting = false;        // a follow wait is pending
    struct timespec follow_due = {};    // when it ends, on the monotonic clock
    sig_atomic_t io_seen = 0;           // vesk_play_io_caught when input was last read

    session() { vesk_pkt_init(&pkt); }
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    ~session() { vesk_pkt_cleanup(&pkt); }
};

// The reader's warnings go to standard error at once, as whole lines also
// on a terminal in raw mode.
void warn(void *ctx, const char *text)
{
    const session *s = static_cast<const session *>(ctx);
    bool raw = s->term.is_set() && isatty(STDERR_FILENO);
    fprintf(stderr, "%s%s", text, raw ? "\r\n" : "\n");
    fflush(stderr);
}

// The signals the loop waits for. While the loop runs they are blocked
// except inside its waits (ppoll, the readers' waits) and writes, so a
// signal that arrives between the look at the flags and the wait still
// ends the wait at once.
sigset_t loop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signum : vesk_play_exit_sig_list)
        sigaddset(&set, signum);
    sigaddset(&set, SIGIO);
    sigaddset(&set, SIGTSTP);
    return set;
}

// Waits until the monotonic clock reaches *due (forever with null), or a
// signal arrives (the errno-range EINTR code). Pushes nothing.
vesk_grc wait_until(const session *s, const struct timespec *due)
{
    struct timespec rel;
    if (due != nullptr) {
        struct timespec now;
        if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
            return vesk_grc_errno();
        vesk_timespec_cap_sub(due, &now, &rel);
        if (!vesk_timespec_is_positive(&rel))
            return 0;
    }
    if (ppoll(nullptr, 0, due != nullptr ? &rel : nullptr, &s->wait_mask) < 0)
        return vesk_grc_errno();
    return 0;
}

// Step 1: every key waiting on standard input.
vesk_grc read_keys(vesk_errs **errs, session *s, bool *pquit)
{
    bool resumed = false;
    vesk_grc grc = vesk_play_keys_read(errs, &s->keys, &s->ctl, pquit, &resumed,
                                       &s->stdin_ended);
    if (grc == 0 && resumed)
        grc = now_get(errs, &s->local_last_ts);  // the pause is not played out
    return grc;
}

// Step 3: gets the next output packet into s->pkt, or asks to restart or
// stop the loop.
vesk_grc get_packet(vesk_errs **errs, session *s, next *pnext)
{
    *pnext = next::restart;
    if (s->follow_waiting) {
        vesk_grc grc = wait_until(s, &s->follow_due);
        if (grc == vesk_grc_from_errno(EINTR))
            return 0;
        if (grc != 0)
            return push_sleep_failure(errs, grc);
        s->follow_waiting = false;
    }
    vesk_grc grc = vesk_source_read(s->source.get(), &s->pkt);
    if (grc == vesk_grc_from_errno(EINTR)) {
        vesk_pkt_cleanup(&s->pkt);
        return 0;
    }
    if (grc != 0) {
        vesk_pkt_cleanup(&s->pkt);
        vesk_errs_pushc(errs, grc);
        vesk_cstr detail(vesk_json_reader_err_fmt(s->reader));
        if (detail)
            vesk_errs_pushs(errs, detail.get());
        // Taken after the failure: the place of the message that failed.
        size_t loc = vesk_source_loc_get(s->source.get());
        vesk_cstr where(vesk_source_loc_fmt(s->source.get(), loc));
        vesk_errs_pushf(errs, "Failed reading the source at %s",
                        where ? where.get() : "unknown location");
        return grc;
    }
    if (vesk_pkt_is_void(&s->pkt)) {
        s->ctl.goto_active = false;
        if (s->follow) {
            struct timespec now;
            grc = now_get(errs, &now);
            if (grc != 0)
                return grc;
            vesk_timespec_cap_add(&now, &FOLLOW_WAIT, &s->follow_due);
            s->follow_waiting = true;
        } else if (!s->ctl.paused) {
            *pnext = next::stop;
        }
        return 0;
    }
    if (s->pkt.type != VESK_PKT_IO || !s->pkt.data.io.output) {
        vesk_pkt_cleanup(&s->pkt);
        return 0;
    }
    s->pos = VESK_PKT_POS_VOID;
    *pnext = next::go_on;
    return 0;
}

// Step 5: waits until the packet is due (or not at all while skipping or
// fast-forwarding).
vesk_grc wait_for_packet(vesk_errs **errs, session *s, next *pnext)
{
    vesk_play_ctl *ctl = &s->ctl;
    struct timespec now;
    vesk_grc grc = now_get(errs, &now);
    if (grc != 0)
        return grc;
    *pnext = next::go_on;
    if (ctl->skip) {
        s->local_last_ts = now;
        ctl->skip = false;
        return 0;
    }
    if (ctl->goto_active) {
        s->local_last_ts = now;
        if (vesk_timespec_cmp(&s->pkt.timestamp, &ctl->goto_ts) >= 0) {
            // The target is reached: the packet then plays with normal
            // timing, counted from the target.
            ctl->goto_active = false;
            ctl->pkt_last_ts = ctl->goto_ts;
            *pnext = next::restart;
        }
        return 0;
    }
    struct timespec delta, delay, due;
    vesk_timespec_cap_sub(&s->pkt.timestamp, &ctl->pkt_last_ts, &delta);
    vesk_timespec_fp_div(&delta, &ctl->speed, &delay);
    vesk_timespec_cap_add(&s->local_last_ts, &delay, &due);
    if (vesk_timespec_cmp(&due, &now) <= 0) {
        // Late: lateness is never caught up by hurrying later packets.
        s->local_last_ts = now;
        return 0;
    }
    grc = wait_until(s, &due);
    if (grc == vesk_grc_from_errno(EINTR)) {
        // Keep the part of the delay already waited, at the speed that was
        // in force; the rest is computed again after the keyboard.
        s->local_last_ts = now;
        grc = now_get(errs, &now);
        if (grc != 0)
            return grc;
        struct timespec waited, played;
        vesk_timespec_cap_sub(&now, &s->local_last_ts, &waited);
        vesk_timespec_fp_mul(&waited, &ctl->speed, &played);
        vesk_timespec_cap_add(&ctl->pkt_last_ts, &played, &ctl->pkt_last_ts);
        s->local_last_ts = now;
        *pnext = next::restart;
        return 0;
    }
    if (grc != 0)
        return push_sleep_failure(errs, grc);
    s->local_last_ts = due;
    return 0;
}

// Step 6: writes what is left of the packet once standard output can take
// it; keyboard input is handled first.
vesk_grc write_packet(vesk_errs **errs, session *s, bool *pquit)
{
    struct pollfd fds[2] = {
        {.fd = s->stdin_ended ? -1 : STDIN_FILENO, .events = POLLIN, .revents = 0},
        {.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0},
    };
    int n;
    do {
        n = ppoll(fds, 2, nullptr, &s->wait_mask);
    } while (n == 0);
    if (n < 0) {
        if (errno == EINTR)
            return 0;
        return push_errno_failure(errs, "Failed waiting for terminal I/O");
    }
    if (fds[0].revents != 0) {
        // Input that no signal announced (end of file, a file or pipe
        // filled before start) would keep the poll busy: read it here.
        return read_keys(errs, s, pquit);
    }
    const vesk_pkt_io &io = s->pkt.data.io;
    size_t val = s->pos.type == VESK_PKT_VOID ? 0 : s->pos.val;
    // Signals may interrupt a write to a terminal or pipe that stopped
    // taking data.
    sigprocmask(SIG_SETMASK, &s->wait_mask, nullptr);
    ssize_t written = write(STDOUT_FILENO, io.buf + val, io.len - val);
    int saved = errno;
    sigset_t blocked = loop_signals();
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    if (written < 0) {
        errno = saved;
        // Standard output may share stdin's non-blocking file description.
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        if (errno == EPIPE && s->signals.sigpipe_ignored()) {
            if (vesk_play_exit_signum == 0)
                vesk_play_exit_signum = SIGPIPE;
            return 0;
        }
        return push_errno_failure(errs, "Failed writing output");
    }
    s->ctl.pkt_last_ts = s->pkt.timestamp;
    vesk_pkt_pos_move(&s->pos, &s->pkt, written);
    if (vesk_pkt_pos_is_past(&s->pos, &s->pkt)) {
        s->pos = VESK_PKT_POS_VOID;
        vesk_pkt_cleanup(&s->pkt);
    }
    return 0;
}

// SIGTSTP: the terminal and standard input (shared with the shell) are put
// back as they were, the player stops by SIGTSTP's default action, and when
// it is continued it takes them again and plays on from there.
vesk_grc suspend(vesk_errs **errs, session *s)
{
    vesk_grc grc = s->term.lend(errs);
    if (grc == 0)
        grc = s->input.lend(errs);
    if (grc != 0)
        return grc;
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    // Blocked until here: the stop comes now, and the call returns once the
    // process has been continued.
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    sigprocmask(SIG_BLOCK, &tstp, nullptr);
    if (sigaction(SIGTSTP, &stop_action, nullptr) != 0)
        return push_errno_failure(errs, "Failed to set SIGTSTP action");
    if ((grc = s->input.retake(errs)) != 0 || (grc = s->term.retake(errs)) != 0)
        return grc;
    // The time stopped is not played.
    return now_get(errs, &s->local_last_ts);
}

// The playback loop proper, with the loop signals blocked.
vesk_grc run_loop(vesk_errs **errs, session *s)
{
    vesk_play_ctl *ctl = &s->ctl;
    while (vesk_play_exit_signum == 0) {
        bool quit = false;
        vesk_grc grc;
        next step;
        if (vesk_play_stop_caught) {
            vesk_play_stop_caught = 0;
            grc = suspend(errs, s);
            if (grc != 0)
                return grc;
            continue;
        }
        if (vesk_play_io_caught != s->io_seen) {
            s->io_seen = vesk_play_io_caught;
            grc = read_keys(errs, s, &quit);
            if (grc != 0)
                return grc;
            if (quit)
                return 0;
        }
        if (ctl->paused && !ctl->goto_active && !ctl->skip) {
            grc = wait_until(s, nullptr);
            if (grc != 0 && grc != vesk_grc_from_errno(EINTR))
                return push_sleep_failure(errs, grc);
            continue;
        }
        if (vesk_pkt_is_void(&s->pkt)) {
            grc = get_packet(errs, s, &step);
            if (grc != 0)
                return grc;
            if (step == next::stop)
                return 0;
            if (step == next::restart)
                continue;
        }
        grc = wait_for_packet(errs, s, &step);
        if (grc != 0)
            return grc;
        if (step == next::restart)
            continue;
        grc = write_packet(errs, s, &quit);
        if (grc != 0)
            return grc;
        if (quit)
            return 0;
    }
    return 0;
}

// The playback loop: returns 0 at a quit, at the end of the log (unless
// following or paused) or at a termination signal, stored in *pexit_signum
// (0 for none); otherwise the failure code with the messages pushed.
vesk_grc run(vesk_errs **errs, session *s, int *pexit_signum)
{
    // vesk_play_io_caught counts from the set-up, so that input that came
    // during it is read at once.
    s->io_seen = 0;
    vesk_grc grc = run_loop(errs, s);
    vesk_pkt_cleanup(&s->pkt);
    if (grc == 0)
        *pexit_signum = vesk_play_exit_signum;
    return grc;
}

}  // namespace

vesk_grc vesk_play_create_file_json_reader(vesk_errs **errs, vesk_json_reader **preader,
                                           json_object *conf, const vesk_play_reading *how)
{
    json_object *file = member(conf, "file");
    if (file == nullptr)
        return push_failure(errs, "File reader parameters are not specified");
    json_object *path = member(file, "path");
    if (path == nullptr)
        return push_failure(errs, "Log file path is not specified");
    json_object *match = member(file, "match");
    const char *path_str = json_object_get_string(path);
    int fd = open(path_str, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vesk_grc grc = vesk_grc_errno();
        vesk_errs_pushc(errs, grc);
        vesk_errs_pushf(errs, "Failed opening log file \"%s\"", path_str);
        return grc;
    }
    vesk_fd_json_reader_params params = {};
    params.fd = fd;
    params.fd_owned = true;
    params.size = FILE_READER_BUF_SIZE;
    params.match = match ? json_object_get_string(match) : nullptr;
    params.follow = member_bool(conf, "follow");
    params.path = path_str;
    // In a shared log a line that does not decode may be another
    // recording's; the ID check still finds a loss in the chosen one.
    params.skip_bad = match != nullptr;
    params.warn = how != nullptr ? how->warn : nullptr;
    params.warn_ctx = how != nullptr ? how->warn_ctx : nullptr;
    params.wait_mask = how != nullptr ? how->wait_mask : nullptr;
    vesk_grc grc = vesk_fd_json_reader_open(preader, &params);
    if (grc != 0) {
        close(fd);
        push_code(errs, grc, "Failed creating file reader");
    }
    return grc;
}

vesk_grc vesk_play_create_es_json_reader(vesk_errs **errs, vesk_json_reader **preader,
                                         json_object *conf, const vesk_play_reading *how)
{
    json_object *es = member(conf, "es");
    if (es == nullptr)
        return push_failure(errs, "Elasticsearch reader parameters are not specified");
    json_object *baseurl = member(es, "baseurl");
    if (baseurl == nullptr)
        return push_failure(errs, "Elasticsearch base URL is not specified");
    bool verbose = member_bool(es, "verbose");
    const char *url = json_object_get_string(baseurl);
    if (!vesk_es_json_reader_base_url_is_valid(url)) {
        vesk_errs_pushf(errs, "Invalid Elasticsearch base URL: %s", url);
        return VESK_RC_FAILURE;
    }
    json_object *query = member(es, "query");
    if (query == nullptr)
        return push_failure(errs, "Elasticsearch query is not specified");
    vesk_es_json_reader_params params = {};
    params.base_url = url;
    params.query = json_object_get_string(query);
    json_object *size = member(es, "size");
    params.size = size != nullptr ? size_t(json_object_get_int64(size)) : ES_PAGE_SIZE;
    params.verbose = verbose;
    json_object *paging = member(es, "paging");
    params.paging = paging != nullptr && strcmp(json_object_get_string(paging), "after") == 0
                        ? vesk_es_paging::after
                        : vesk_es_paging::from;
    json_object *cacert = member(es, "cacert");
    params.cacert = cacert != nullptr ? json_object_get_string(cacert) : nullptr;
    json_object *timeout = member(es, "connect_timeout");
    params.connect_timeout = timeout != nullptr ? long(json_object_get_int64(timeout)) : 0;
    timeout = member(es, "low_speed_time");
    params.low_speed_time = timeout != nullptr ? long(json_object_get_int64(timeout)) : 0;
    params.wait_mask = how != nullptr ? how->wait_mask : nullptr;
    vesk_grc grc = vesk_es_json_reader_open(preader, &params);
    if (grc != 0)
        push_code(errs, grc, "Failed creating the Elasticsearch reader");
    return grc;
}

vesk_grc vesk_play_create_json_reader(vesk_errs **errs, vesk_json_reader **preader,
                                      json_object *conf, const vesk_play_reading *how)
{
    json_object *reader = member(conf, "reader");
    if (reader == nullptr)
        return push_failure(errs, "Reader type is not specified");
    const char *name = json_object_get_string(reader);
    if (strcmp(name, "es") == 0)
        return vesk_play_create_es_json_reader(errs, preader, conf, how);
    if (strcmp(name, "file") == 0)
        return vesk_play_create_file_json_reader(errs, preader, conf, how);
    vesk_errs_pushf(errs, "Unknown reader type: %s", name);
    return VESK_RC_FAILURE;
}

vesk_grc vesk_play_create_log_source(vesk_errs **errs, vesk_source **psource,
                                     json_object *conf, const vesk_play_reading *how,
                                     vesk_json_reader **pview)
{
    vesk_json_reader *reader = nullptr;
    vesk_grc grc = vesk_play_create_json_reader(errs, &reader, conf, how);
    if (grc != 0)
        return grc;
    vesk_json_source_params params = {
        .reader = reader,
        .reader_owned = true,
        .hostname = nullptr,
        .rec_filter = false,
        .rec = nullptr,
        .username = nullptr,
        .terminal = nullptr,
        .session_id = 0,
        .lax = member_bool(conf, "lax"),
        .io_size = SOURCE_IO_SIZE,
    };
    grc = vesk_json_source_create(psource, &params);
    if (grc != 0) {
        vesk_json_reader_destroy(reader);
        push_code(errs, grc, "Failed creating the source");
    } else if (pview != nullptr) {
        *pview = reader;
    }
    return grc;
}

namespace {

// The blocked-signal mask of the loop for the life of the object: the
// loop's signals blocked, and session.wait_mask the mask in force before
// without them.
class loop_mask {
public:
    loop_mask() = default;
    loop_mask(const loop_mask &) = delete;
    loop_mask &operator=(const loop_mask &) = delete;
    ~loop_mask() { restore(); }

    void block(sigset_t *wait_mask)
    {
        sigset_t blocked = loop_signals();
        sigprocmask(SIG_BLOCK, &blocked, &old_);
        *wait_mask = old_;
        for (int signum : vesk_play_exit_sig_list)
            sigdelset(wait_mask, signum);
        sigdelset(wait_mask, SIGIO);
        sigdelset(wait_mask, SIGTSTP);
        blocked_ = true;
    }

    // Signals that came meanwhile reach their handlers now.
    void restore()
    {
        if (blocked_)
            sigprocmask(SIG_SETMASK, &old_, nullptr);
        blocked_ = false;
    }

private:
    sigset_t old_ = {};
    bool blocked_ = false;
};

vesk_grc init_settings(vesk_errs **errs, session *s, json_object *conf)
{
    json_object *speed = member(conf, "speed");
    if (speed != nullptr)
        s->ctl.speed = vesk_play_speed_value(json_object_get_double(speed));
    s->follow = member_bool(conf, "follow");
    s->ctl.paused = member_bool(conf, "paused");
    json_object *go = member(conf, "goto");
    if (go != nullptr) {
        const char *text = json_object_get_string(go);
        if (strcasecmp(text, "start") == 0) {
            s->ctl.goto_ts = vesk_timespec_zero;
        } else if (strcasecmp(text, "end") == 0) {
            s->ctl.goto_ts = vesk_timespec_max;
        } else if (!vesk_timestr_to_timespec(text, &s->ctl.goto_ts)) {
            vesk_errs_pushf(errs, "Failed parsing timestamp to go to: %s", text);
            return VESK_RC_FAILURE;
        }
        s->ctl.goto_active = true;
    }
    s->ctl.persist = member_bool(conf, "persist");
    return 0;
}

// Applies the settings and sets everything up: reader and source, signal
// handlers, asynchronous non-blocking stdin, raw terminal.
vesk_grc init(vesk_errs **errs, session *s, loop_mask *mask, json_object *conf)
{
    vesk_grc grc = init_settings(errs, s, conf);
    if (grc != 0)
        return grc;
    grc = s->curl.init(CURL_GLOBAL_NOTHING);
    if (grc != 0)
        return push_code(errs, grc, "Failed initializing libcurl");
    mask->block(&s->wait_mask);
    vesk_play_reading how = {&s->wait_mask, warn, s};
    vesk_source *source = nullptr;
    grc = vesk_play_create_log_source(errs, &source, conf, &how, &s->reader);
    if (grc != 0) {
        vesk_errs_pushs(errs, "Failed creating log source");
        return grc;
    }
    s->source.reset(source);
    // The flags are cleared before the handlers go in, so that a signal
    // that comes during the rest of set-up is not forgotten.
    vesk_play_exit_signum = 0;
    vesk_play_io_caught = 0;
    vesk_play_stop_caught = 0;
    if ((grc = s->signals.install(errs)) != 0 || (grc = s->input.take(errs)) != 0 ||
        (grc = s->term.take(errs, s->ctl.persist)) != 0)
        return grc;
    s->ctl.pkt_last_ts = vesk_timespec_zero;
    return now_get(errs, &s->local_last_ts);
}

// Undoes init, every step attempted; returns the last failure code.
vesk_grc finish(vesk_errs **errs, session *s, loop_mask *mask)
{
    mask->restore();
    vesk_grc result = 0;
    s->source.reset();
    s->reader = nullptr;
    vesk_grc grc = s->input.restore(errs);
    if (grc != 0)
        result = grc;
    if ((grc = s->signals.restore(errs)) != 0)
        result = grc;
    if ((grc = s->term.restore(errs)) != 0)
        result = grc;
    return result;
}

// Writes the whole text to standard output; returns 0 or the errno-range code.
vesk_grc write_all(const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, text, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return vesk_grc_errno();
        }
        text += n;
        len -= size_t(n);
    }
    return 0;
}

vesk_grc play_or_act(vesk_errs **errs, const char *help, json_object *conf, int *psignum,
                     bool *pacted)
{
    json_object *args = member(conf, "args");
    if (args != nullptr && json_object_array_length(args) > 0) {
        vesk_errs_pushf(errs, "Positional arguments are not accepted\n%s", help);
        return VESK_RC_FAILURE;
    }
    vesk_grc grc = vesk_conf_generic_opts(errs, conf, help, stdout, pacted);
    fflush(stdout);
    if (grc != 0 || *pacted)
        return grc;
    // What is on the stack now are warnings (the locale's, say).
    if (errs != nullptr) {
        vesk_errs_print(stderr, *errs);
        vesk_errs_destroy(errs);
    }
    session s;
    loop_mask mask;
    grc = init(errs, &s, &mask, conf);
    if (grc == 0)
        grc = run(errs, &s, psignum);
    vesk_grc finish_grc = finish(errs, &s, &mask);
    return finish_grc != 0 ? finish_grc : grc;
}

}  // namespace

vesk_grc vesk_play(vesk_errs **errs, const char *help, json_object *conf, int *pexit_signum)
{
    int signum = 0;
    bool acted = false;
    vesk_grc grc = play_or_act(errs, help, conf, &signum, &acted);
    // The usage text, the version and the configuration stay exactly that
    // text where they go to a file or a pipe.
    if (!acted || isatty(STDOUT_FILENO)) {
        vesk_grc write_grc = write_all(FINAL_RESET, sizeof(FINAL_RESET) - 1);
        if (write_grc != 0 && write_grc != vesk_grc_from_errno(EBADF))
            grc = push_code(errs, write_grc, "Failed writing newline to TTY");
    }
    if (grc == 0)
        *pexit_signum = signum;
    return grc;
}
