// vesk-play: plays back a terminal I/O recording made by vesk-rec.
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <json-c/json.h>
#include <unistd.h>

#include "lib/errs.h"
#include "lib/misc.h"
#include "lib/rc.h"
#include "play/play.h"
#include "play/play_conf.h"

namespace {

// Opens /dev/null into every standard descriptor that was closed at start,
// so that the log file never takes number 0 (and is then read as the
// keyboard) or 1 or 2. Returns 0, or the errno-range code with "Failed
// opening /dev/null" pushed.
vesk_grc fill_std_fds(vesk_errs **errs)
{
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0) {
            vesk_grc grc = vesk_grc_errno();
            vesk_errs_pushc(errs, grc);
            vesk_errs_pushs(errs, "Failed opening /dev/null");
            return grc;
        }
        if (fd > STDERR_FILENO) {
            close(fd);
            return 0;
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    vesk_errs *errs = nullptr;
    char *help = nullptr;
    json_object *conf = nullptr;
    int exit_signum = 0;

    vesk_grc grc = fill_std_fds(&errs);
    if (grc == 0 && setlocale(LC_ALL, "") == nullptr) {
        grc = vesk_grc_from_errno(errno != 0 ? errno : EINVAL);
        vesk_errs_pushc(&errs, grc);
        vesk_errs_pushs(&errs, "Failed setting locale from environment variables");
    }
    if (grc == 0)
        grc = vesk_play_conf_load(&errs, &help, &conf, argc, argv);
    if (grc == 0)
        grc = vesk_check_locale_charset(&errs);
    if (grc == 0)
        grc = vesk_play(&errs, help, conf, &exit_signum);

    vesk_errs_print(stderr, errs);
    fflush(stderr);
    json_object_put(conf);
    free(help);
    vesk_errs_destroy(&errs);

    if (grc == 0 && exit_signum != 0) {
        // The handler is back at the default action: the process ends by
        // the signal that ended playback.
        raise(exit_signum);
        return 128 + exit_signum;
    }
    return grc == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
