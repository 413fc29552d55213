// vesk-web's configuration: the default file, the system file and the
// command line, layered into one JSON object.
#pragma once

#include <json-c/json.h>

#include "lib/conf.h"
#include "lib/errs.h"

// Keys, options, usage text and files ("/usr/share/vesk/vesk-web.default.conf"
// and "/etc/vesk/vesk-web.conf", "../vesk-web.default.conf" and
// "../vesk-web.conf" from a build tree's .libs folder). No environment layer.
extern const vesk_conf_prog vesk_web_conf_prog;

// The whole load, as vesk_conf_load does it for vesk-web.
vesk_grc vesk_web_conf_load(vesk_errs **errs, char **phelp, json_object **pconf, int argc,
                            char **argv);
