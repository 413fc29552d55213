// Command-line layer of vesk-rec's configuration: its options and usage text.
#pragma once

#include <json-c/json.h>

#include "lib/conf.h"
#include "lib/errs.h"
#include "lib/grc.h"

// vesk-rec's options (short-option string "+:h::v::o:w:"), ended by an entry
// with a null long name.
extern const vesk_conf_opt vesk_rec_conf_cmd_opts[];

// The usage template; every "%1$s" stands for the program name.
extern const char vesk_rec_conf_cmd_usage[];

// The command-line layer: formats the usage text with the base name of
// argv[0], parses the options and positional arguments and validates the
// result with the origin "command line". On success stores the malloc'd
// usage text (the caller frees it) in *help_out and a new reference in
// *conf_out; on failure pushes the messages, returns the code and stores
// nothing.
vesk_grc vesk_rec_conf_cmd_load(vesk_errs **errs, char **help_out, json_object **conf_out, int argc,
                                char **argv);

// Parses the options and positional arguments of argv into conf, appending
// help (the usage text) to option errors, and validates conf with the origin
// "command line". Returns 0, or the code with the messages pushed (conf may
// then hold some of the options).
vesk_grc vesk_rec_conf_cmd_load_args(vesk_errs **errs, json_object *conf, const char *help,
                                     int argc, char **argv);
