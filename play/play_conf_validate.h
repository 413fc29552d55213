// Validation of vesk-play's configuration: which keys exist, their types and
// the origins they are accepted from.
#pragma once

#include <cstdint>
#include <json-c/json.h>

#include "lib/conf.h"
#include "lib/errs.h"

// Limits of the search reader's settings: a page of at most what an index
// returns by default, time-outs of at most a day (seconds).
inline constexpr int64_t VESK_PLAY_CONF_ES_SIZE_MAX = 10000;
inline constexpr int64_t VESK_PLAY_CONF_TIMEOUT_MAX = 86400;
// The words of "es.paging": "from" (the default) and "after".
extern const char *const vesk_play_conf_paging_words[];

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
vesk_grc vesk_play_conf_validate_file(vesk_errs **errs, json_object *conf, vesk_conf_origin origin);

// The "es" section: "baseurl", "query" and "cacert", strings; "verbose",
// boolean; "paging", "from" or "after"; "size" (1 to 10000),
// "connect_timeout" and "low_speed_time" (seconds, 1 to 86400), integers.
vesk_grc vesk_play_conf_validate_es(vesk_errs **errs, json_object *conf, vesk_conf_origin origin);
