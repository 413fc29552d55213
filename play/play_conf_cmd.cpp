// vesk-play's options and usage text, parsed by the common option parser.
#include "play/play_conf_cmd.h"

#include "play/play_conf.h"
#include "play/play_conf_validate.h"

namespace {

const char *const reader_words[] = {"file", "es", nullptr};

}  // namespace

const vesk_conf_opt vesk_play_conf_opts[] = {
    {.long_name = "help", .short_name = 'h', .kind = VESK_CONF_OPT_BOOL, .path = "help"},
    {.long_name = "version", .short_name = 'v', .kind = VESK_CONF_OPT_BOOL, .path = "version"},
    {.long_name = "configuration", .kind = VESK_CONF_OPT_BOOL, .path = "configuration"},
    {.long_name = "speed",
     .short_name = 's',
     .kind = VESK_CONF_OPT_DOUBLE,
     .path = "speed",
     .dmin = 0},
    {.long_name = "follow", .short_name = 'f', .kind = VESK_CONF_OPT_BOOL, .path = "follow"},
    {.long_name = "goto", .short_name = 'g', .kind = VESK_CONF_OPT_STRING, .path = "goto"},
    {.long_name = "paused", .short_name = 'p', .kind = VESK_CONF_OPT_BOOL, .path = "paused"},
    {.long_name = "reader",
     .short_name = 'r',
     .kind = VESK_CONF_OPT_WORD,
     .path = "reader",
     .words = reader_words},
    {.long_name = "file-path",
     .short_name = 'i',
     .kind = VESK_CONF_OPT_STRING,
     .path = "file.path"},
    {.long_name = "file-match",
     .short_name = 'm',
     .kind = VESK_CONF_OPT_STRING,
     .path = "file.match"},
    {.long_name = "es-baseurl", .kind = VESK_CONF_OPT_STRING, .path = "es.baseurl"},
    {.long_name = "es-query", .kind = VESK_CONF_OPT_STRING, .path = "es.query"},
    {.long_name = "es-verbose", .kind = VESK_CONF_OPT_BOOL, .path = "es.verbose"},
    {.long_name = "es-paging",
     .kind = VESK_CONF_OPT_WORD,
     .path = "es.paging",
     .words = vesk_play_conf_paging_words},
    {.long_name = "es-size",
     .kind = VESK_CONF_OPT_INT,
     .path = "es.size",
     .min = 1,
     .max = VESK_PLAY_CONF_ES_SIZE_MAX},
    {.long_name = "es-cacert", .kind = VESK_CONF_OPT_STRING, .path = "es.cacert"},
    {.long_name = "es-connect-timeout",
     .kind = VESK_CONF_OPT_INT,
     .path = "es.connect_timeout",
     .min = 1,
     .max = VESK_PLAY_CONF_TIMEOUT_MAX},
    {.long_name = "es-low-speed-time",
     .kind = VESK_CONF_OPT_INT,
     .path = "es.low_speed_time",
     .min = 1,
     .max = VESK_PLAY_CONF_TIMEOUT_MAX},
    {.long_name = "persist", .kind = VESK_CONF_OPT_BOOL, .path = "persist"},
    {.long_name = "lax", .kind = VESK_CONF_OPT_BOOL, .path = "lax"},
    {.long_name = nullptr},
};

const char vesk_play_conf_usage[] =
    "Usage: %1$s [OPTION...]\n"
    "Play back a terminal I/O recording done by vesk-rec.\n"
    "\n"
    "General options:\n"
    "    -h, --help                     Output a command-line usage message and exit\n"
    "    -v, --version                  Output version information and exit\n"
    "    --configuration                Output program configuration in JSON and exit\n"
    "    -s, --speed=NUMBER             Set playback speed multiplier to NUMBER\n"
    "    -f, --follow                   Wait for and play back new messages\n"
    "    -g, --goto=STRING              Fast-forward to STRING time (start/end/HH:MM:SS.sss)\n"
    "    -p, --paused                   Start playback paused\n"
    "    -r, --reader=STRING            Use STRING log reader (file/es, default file)\n"
    "    --persist                      Ignore quit key and signals from keyboard\n"
    "    --lax                          Ignore missing (dropped) log messages\n"
    "\n"
    "File reader options:\n"
    "    -i, --file-path=FILE           Read log from FILE file\n"
    "    -m, --file-match=STRING        Playback explicit recording id specified in STRING\n"
    "\n"
    "Elasticsearch reader options:\n"
    "    --es-baseurl=STRING            Elasticsearch URL without query or fragment parts\n"
    "    --es-query=STRING              Elasticsearch query\n"
    "    --es-verbose                   Enable verbose output on Elasticsearch HTTP client\n"
    "    --es-paging=STRING             Page by from/after (default from)\n"
    "    --es-size=NUMBER               Request NUMBER messages per page (default 10)\n"
    "    --es-cacert=FILE               Verify the server with CA certificates in FILE\n"
    "    --es-connect-timeout=SECONDS   Give up connecting after SECONDS (default 10)\n"
    "    --es-low-speed-time=SECONDS    Give up a request stalled for SECONDS (default 30)\n";

vesk_grc vesk_play_conf_cmd_load(vesk_errs **errs, char **phelp, json_object **pconf, int argc,
                                 char **argv)
{
    return vesk_conf_cmd_load(errs, &vesk_play_conf_prog, phelp, pconf, argc, argv);
}

vesk_grc vesk_play_conf_cmd_load_args(vesk_errs **errs, json_object *conf, const char *help,
                                      int argc, char **argv)
{
    return vesk_conf_cmd_load_args(errs, &vesk_play_conf_prog, conf, help, argc, argv);
}
