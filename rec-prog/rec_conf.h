// vesk-rec's configuration: the layered load and the recorded command line.
#pragma once

#include <json-c/json.h>

#include "lib/conf.h"
#include "lib/errs.h"
#include "lib/grc.h"
#include "rec/prog_argv.h"
#include "rec/start.h"

// vesk-rec's description for the common loader: keys, options, usage text,
// "vesk-rec.default.conf" and "vesk-rec.conf" (installed in /usr/share/vesk
// and /etc/vesk, or one level above the program's ".libs" directory in a
// build tree) and the variables VESK_REC_CONF_FILE and VESK_REC_CONF_TEXT.
extern const vesk_conf_prog vesk_rec_conf_prog;

// The whole layered load: default file, system file, environment, command
// line. When privileged (started set-user-ID, set-group-ID or with the
// secure-execution flag) only the installed files are read, never a build
// tree's. On success stores the malloc'd usage text in *help_out and the
// merged configuration (a new reference) in *conf_out; on failure pushes the
// messages, returns the code and stores nothing.
vesk_grc vesk_rec_conf_load(vesk_errs **errs, char **help_out, json_object **conf_out, int argc,
                            char **argv, bool privileged);

// Reads the configuration file at path and validates it with the origin
// "file". On success stores a new reference in *conf_out.
vesk_grc vesk_rec_conf_file_load(vesk_errs **errs, json_object **conf_out, const char *path);

// Parses configuration text and validates it for origin. On success stores a
// new reference in *conf_out.
vesk_grc vesk_rec_conf_str_parse(vesk_errs **errs, json_object **conf_out, const char *text,
                                 vesk_conf_origin origin);

// The environment layer: the file named by VESK_REC_CONF_FILE, overridden by
// the text of VESK_REC_CONF_TEXT. On success stores a new reference (an
// empty object when neither is set) in *conf_out.
vesk_grc vesk_rec_conf_env_load(vesk_errs **errs, json_object **conf_out);

// The program to record, from the merged configuration: the first of "args"
// (its items are the argument list), or, with no arguments, $SHELL or the
// real user's login shell (the argument list is then that path alone).
// On success *argv_out is a malloc'd null-terminated list of malloc'd texts,
// freed with vesk_rec_conf_free_argv (rec/prog_argv.h), and *path_out is its first item (so it
// lives as long as the list, whatever later changes the environment or the
// password database's static area). On failure pushes the messages, returns
// the code and stores nothing.
vesk_grc vesk_rec_conf_get_prog(vesk_errs **errs, json_object *conf, const char **path_out,
                                char ***argv_out);

// The two steps above for the recorders' common start (rec/start.h), with
// "Failed retrieving recorded program command line" over a failed command line.
extern const vesk_rec_start_steps vesk_rec_conf_steps;
