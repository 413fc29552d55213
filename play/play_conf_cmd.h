// vesk-play's command line: its options, its usage text and the
// command-line configuration layer.
#pragma once

#include <json-c/json.h>

#include "lib/conf.h"
#include "lib/errs.h"

// The option table, in the order of the usage text.
extern const vesk_conf_opt vesk_play_conf_opts[];

// The usage template; "%1$s" stands for the program name. Every line, the
// last included, ends with a line feed.
extern const char vesk_play_conf_usage[];

// The command-line layer: formats the usage text with the base name of
// argv[0], parses the options and positional arguments ("args") and
// validates the result for the command line. On success stores the malloc'd
// usage text in *phelp and a new reference in *pconf; on failure pushes the
// messages and stores nothing.
vesk_grc vesk_play_conf_cmd_load(vesk_errs **errs, char **phelp, json_object **pconf, int argc,
                                 char **argv);

// Parses argv into conf (help is appended to option errors). Returns 0 or
// VESK_RC_FAILURE with the messages pushed.
vesk_grc vesk_play_conf_cmd_load_args(vesk_errs **errs, json_object *conf, const char *help,
                                      int argc, char **argv);
