// The playback session of vesk-play: set-up, the playback loop with its
// keyboard commands, and the clean-up that restores the terminal.
#include "play/play.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include "lib/conf.h"
#include "lib/curl_misc.h"
#include "lib/misc.h"
#include "lib/rc.h"
#include "lib/time_value.h"
#include "play/es_json_reader.h"
#include "play/fd_json_reader.h"
#include "play/json_source.h"

struct timespec vesk_play_speed = {1, 0};
bool vesk_play_follow = false;
bool vesk_play_paused = false;
bool vesk_play_persist = false;
bool vesk_play_goto_active = false;
struct timespec vesk_play_goto_ts = {0, 0};
bool vesk_play_skip = false;
bool vesk_play_got_ts = false;
vesk_timestr_parser vesk_play_timestr_parser = {};
struct timespec vesk_play_local_last_ts = {0, 0};
struct timespec vesk_play_pkt_last_ts = {0, 0};
vesk_source *vesk_play_source = nullptr;
vesk_json_reader *vesk_play_reader = nullptr;
bool vesk_play_curl_initialized = false;
int vesk_play_stdin_flags = -1;
bool vesk_play_stdin_ended = false;
bool vesk_play_term_attrs_set = false;
struct termios vesk_play_orig_termios = {};
volatile sig_atomic_t vesk_play_exit_signum = 0;
volatile sig_atomic_t vesk_play_io_caught = 0;

volatile sig_atomic_t vesk_play_stop_caught = 0;

const int vesk_play_exit_sig_list[VESK_PLAY_EXIT_SIG_NUM] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

namespace {

// Read buffer of the file reader and data buffer of the message source.
constexpr size_t FILE_READER_BUF_SIZE = 65536;
constexpr size_t SOURCE_IO_SIZE = 4096;
constexpr size_t ES_PAGE_SIZE = 10;
// How long follow mode waits at the end of the log before looking again.
constexpr struct timespec FOLLOW_WAIT = {1, 0};
// Reset character attributes, show the cursor, end the line.
constexpr char FINAL_RESET[] = "\x1b[0m\x1b[?25h\n";

// Bytes of the keyboard commands.
constexpr unsigned char KEY_ESC = 27;
constexpr unsigned char KEY_BEL = 7;
constexpr unsigned char KEY_DEL = 127;

// The escape-sequence filter, so that the bytes of cursor keys, function
// keys, terminal replies and mouse reports are not taken for commands. It
// lives across calls: a sequence may arrive in pieces.
enum class esc_state { ground, escape, params, str_bel, str_esc, mouse };
esc_state esc = esc_state::ground;
int mouse_left = 0;  // bytes of a mouse report still to consume

// True when the byte is a command byte; otherwise the filter consumed it.
bool esc_filter(unsigned char b)
{
    switch (esc) {
    case esc_state::ground:
        if (b == KEY_ESC) {
            esc = esc_state::escape;
            return false;
        }
        return true;
    case esc_state::escape:
        if (b == KEY_ESC)
            return false;
        esc = esc_state::ground;
        if (b == '[' || b == 'O')
            esc = esc_state::params;
        else if (b == ']')
            esc = esc_state::str_bel;
        else if (b == 'P')
            esc = esc_state::str_esc;
        else if (b < '0' || b > '~')
            return true;
        return false;
    case esc_state::params:
        if (b <= 63 || b == KEY_DEL)
            return false;
        if (b == 'M') {
            esc = esc_state::mouse;
            mouse_left = 3;
            return false;
        }
        esc = esc_state::ground;
        return b >= 128;
    case esc_state::str_bel:
        if (b == KEY_BEL)
            esc = esc_state::ground;
        else if (b == KEY_ESC)
            esc = esc_state::escape;
        return false;
    case esc_state::str_esc:
        if (b == KEY_ESC)
            esc = esc_state::escape;
        return false;
    case esc_state::mouse:
        if (--mouse_left == 0)
            esc = esc_state::ground;
        return false;
    }
    return false;
}

// The signals the loop waits for. While the loop runs they are blocked
// except inside its waits (ppoll), so a signal that arrives between the
// look at the flags and the wait still ends the wait at once.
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

sigset_t wait_mask;  // the mask in force during the loop's waits

// SIGPIPE, when it had its default action, is ignored during playback so
// that a reader of standard output that goes away (vesk-play | head) ends
// playback through the clean-up, which puts standard input's flags back,
// instead of killing the player on the spot. Playback then ends as if by
// SIGPIPE, and the process dies by it after the clean-up.
bool sigpipe_ignored = false;

// SIGTSTP had its default action at set-up and is handled: see suspend.
bool sigtstp_handled = false;
// The SIGTSTP action: no automatic restart, like the others.
const struct sigaction stop_action = [] {
    struct sigaction action = {};
    action.sa_handler = vesk_play_stop_sighandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return action;
}();

// Warnings of the reader during playback go to standard error at once, as
// whole lines also on a terminal in raw mode.
void warn(void *, const char *text)
{
    bool raw = vesk_play_term_attrs_set && isatty(STDERR_FILENO);
    fprintf(stderr, "%s%s", text, raw ? "\r\n" : "\n");
    fflush(stderr);
}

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

vesk_grc now_get(vesk_errs **errs, struct timespec *now)
{
    if (clock_gettime(CLOCK_MONOTONIC, now) == 0)
        return 0;
    return push_errno_failure(errs, "Failed retrieving current time");
}

// Waits until the monotonic clock reaches *due (forever with null), or a
// signal arrives (the errno-range EINTR code). Pushes nothing.
vesk_grc wait_until(const struct timespec *due)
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
    if (ppoll(nullptr, 0, due != nullptr ? &rel : nullptr, &wait_mask) < 0)
        return vesk_grc_errno();
    return 0;
}

vesk_grc push_sleep_failure(vesk_errs **errs, vesk_grc grc)
{
    return push_code(errs, grc, "Failed sleeping");
}

// A double as a normal time value, clamped to the representable range.
struct timespec timespec_from_double(double num)
{
    struct timespec ts;
    vesk_timespec_from_fp(vesk_timespec_fp_cap(num), &ts);
    vesk_timespec_add(&ts, &vesk_timespec_zero, &ts);
    return ts;
}

// The speed keys: multiply by factor unless the result leaves the limits.
void speed_scale(double factor)
{
    double speed = vesk_timespec_to_fp(&vesk_play_speed) * factor;
    if (speed >= VESK_PLAY_SPEED_MIN && speed <= VESK_PLAY_SPEED_MAX)
        vesk_play_speed = timespec_from_double(speed);
}

// One command byte (after the escape filter).
vesk_grc command(vesk_errs **errs, unsigned char b, bool *pquit)
{
    if ((b >= '0' && b <= '9') || b == ':') {
        if (!vesk_play_got_ts)
            vesk_timestr_parser_reset(&vesk_play_timestr_parser);
        vesk_play_got_ts = vesk_timestr_parser_feed(&vesk_play_timestr_parser, char(b));
        return 0;
    }
    bool got_ts = vesk_play_got_ts;
    vesk_play_got_ts = false;
    switch (b) {
    case ' ':
    case 'p':
        if (vesk_play_paused) {
            vesk_grc grc = now_get(errs, &vesk_play_local_last_ts);
            if (grc != 0)
                return grc;
        }
        vesk_play_paused = !vesk_play_paused;
        break;
    case '.':
        vesk_play_skip = true;
        break;
    case 'q':
        if (!vesk_play_persist)
            *pquit = true;
        break;
    case '{':
        speed_scale(1 / VESK_PLAY_SPEED_STEP);
        break;
    case '}':
        speed_scale(VESK_PLAY_SPEED_STEP);
        break;
    case KEY_DEL:
        vesk_play_speed = {1, 0};
        break;
    case 'G': {
        if (!got_ts) {
            vesk_play_goto_active = true;
            vesk_play_goto_ts = vesk_timespec_max;
            break;
        }
        struct timespec ts;
        if (vesk_timestr_parser_yield(&vesk_play_timestr_parser, &ts) &&
            vesk_timespec_cmp(&ts, &vesk_play_pkt_last_ts) > 0) {
            vesk_play_goto_active = true;
            vesk_play_goto_ts = ts;
        } else {
            vesk_play_goto_active = false;
        }
        break;
    }
    default:
        break;
    }
    return 0;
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

vesk_grc push_failure(vesk_errs **errs, const char *msg)
{
    vesk_errs_pushs(errs, msg);
    return VESK_RC_FAILURE;
}

// Parts of the run loop -----------------------------------------------------

// The run loop's own state.
struct run_state {
    vesk_pkt pkt;                // the packet being played; void when none
    vesk_pkt_pos pos;            // how much of it has been written
    bool follow_waiting;         // a follow wait is pending
    struct timespec follow_due;  // when it ends, on the monotonic clock
    sig_atomic_t io_seen;        // vesk_play_io_caught when input was last read
};

// What a step of the loop asks for next.
enum class next { go_on, restart, stop };

// Step 3: gets the next output packet into st->pkt, or asks to restart or
// stop the loop.
vesk_grc get_packet(vesk_errs **errs, run_state *st, next *pnext)
{
    *pnext = next::restart;
    if (st->follow_waiting) {
        vesk_grc grc = wait_until(&st->follow_due);
        if (grc == vesk_grc_from_errno(EINTR))
            return 0;
        if (grc != 0)
            return push_sleep_failure(errs, grc);
        st->follow_waiting = false;
    }
    vesk_grc grc = vesk_source_read(vesk_play_source, &st->pkt);
    if (grc == vesk_grc_from_errno(EINTR)) {
        vesk_pkt_cleanup(&st->pkt);
        return 0;
    }
    if (grc != 0) {
        vesk_pkt_cleanup(&st->pkt);
        vesk_errs_pushc(errs, grc);
        vesk_cstr detail(vesk_json_reader_err_fmt(vesk_play_reader));
        if (detail)
            vesk_errs_pushs(errs, detail.get());
        // Taken after the failure: the place of the message that failed.
        size_t loc = vesk_source_loc_get(vesk_play_source);
        vesk_cstr where(vesk_source_loc_fmt(vesk_play_source, loc));
        vesk_errs_pushf(errs, "Failed reading the source at %s",
                        where ? where.get() : "unknown location");
        return grc;
    }
    if (vesk_pkt_is_void(&st->pkt)) {
        vesk_play_goto_active = false;
        if (vesk_play_follow) {
            struct timespec now;
            grc = now_get(errs, &now);
            if (grc != 0)
                return grc;
            vesk_timespec_cap_add(&now, &FOLLOW_WAIT, &st->follow_due);
            st->follow_waiting = true;
        } else if (!vesk_play_paused) {
            *pnext = next::stop;
        }
        return 0;
    }
    if (st->pkt.type != VESK_PKT_IO || !st->pkt.data.io.output) {
        vesk_pkt_cleanup(&st->pkt);
        return 0;
    }
    st->pos = VESK_PKT_POS_VOID;
    *pnext = next::go_on;
    return 0;
}

// Step 5: waits until the packet is due (or not at all while skipping or
// fast-forwarding).
vesk_grc wait_for_packet(vesk_errs **errs, run_state *st, next *pnext)
{
    struct timespec now;
    vesk_grc grc = now_get(errs, &now);
    if (grc != 0)
        return grc;
    *pnext = next::go_on;
    if (vesk_play_skip) {
        vesk_play_local_last_ts = now;
        vesk_play_skip = false;
        return 0;
    }
    if (vesk_play_goto_active) {
        vesk_play_local_last_ts = now;
        if (vesk_timespec_cmp(&st->pkt.timestamp, &vesk_play_goto_ts) >= 0) {
            // The target is reached: the packet then plays with normal
            // timing, counted from the target.
            vesk_play_goto_active = false;
            vesk_play_pkt_last_ts = vesk_play_goto_ts;
            *pnext = next::restart;
        }
        return 0;
    }
    struct timespec delta, delay, due;
    vesk_timespec_cap_sub(&st->pkt.timestamp, &vesk_play_pkt_last_ts, &delta);
    vesk_timespec_fp_div(&delta, &vesk_play_speed, &delay);
    vesk_timespec_cap_add(&vesk_play_local_last_ts, &delay, &due);
    if (vesk_timespec_cmp(&due, &now) <= 0) {
        // Late: lateness is never caught up by hurrying later packets.
        vesk_play_local_last_ts = now;
        return 0;
    }
    grc = wait_until(&due);
    if (grc == vesk_grc_from_errno(EINTR)) {
        // Keep the part of the delay already waited, at the speed that was
        // in force; the rest is computed again after the keyboard.
        vesk_play_local_last_ts = now;
        grc = now_get(errs, &now);
        if (grc != 0)
            return grc;
        struct timespec waited, played;
        vesk_timespec_cap_sub(&now, &vesk_play_local_last_ts, &waited);
        vesk_timespec_fp_mul(&waited, &vesk_play_speed, &played);
        vesk_timespec_cap_add(&vesk_play_pkt_last_ts, &played, &vesk_play_pkt_last_ts);
        vesk_play_local_last_ts = now;
        *pnext = next::restart;
        return 0;
    }
    if (grc != 0)
        return push_sleep_failure(errs, grc);
    vesk_play_local_last_ts = due;
    return 0;
}

// Step 6: writes what is left of the packet once standard output can take
// it; keyboard input is handled first.
vesk_grc write_packet(vesk_errs **errs, run_state *st, bool *pquit)
{
    struct pollfd fds[2] = {
        {.fd = vesk_play_stdin_ended ? -1 : STDIN_FILENO, .events = POLLIN, .revents = 0},
        {.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0},
    };
    int n;
    do {
        n = ppoll(fds, 2, nullptr, &wait_mask);
    } while (n == 0);
    if (n < 0) {
        if (errno == EINTR)
            return 0;
        return push_errno_failure(errs, "Failed waiting for terminal I/O");
    }
    if (fds[0].revents != 0) {
        // Input that no signal announced (end of file, a file or pipe
        // filled before start) would keep the poll busy: read it here.
        return vesk_play_run_read_input(errs, pquit);
    }
    const vesk_pkt_io &io = st->pkt.data.io;
    size_t val = st->pos.type == VESK_PKT_VOID ? 0 : st->pos.val;
    // Signals may interrupt a write to a terminal or pipe that stopped
    // taking data.
    sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
    ssize_t written = write(STDOUT_FILENO, io.buf + val, io.len - val);
    int saved = errno;
    sigset_t blocked = loop_signals();
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    if (written < 0) {
        errno = saved;
        // Standard output may share stdin's non-blocking file description.
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        if (errno == EPIPE && sigpipe_ignored) {
            if (vesk_play_exit_signum == 0)
                vesk_play_exit_signum = SIGPIPE;
            return 0;
        }
        return push_errno_failure(errs, "Failed writing output");
    }
    vesk_play_pkt_last_ts = st->pkt.timestamp;
    vesk_pkt_pos_move(&st->pos, &st->pkt, written);
    if (vesk_pkt_pos_is_past(&st->pos, &st->pkt)) {
        st->pos = VESK_PKT_POS_VOID;
        vesk_pkt_cleanup(&st->pkt);
    }
    return 0;
}

vesk_grc suspend(vesk_errs **errs);

// The playback loop proper, with the loop signals blocked.
vesk_grc run_loop(vesk_errs **errs, run_state *st)
{
    while (vesk_play_exit_signum == 0) {
        bool quit = false;
        vesk_grc grc;
        next step;
        if (vesk_play_stop_caught) {
            vesk_play_stop_caught = 0;
            grc = suspend(errs);
            if (grc != 0)
                return grc;
            continue;
        }
        if (vesk_play_io_caught != st->io_seen) {
            st->io_seen = vesk_play_io_caught;
            grc = vesk_play_run_read_input(errs, &quit);
            if (grc != 0)
                return grc;
            if (quit)
                return 0;
        }
        if (vesk_play_paused && !vesk_play_goto_active && !vesk_play_skip) {
            grc = wait_until(nullptr);
            if (grc != 0 && grc != vesk_grc_from_errno(EINTR))
                return push_sleep_failure(errs, grc);
            continue;
        }
        if (vesk_pkt_is_void(&st->pkt)) {
            grc = get_packet(errs, st, &step);
            if (grc != 0)
                return grc;
            if (step == next::stop)
                return 0;
            if (step == next::restart)
                continue;
        }
        grc = wait_for_packet(errs, st, &step);
        if (grc != 0)
            return grc;
        if (step == next::restart)
            continue;
        grc = write_packet(errs, st, &quit);
        if (grc != 0)
            return grc;
        if (quit)
            return 0;
    }
    return 0;
}

}  // namespace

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

vesk_grc vesk_play_run_read_input(vesk_errs **errs, bool *pquit)
{
    while (!*pquit) {
        unsigned char b;
        ssize_t n = read(STDIN_FILENO, &b, 1);
        if (n == 0) {
            vesk_play_stdin_ended = true;
            return 0;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            return push_errno_failure(errs, "Failed reading stdin");
        }
        if (esc_filter(b)) {
            vesk_grc grc = command(errs, b, pquit);
            if (grc != 0)
                return grc;
        }
    }
    return 0;
}

vesk_grc vesk_play_run(vesk_errs **errs, int *pexit_signum)
{
    run_state st = {};
    vesk_pkt_init(&st.pkt);
    st.pos = VESK_PKT_POS_VOID;
    // vesk_play_io_caught counts from the set-up, so that input that came
    // during it is read at once.
    st.io_seen = 0;

    sigset_t blocked = loop_signals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &blocked, &old);
    wait_mask = old;
    for (int signum : vesk_play_exit_sig_list)
        sigdelset(&wait_mask, signum);
    sigdelset(&wait_mask, SIGIO);

    vesk_grc grc = run_loop(errs, &st);
    vesk_pkt_cleanup(&st.pkt);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (grc == 0)
        *pexit_signum = vesk_play_exit_signum;
    return grc;
}

vesk_grc vesk_play_create_file_json_reader(vesk_errs **errs, vesk_json_reader **preader,
                                           json_object *conf)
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
    params.warn = warn;
    params.wait_mask = &wait_mask;
    vesk_grc grc = vesk_fd_json_reader_open(preader, &params);
    if (grc != 0) {
        close(fd);
        push_code(errs, grc, "Failed creating file reader");
    }
    return grc;
}

vesk_grc vesk_play_create_es_json_reader(vesk_errs **errs, vesk_json_reader **preader,
                                         json_object *conf)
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
    params.wait_mask = &wait_mask;
    vesk_grc grc = vesk_es_json_reader_open(preader, &params);
    if (grc != 0)
        push_code(errs, grc, "Failed creating the Elasticsearch reader");
    return grc;
}

vesk_grc vesk_play_create_json_reader(vesk_errs **errs, vesk_json_reader **preader,
                                      json_object *conf)
{
    json_object *reader = member(conf, "reader");
    if (reader == nullptr)
        return push_failure(errs, "Reader type is not specified");
    const char *name = json_object_get_string(reader);
    if (strcmp(name, "es") == 0)
        return vesk_play_create_es_json_reader(errs, preader, conf);
    if (strcmp(name, "file") == 0)
        return vesk_play_create_file_json_reader(errs, preader, conf);
    vesk_errs_pushf(errs, "Unknown reader type: %s", name);
    return VESK_RC_FAILURE;
}

vesk_grc vesk_play_create_log_source(vesk_errs **errs, vesk_source **psource,
                                     json_object *conf, vesk_json_reader **pview)
{
    vesk_json_reader *reader = nullptr;
    vesk_grc grc = vesk_play_create_json_reader(errs, &reader, conf);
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

vesk_grc init_settings(vesk_errs **errs, json_object *conf)
{
    json_object *speed = member(conf, "speed");
    if (speed != nullptr)
        vesk_play_speed = timespec_from_double(json_object_get_double(speed));
    vesk_play_follow = member_bool(conf, "follow");
    vesk_play_paused = member_bool(conf, "paused");
    json_object *go = member(conf, "goto");
    if (go != nullptr) {
        const char *text = json_object_get_string(go);
        if (strcasecmp(text, "start") == 0) {
            vesk_play_goto_ts = vesk_timespec_zero;
        } else if (strcasecmp(text, "end") == 0) {
            vesk_play_goto_ts = vesk_timespec_max;
        } else if (!vesk_timestr_to_timespec(text, &vesk_play_goto_ts)) {
            vesk_errs_pushf(errs, "Failed parsing timestamp to go to: %s", text);
            return VESK_RC_FAILURE;
        }
        vesk_play_goto_active = true;
    }
    vesk_play_persist = member_bool(conf, "persist");
    return 0;
}

vesk_grc init_signals(vesk_errs **errs)
{
    struct sigaction action = {};
    action.sa_handler = vesk_play_exit_sighandler;
    sigemptyset(&action.sa_mask);
    for (int signum : vesk_play_exit_sig_list)
        sigaddset(&action.sa_mask, signum);
    // No SA_RESTART: blocking calls fail with EINTR and the loop looks at
    // the flags at once.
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
    struct sigaction pipe_old;
    if (sigaction(SIGPIPE, nullptr, &pipe_old) == 0 && pipe_old.sa_handler == SIG_DFL &&
        signal(SIGPIPE, SIG_IGN) != SIG_ERR)
        sigpipe_ignored = true;
    // Under job control ^Z stops the player with the terminal put back.
    struct sigaction tstp_old;
    if (sigaction(SIGTSTP, nullptr, &tstp_old) == 0 && tstp_old.sa_handler == SIG_DFL) {
        if (sigaction(SIGTSTP, &stop_action, nullptr) != 0)
            return push_errno_failure(errs, "Failed to set SIGTSTP action");
        sigtstp_handled = true;
    }
    return 0;
}

vesk_grc init_stdin(vesk_errs **errs)
{
    if (fcntl(STDIN_FILENO, F_SETOWN, getpid()) < 0)
        return push_errno_failure(errs, "Failed taking over stdin signals");
    vesk_play_stdin_flags = fcntl(STDIN_FILENO, F_GETFL);
    if (vesk_play_stdin_flags < 0)
        return push_errno_failure(errs, "Failed getting stdin flags");
    if (fcntl(STDIN_FILENO, F_SETFL, vesk_play_stdin_flags | O_NONBLOCK | O_ASYNC) < 0) {
        vesk_play_stdin_flags = -1;
        return push_errno_failure(errs, "Failed setting stdin flags");
    }
    return 0;
}

// The raw mode of playback made from the terminal's attributes.
struct termios raw_attrs(struct termios attrs)
{
    attrs.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                               ICRNL | IXON);
    attrs.c_oflag &= ~tcflag_t(OPOST);
    attrs.c_lflag &= ~tcflag_t(ICANON | ECHO | IEXTEN);
    if (vesk_play_persist)
        attrs.c_lflag &= ~tcflag_t(ISIG);
    attrs.c_cc[VMIN] = 1;
    attrs.c_cc[VTIME] = 0;
    return attrs;
}

vesk_grc init_terminal(vesk_errs **errs)
{
    struct termios attrs;
    if (tcgetattr(STDOUT_FILENO, &attrs) != 0)
        return 0;  // standard output is no terminal: left alone
    vesk_play_orig_termios = attrs;
    attrs = raw_attrs(attrs);
    if (tcsetattr(STDOUT_FILENO, TCSAFLUSH, &attrs) != 0)
        return push_errno_failure(errs, "Failed setting TTY attributes");
    vesk_play_term_attrs_set = true;
    return 0;
}

// SIGTSTP: the terminal and standard input (shared with the shell) are put
// back as they were, the player stops by SIGTSTP's default action, and when
// it is continued it takes them again (with the attributes the terminal has
// by then, in case they were changed meanwhile) and plays on from there.
vesk_grc suspend(vesk_errs **errs)
{
    if (vesk_play_term_attrs_set &&
        tcsetattr(STDOUT_FILENO, TCSADRAIN, &vesk_play_orig_termios) != 0 && errno != EBADF)
        return push_errno_failure(errs, "Failed restoring TTY attributes");
    if (vesk_play_stdin_flags != -1 && fcntl(STDIN_FILENO, F_SETFL, vesk_play_stdin_flags) < 0)
        return push_errno_failure(errs, "Failed setting stdin flags");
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
    if (vesk_play_stdin_flags != -1 &&
        (fcntl(STDIN_FILENO, F_SETOWN, getpid()) < 0 ||
         fcntl(STDIN_FILENO, F_SETFL, vesk_play_stdin_flags | O_NONBLOCK | O_ASYNC) < 0))
        return push_errno_failure(errs, "Failed setting stdin flags");
    if (vesk_play_term_attrs_set) {
        struct termios attrs;
        if (tcgetattr(STDOUT_FILENO, &attrs) == 0)
            vesk_play_orig_termios = attrs;
        attrs = raw_attrs(vesk_play_orig_termios);
        if (tcsetattr(STDOUT_FILENO, TCSAFLUSH, &attrs) != 0)
            return push_errno_failure(errs, "Failed setting TTY attributes");
    }
    // The time stopped is not played.
    return now_get(errs, &vesk_play_local_last_ts);
}

vesk_grc init_steps(vesk_errs **errs, json_object *conf)
{
    vesk_grc grc = init_settings(errs, conf);
    if (grc != 0)
        return grc;
    CURLcode curl = curl_global_init(CURL_GLOBAL_NOTHING);
    if (curl != CURLE_OK)
        return push_code(errs, vesk_grc_from_curl(curl), "Failed initializing libcurl");
    vesk_play_curl_initialized = true;
    grc = vesk_play_create_log_source(errs, &vesk_play_source, conf, &vesk_play_reader);
    if (grc != 0) {
        vesk_errs_pushs(errs, "Failed creating log source");
        return grc;
    }
    // The flags are cleared before the handlers go in, so that a signal
    // that comes during the rest of set-up is not forgotten.
    vesk_play_exit_signum = 0;
    vesk_play_io_caught = 0;
    vesk_play_stop_caught = 0;
    if ((grc = init_signals(errs)) != 0 || (grc = init_stdin(errs)) != 0 ||
        (grc = init_terminal(errs)) != 0)
        return grc;
    vesk_play_pkt_last_ts = vesk_timespec_zero;
    return now_get(errs, &vesk_play_local_last_ts);
}

}  // namespace

vesk_grc vesk_play_init(vesk_errs **errs, json_object *conf)
{
    vesk_grc grc = init_steps(errs, conf);
    if (grc != 0)
        vesk_play_cleanup(errs);
    return grc;
}

vesk_grc vesk_play_cleanup(vesk_errs **errs)
{
    vesk_grc result = 0;
    vesk_source_destroy(vesk_play_source);
    vesk_play_source = nullptr;
    vesk_play_reader = nullptr;
    if (vesk_play_curl_initialized) {
        curl_global_cleanup();
        vesk_play_curl_initialized = false;
    }
    if (vesk_play_stdin_flags != -1) {
        if (fcntl(STDIN_FILENO, F_SETFL, vesk_play_stdin_flags) < 0)
            result = push_errno_failure(errs, "Failed setting stdin flags");
        vesk_play_stdin_flags = -1;
    }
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
    if (sigpipe_ignored) {
        signal(SIGPIPE, SIG_DFL);
        sigpipe_ignored = false;
    }
    if (sigtstp_handled) {
        signal(SIGTSTP, SIG_DFL);
        sigtstp_handled = false;
    }
    vesk_play_stop_caught = 0;
    if (vesk_play_term_attrs_set) {
        if (tcsetattr(STDOUT_FILENO, TCSAFLUSH, &vesk_play_orig_termios) != 0 && errno != EBADF)
            result = push_errno_failure(errs, "Failed restoring TTY attributes");
        vesk_play_term_attrs_set = false;
    }
    vesk_play_speed = {1, 0};
    vesk_play_follow = false;
    vesk_play_paused = false;
    vesk_play_persist = false;
    vesk_play_goto_active = false;
    vesk_play_skip = false;
    vesk_play_got_ts = false;
    vesk_play_stdin_ended = false;
    esc = esc_state::ground;
    mouse_left = 0;
    return result;
}

namespace {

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
    bool &acted = *pacted;
    vesk_grc grc = vesk_conf_generic_opts(errs, conf, help, stdout, &acted);
    fflush(stdout);
    if (grc != 0 || acted)
        return grc;
    // What is on the stack now are warnings (the locale's, say).
    if (errs != nullptr) {
        vesk_errs_print(stderr, *errs);
        vesk_errs_destroy(errs);
    }
    grc = vesk_play_init(errs, conf);
    if (grc != 0)
        return grc;
    return vesk_play_run(errs, psignum);
}

}  // namespace

vesk_grc vesk_play(vesk_errs **errs, const char *help, json_object *conf, int *pexit_signum)
{
    int signum = 0;
    bool acted = false;
    vesk_grc grc = play_or_act(errs, help, conf, &signum, &acted);
    vesk_grc cleanup_grc = vesk_play_cleanup(errs);
    if (cleanup_grc != 0)
        grc = cleanup_grc;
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
