// Validation of vesk-play's configuration: which keys exist, their types and
// the origins they are accepted from.
#pragma once

#include <json-c/json.h>

#include "lib/conf.h"
#include "lib/errs.h"

// The top-level key table (sections point at their own tables).
extern const vesk_conf_key vesk_play_conf_keys[];

// Validates a whole configuration object for the origin: "speed", "follow",
// "goto", "paused", "help", "version", "configuration" and "args" only from
// the command line; "reader", "file", "es", "persist" and "lax" from files
// and the command line. Returns 0, or VESK_RC_FAILURE with the messages
// pushed ("Unexpected node: \"%s\"", "Invalid \"%s\" type: %s", "Invalid
// \"%s\" value: %g" / "%s", "Failed to validate \"%s\" section").
vesk_grc vesk_play_conf_validate(vesk_errs **errs, json_object *conf, vesk_conf_origin origin);

// The "file" section: "path" and "match", strings.
vesk_grc vesk_play_conf_validate_file(vesk_errs **errs, json_object *conf,
                                      vesk_conf_origin origin);

// The "es" section: "baseurl" and "query", strings, and "verbose", boolean.
vesk_grc vesk_play_conf_validate_es(vesk_errs **errs, json_object *conf,
                                    vesk_conf_origin origin);
