// vesk-play's configuration: the default file, the system file and the
// command line, layered into one JSON object.
#pragma once

#include <json-c/json.h>

#include "lib/conf.h"
#include "lib/errs.h"

// Everything the common loader needs to know about vesk-play: its keys,
// options, usage text and files ("/usr/share/vesk/vesk-play.default.conf"
// and "/etc/vesk/vesk-play.conf", "../vesk-play.default.conf" and
// "../vesk-play.conf" from a build tree's .libs folder). No environment layer.
extern const vesk_conf_prog vesk_play_conf_prog;

// The whole load: the default file, the system file and the command line,
// each validated and overlaid on the ones before. Both files must exist. On
// success stores the malloc'd usage text in *phelp and a new reference to
// the merged configuration in *pconf; on failure pushes the messages and
// stores nothing.
vesk_grc vesk_play_conf_load(vesk_errs **errs, char **phelp, json_object **pconf, int argc,
                             char **argv);

// Reads one configuration file and validates it as a file. Failures push
// "Failed loading \"%s\"" or "Invalid contents of \"%s\"" with the path.
vesk_grc vesk_play_conf_file_load(vesk_errs **errs, json_object **pconf, const char *path);
