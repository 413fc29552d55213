// The playback loop of vesk-play: keys, follow waits, timing and writing.
#include "play/playback.h"

#include <cerrno>
#include <poll.h>

#include "lib/grc.h"
#include "lib/misc.h"
#include "lib/time_value.h"

volatile sig_atomic_t vesk_play_exit_signum = 0;
volatile sig_atomic_t vesk_play_io_caught = 0;
volatile sig_atomic_t vesk_play_stop_caught = 0;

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

vesk_grc vesk_play_signal_actions::install(vesk_errs **errs)
{
    sigset_t exit_mask;
    sigemptyset(&exit_mask);
    for (int signum : vesk_exit_signals)
        sigaddset(&exit_mask, signum);
    for (size_t i = 0; i < std::size(vesk_exit_signals); i++) {
        const int signum = vesk_exit_signals[i];
        struct sigaction old;
        if (sigaction(signum, nullptr, &old) != 0)
            return vesk_errs_fail(errs, vesk_grc_errno(),
                                  "Failed to retrieve an exit signal action");
        if (old.sa_handler == SIG_IGN)
            continue;
        vesk_grc grc = exit_[i].set(signum, vesk_play_exit_sighandler, &exit_mask);
        if (grc != 0)
            return vesk_errs_fail(errs, grc, "Failed to set an exit signal action");
    }
    sigset_t io_mask;
    sigemptyset(&io_mask);
    sigaddset(&io_mask, SIGIO);
    vesk_grc grc = io_.set(SIGIO, vesk_play_io_sighandler, &io_mask);
    if (grc != 0)
        return vesk_errs_fail(errs, grc, "Failed to set SIGIO action");
    // A reader of standard output that goes away (vesk-play | head) ends
    // playback through the clean-up, which puts standard input's flags
    // back, instead of killing the player on the spot.
    struct sigaction pipe_old;
    if (sigaction(SIGPIPE, nullptr, &pipe_old) == 0 && pipe_old.sa_handler == SIG_DFL)
        (void)pipe_.set(SIGPIPE, SIG_IGN);
    // Under job control ^Z stops the player with the terminal put back.
    struct sigaction tstp_old;
    if (sigaction(SIGTSTP, nullptr, &tstp_old) == 0 && tstp_old.sa_handler == SIG_DFL)
        return retake_stop(errs);
    return 0;
}

vesk_grc vesk_play_signal_actions::retake_stop(vesk_errs **errs)
{
    vesk_grc grc = tstp_.set(SIGTSTP, vesk_play_stop_sighandler);
    if (grc != 0)
        return vesk_errs_fail(errs, grc, "Failed to set SIGTSTP action");
    return 0;
}

void vesk_play_signal_actions::restore()
{
    tstp_.restore();
    pipe_.restore();
    io_.restore();
    for (vesk_signal_guard &guard : exit_)
        guard.restore();
}

vesk_grc vesk_play_now_get(vesk_errs **errs, struct timespec *now)
{
    if (clock_gettime(CLOCK_MONOTONIC, now) == 0)
        return 0;
    return vesk_errs_fail(errs, vesk_grc_errno(), "Failed retrieving current time");
}

sigset_t vesk_play_loop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signum : vesk_exit_signals)
        sigaddset(&set, signum);
    sigaddset(&set, SIGIO);
    sigaddset(&set, SIGTSTP);
    return set;
}

namespace {

// How long follow mode waits at the end of the log before looking again.
constexpr struct timespec FOLLOW_WAIT = {1, 0};

// What a step of the loop asks for next.
enum class next { go_on, restart, stop };

// Waits until the monotonic clock reaches *due (forever with null), or a
// signal arrives (the errno-range EINTR code). Pushes nothing.
vesk_grc wait_until(const vesk_play_session *s, const struct timespec *due)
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
vesk_grc read_keys(vesk_errs **errs, vesk_play_session *s, bool *pquit)
{
    bool resumed = false;
    vesk_grc grc = vesk_play_keys_read(errs, &s->keys, &s->ctl, pquit, &resumed, &s->stdin_ended);
    if (grc == 0 && resumed)
        grc = vesk_play_now_get(errs, &s->local_last_ts);  // the pause is not played out
    return grc;
}

// Step 3: gets the next output packet into s->pkt, or asks to restart or
// stop the loop.
vesk_grc get_packet(vesk_errs **errs, vesk_play_session *s, next *pnext)
{
    *pnext = next::restart;
    if (s->follow_waiting) {
        vesk_grc grc = wait_until(s, &s->follow_due);
        if (grc == vesk_grc_from_errno(EINTR))
            return 0;
        if (grc != 0)
            return vesk_errs_fail(errs, grc, "Failed sleeping");
        s->follow_waiting = false;
    }
    vesk_grc grc = s->source->read(&s->pkt);
    if (grc == vesk_grc_from_errno(EINTR)) {
        vesk_pkt_cleanup(&s->pkt);
        return 0;
    }
    if (grc != 0) {
        vesk_pkt_cleanup(&s->pkt);
        vesk_errs_pushc(errs, grc);
        vesk_cstr detail(s->reader->err_fmt());
        if (detail)
            vesk_errs_pushs(errs, detail.get());
        // Taken after the failure: the place of the message that failed.
        size_t loc = s->source->loc_get();
        vesk_cstr where(s->source->loc_fmt(loc));
        vesk_errs_pushf(errs, "Failed reading the source at %s",
                        where ? where.get() : "unknown location");
        return grc;
    }
    if (vesk_pkt_is_void(&s->pkt)) {
        s->ctl.goto_active = false;
        if (s->follow) {
            struct timespec now;
            grc = vesk_play_now_get(errs, &now);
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
vesk_grc wait_for_packet(vesk_errs **errs, vesk_play_session *s, next *pnext)
{
    vesk_play_ctl *ctl = &s->ctl;
    struct timespec now;
    vesk_grc grc = vesk_play_now_get(errs, &now);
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
        grc = vesk_play_now_get(errs, &now);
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
        return vesk_errs_fail(errs, grc, "Failed sleeping");
    s->local_last_ts = due;
    return 0;
}

// Step 6: writes what is left of the packet once standard output can take
// it; keyboard input is handled first.
vesk_grc write_packet(vesk_errs **errs, vesk_play_session *s, bool *pquit)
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
        return vesk_errs_fail(errs, vesk_grc_errno(), "Failed waiting for terminal I/O");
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
    sigset_t blocked = vesk_play_loop_signals();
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
        return vesk_errs_fail(errs, vesk_grc_errno(), "Failed writing output");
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
vesk_grc suspend(vesk_errs **errs, vesk_play_session *s)
{
    vesk_grc grc = s->term.lend(errs);
    if (grc == 0)
        grc = s->input.lend(errs);
    if (grc != 0)
        return grc;
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    s->signals.lend_stop();
    raise(SIGTSTP);
    // Blocked until here: the stop comes now, and the call returns once the
    // process has been continued.
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    sigprocmask(SIG_BLOCK, &tstp, nullptr);
    if ((grc = s->signals.retake_stop(errs)) != 0)
        return grc;
    if ((grc = s->input.retake(errs)) != 0 || (grc = s->term.retake(errs)) != 0)
        return grc;
    // The time stopped is not played.
    return vesk_play_now_get(errs, &s->local_last_ts);
}

// The playback loop proper, with the loop signals blocked.
vesk_grc run_loop(vesk_errs **errs, vesk_play_session *s)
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
                return vesk_errs_fail(errs, grc, "Failed sleeping");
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

}  // namespace

vesk_grc vesk_play_session_run(vesk_errs **errs, vesk_play_session *s, int *pexit_signum)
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
