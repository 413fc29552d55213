// vesk-play: plays back a terminal I/O recording made by vesk-rec.
#include <cstdlib>
#include <json-c/json.h>
#include <sys/wait.h>

#include "lib/entry.h"
#include "lib/errs.h"
#include "lib/misc.h"
#include "play/play.h"
#include "play/play_conf.h"

int main(int argc, char **argv)
{
    vesk_errs *errs = nullptr;
    char *help = nullptr;
    json_object *conf = nullptr;
    int exit_signum = 0;

    // The log file must never take number 0 (and be read as the keyboard),
    // nor 1 or 2.
    vesk_grc grc = vesk_entry_start(&errs, nullptr, true, [&](vesk_errs **e) {
        return vesk_play_conf_load(e, &help, &conf, argc, argv);
    });
    if (grc == 0)
        grc = vesk_play(&errs, help, conf, &exit_signum);

    json_object_put(conf);
    free(help);

    // The handler of the signal that ended playback is back at the default
    // action: the process ends by it, else exits with 128 plus its number.
    int status = grc == 0 && exit_signum != 0 ? W_EXITCODE(128 + exit_signum, 0) : 0;
    return vesk_entry_exit(&errs, grc, status, grc == 0 ? exit_signum : 0);
}
