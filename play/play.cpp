// The playback session of vesk-play: the readers and the source built from
// the configuration, set-up, and the clean-up that restores the terminal.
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
#include "lib/misc.h"
#include "lib/rc.h"
#include "lib/time_value.h"
#include "play/curl_misc.h"
#include "play/es_json_reader.h"
#include "play/json_source.h"
#include "play/playback.h"

namespace {

// Read buffer of the file reader and data buffer of the message source.
constexpr size_t FILE_READER_BUF_SIZE = 65536;
constexpr size_t SOURCE_IO_SIZE = 4096;
constexpr size_t ES_PAGE_SIZE = 10;
// Reset character attributes, show the cursor, end the line.
constexpr char FINAL_RESET[] = "\x1b[0m\x1b[?25h\n";

vesk_grc push_failure(vesk_errs **errs, const char *msg)
{
    vesk_errs_pushs(errs, msg);
    return VESK_RC_FAILURE;
}

// The reader's warnings go to standard error at once, as whole lines also
// on a terminal in raw mode.
void warn(void *ctx, const char *text)
{
    const vesk_play_session *s = static_cast<const vesk_play_session *>(ctx);
    bool raw = s->term.is_set() && isatty(STDERR_FILENO);
    fprintf(stderr, "%s%s", text, raw ? "\r\n" : "\n");
    fflush(stderr);
}
}  // namespace

vesk_grc vesk_play_create_file_json_reader(vesk_errs **errs, vesk_json_reader_ptr *preader,
                                           const vesk_play_settings &settings,
                                           const vesk_play_reading *how)
{
    if (!settings.file)
        return push_failure(errs, "File reader parameters are not specified");
    const char *path_str = settings.file->path;
    if (path_str == nullptr)
        return push_failure(errs, "Log file path is not specified");
    const char *match = settings.file->match;
    vesk_fd fd(open(path_str, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return vesk_errs_fail(errs, vesk_grc_errno(), "Failed opening log file \"%s\"", path_str);
    vesk_fd_json_reader_params params = {};
    params.size = FILE_READER_BUF_SIZE;
    params.match = match;
    params.follow = settings.follow;
    params.path = path_str;
    // In a shared log a line that does not decode may be another
    // recording's; the ID check still finds a loss in the chosen one.
    params.skip_bad = match != nullptr;
    params.warn = how != nullptr ? how->warn : nullptr;
    params.warn_ctx = how != nullptr ? how->warn_ctx : nullptr;
    params.wait_mask = how != nullptr ? how->wait_mask : nullptr;
    vesk_grc grc = vesk_fd_json_reader_open(preader, &fd, &params);
    if (grc != 0)
        vesk_errs_fail(errs, grc, "Failed creating file reader");
    return grc;
}

vesk_grc vesk_play_create_es_json_reader(vesk_errs **errs, vesk_json_reader_ptr *preader,
                                         const vesk_play_settings &settings,
                                         const vesk_play_reading *how)
{
    if (!settings.es)
        return push_failure(errs, "Elasticsearch reader parameters are not specified");
    const vesk_play_es_settings &es = *settings.es;
    vesk_grc grc = vesk_play_es_settings_check(errs, es);
    if (grc != 0)
        return grc;
    vesk_es_json_reader_params params = {};
    params.base_url = es.baseurl;
    params.query = es.query;
    params.size = size_t(es.size.value_or(ES_PAGE_SIZE));
    params.verbose = es.verbose;
    params.paging = es.paging_after ? vesk_es_paging::after : vesk_es_paging::from;
    params.cacert = es.cacert;
    params.connect_timeout = long(es.connect_timeout.value_or(0));
    params.low_speed_time = long(es.low_speed_time.value_or(0));
    params.wait_mask = how != nullptr ? how->wait_mask : nullptr;
    grc = vesk_es_json_reader_open(preader, &params);
    if (grc != 0)
        vesk_errs_fail(errs, grc, "Failed creating the Elasticsearch reader");
    return grc;
}

vesk_grc vesk_play_create_json_reader(vesk_errs **errs, vesk_json_reader_ptr *preader,
                                      const vesk_play_settings &settings,
                                      const vesk_play_reading *how)
{
    if (!settings.reader)
        return push_failure(errs, "Reader type is not specified");
    if (*settings.reader == vesk_play_reader_kind::es)
        return vesk_play_create_es_json_reader(errs, preader, settings, how);
    return vesk_play_create_file_json_reader(errs, preader, settings, how);
}

vesk_grc vesk_play_create_log_source(vesk_errs **errs, vesk_source_ptr *psource,
                                     const vesk_play_settings &settings,
                                     const vesk_play_reading *how, vesk_json_reader **pview)
{
    vesk_json_reader_ptr reader;
    vesk_grc grc = vesk_play_create_json_reader(errs, &reader, settings, how);
    if (grc != 0)
        return grc;
    vesk_json_reader *view = reader.get();
    vesk_json_source_params params = {
        .reader = std::move(reader),
        .hostname = nullptr,
        .rec_filter = false,
        .rec = nullptr,
        .username = nullptr,
        .terminal = nullptr,
        .session_id = 0,
        .lax = settings.lax,
        .io_size = SOURCE_IO_SIZE,
    };
    grc = vesk_json_source_create(psource, &params);
    if (grc != 0)
        vesk_errs_fail(errs, grc, "Failed creating the source");
    else if (pview != nullptr)
        *pview = view;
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
        sigset_t blocked = vesk_play_loop_signals();
        sigprocmask(SIG_BLOCK, &blocked, &old_);
        *wait_mask = old_;
        for (int signum : vesk_exit_signals)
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

vesk_grc init_settings(vesk_errs **errs, vesk_play_session *s, const vesk_play_settings &settings)
{
    if (settings.speed)
        s->ctl.speed = vesk_play_speed_value(*settings.speed);
    s->follow = settings.follow;
    s->ctl.paused = settings.paused;
    if (const char *text = settings.go_to) {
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
    s->ctl.persist = settings.persist;
    return 0;
}

// Applies the settings and sets everything up: reader and source, signal
// handlers, asynchronous non-blocking stdin, raw terminal.
vesk_grc init(vesk_errs **errs, vesk_play_session *s, loop_mask *mask,
              const vesk_play_settings &settings)
{
    vesk_grc grc = init_settings(errs, s, settings);
    if (grc != 0)
        return grc;
    grc = s->curl.init(CURL_GLOBAL_NOTHING);
    if (grc != 0)
        return vesk_errs_fail(errs, grc, "Failed initializing libcurl");
    mask->block(&s->wait_mask);
    vesk_play_reading how = {&s->wait_mask, warn, s};
    grc = vesk_play_create_log_source(errs, &s->source, settings, &how, &s->reader);
    if (grc != 0) {
        vesk_errs_pushs(errs, "Failed creating log source");
        return grc;
    }
    // The flags are cleared before the handlers go in, so that a signal
    // that comes during the rest of set-up is not forgotten.
    vesk_play_exit_signum = 0;
    vesk_play_io_caught = 0;
    vesk_play_stop_caught = 0;
    if ((grc = s->signals.install(errs)) != 0 || (grc = s->input.take(errs)) != 0 ||
        (grc = s->term.take(errs, s->ctl.persist)) != 0)
        return grc;
    s->ctl.pkt_last_ts = vesk_timespec_zero;
    return vesk_play_now_get(errs, &s->local_last_ts);
}

// Undoes init, every step attempted; returns the last failure code.
vesk_grc finish(vesk_errs **errs, vesk_play_session *s, loop_mask *mask)
{
    mask->restore();
    vesk_grc result = 0;
    s->source.reset();
    s->reader = nullptr;
    vesk_grc grc = s->input.restore(errs);
    if (grc != 0)
        result = grc;
    s->signals.restore();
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
    json_object *args = nullptr;
    if (json_object_object_get_ex(conf, "args", &args) && json_object_array_length(args) > 0) {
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
    vesk_play_settings settings;
    vesk_play_settings_fill(&settings, conf);
    vesk_play_session s;
    loop_mask mask;
    grc = init(errs, &s, &mask, settings);
    if (grc == 0)
        grc = vesk_play_session_run(errs, &s, psignum);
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
            grc = vesk_errs_fail(errs, write_grc, "Failed writing newline to TTY");
    }
    if (grc == 0)
        *pexit_signum = signum;
    return grc;
}
