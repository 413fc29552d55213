// Options and usage text of vesk-rec, over the common command-line parser.
#include "rec-prog/rec_conf_cmd.h"

#include <cstdint>

#include "rec-prog/rec_conf.h"
#include "rec-prog/rec_conf_validate.h"

const vesk_conf_opt vesk_rec_conf_cmd_opts[] = {
    {.long_name = "help", .short_name = 'h', .kind = VESK_CONF_OPT_BOOL, .path = "help"},
    {.long_name = "version", .short_name = 'v', .kind = VESK_CONF_OPT_BOOL, .path = "version"},
    {.long_name = "configuration", .kind = VESK_CONF_OPT_BOOL, .path = "configuration"},
    {.long_name = "latency",
     .kind = VESK_CONF_OPT_INT,
     .path = "latency",
     .min = 1,
     .max = INT64_MAX},
    {.long_name = "payload",
     .kind = VESK_CONF_OPT_INT,
     .path = "payload",
     .min = 32,
     .max = INT64_MAX},
    {.long_name = "writer",
     .short_name = 'w',
     .kind = VESK_CONF_OPT_WORD,
     .path = "writer",
     .words = vesk_rec_conf_writer_words},
    {.long_name = "semaphore", .kind = VESK_CONF_OPT_STRING, .path = "semaphore"},
    {.long_name = "log-input", .kind = VESK_CONF_OPT_BOOL, .path = "log.input"},
    {.long_name = "log-output", .kind = VESK_CONF_OPT_BOOL, .path = "log.output"},
    {.long_name = "log-window", .kind = VESK_CONF_OPT_BOOL, .path = "log.window"},
    {.long_name = "limit-rate",
     .kind = VESK_CONF_OPT_INT,
     .path = "limit.rate",
     .min = 0,
     .max = INT64_MAX},
    {.long_name = "limit-burst",
     .kind = VESK_CONF_OPT_INT,
     .path = "limit.burst",
     .min = 0,
     .max = INT64_MAX},
    {.long_name = "limit-action",
     .kind = VESK_CONF_OPT_WORD,
     .path = "limit.action",
     .words = vesk_rec_conf_limit_action_words},
    {.long_name = "file-path",
     .short_name = 'o',
     .kind = VESK_CONF_OPT_STRING,
     .path = "file.path"},
    {.long_name = "syslog-facility",
     .kind = VESK_CONF_OPT_WORD,
     .path = "syslog.facility",
     .words = vesk_rec_conf_syslog_facility_words},
    {.long_name = "syslog-priority",
     .kind = VESK_CONF_OPT_WORD,
     .path = "syslog.priority",
     .words = vesk_rec_conf_syslog_priority_words},
    {},
};

// Option forms are padded to 31 columns after a four-space indent, so every
// description starts after 35 characters.
const char vesk_rec_conf_cmd_usage[] =
    "Usage: %1$s [OPTION...] [CMD_FILE [CMD_ARG...]]\n"
    "Record terminal I/O of a program or a user shell.\n"
    "\n"
    "General options:\n"
    "    -h, --help                     Output a command-line usage message and exit\n"
    "    -v, --version                  Output version information and exit\n"
    "    --configuration                Output program configuration in JSON and exit\n"
    "    --latency=SECONDS              Cache captured data SECONDS seconds before logging\n"
    "    --payload=BYTES                Limit encoded data to BYTES bytes\n"
    "    -w, --writer=STRING            Use STRING log writer (syslog/file, default file)\n"
    "    --semaphore=FILE               Write \"READY\" to FILE when recording is setup\n"
    "\n"
    "Logged data set options:\n"
    "    --log-input[=BOOL]             Enable/disable logging user input\n"
    "    --log-output[=BOOL]            Enable/disable logging program output\n"
    "    --log-window[=BOOL]            Enable/disable logging terminal window size changes\n"
    "\n"
    "Logging limit options:\n"
    "    --limit-rate=NUMBER            Set logging rate limit to NUMBER of message bytes/sec\n"
    "    --limit-burst=NUMBER           Set logging burst limit to NUMBER of message bytes\n"
    "    --limit-action=STRING          Perform STRING action above limits (pass/delay/drop)\n"
    "\n"
    "File writer options:\n"
    "    -o, --file-path=FILE           Log to FILE file\n"
    "\n"
    "Syslog writer options:\n"
    "    --syslog-facility=STRING       Log with STRING syslog facility\n"
    "    --syslog-priority=STRING       Log with STRING syslog priority\n"
    "\n";

vesk_grc vesk_rec_conf_cmd_load(vesk_errs **errs, char **help_out, json_object **conf_out, int argc,
                                char **argv)
{
    return vesk_conf_cmd_load(errs, &vesk_rec_conf_prog, help_out, conf_out, argc, argv);
}

vesk_grc vesk_rec_conf_cmd_load_args(vesk_errs **errs, json_object *conf, const char *help,
                                     int argc, char **argv)
{
    return vesk_conf_cmd_load_args(errs, &vesk_rec_conf_prog, conf, help, argc, argv);
}
