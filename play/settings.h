// The player's settings as its entry and readers read them: filled once from
// the merged configuration after it has been validated (play_conf_validate),
// so that every word is one of its allowed ones and every number within its
// limits. vesk-web reads the search reader's section the same way.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/errs.h"
#include "lib/grc.h"

struct json_object;

// The log reader ("reader").
enum class vesk_play_reader_kind { file, es };

// "file": texts borrowed from the configuration, null when absent.
struct vesk_play_file_settings {
    const char *path;   // "path": the log file
    const char *match;  // "match": the recording to play out of a shared log
};

// "es": texts borrowed from the configuration, null when absent.
struct vesk_play_es_settings {
    const char *baseurl;                     // "baseurl"
    const char *query;                       // "query"
    const char *cacert;                      // "cacert"
    bool verbose;                            // "verbose"
    bool paging_after;                       // "paging" is "after" (else "from")
    std::optional<int64_t> size;             // "size": messages per page, 1 to 10000
    std::optional<int64_t> connect_timeout;  // "connect_timeout": seconds
    std::optional<int64_t> low_speed_time;   // "low_speed_time": seconds
};

struct vesk_play_settings {
    std::optional<vesk_play_reader_kind> reader;  // "reader"
    std::optional<vesk_play_file_settings> file;  // "file"
    std::optional<vesk_play_es_settings> es;      // "es"
    std::optional<double> speed;                  // "speed"
    const char *go_to;  // "goto": "start", "end" or a time; borrowed, null when absent
    bool follow;        // "follow"
    bool paused;        // "paused"
    bool persist;       // "persist"
    bool lax;           // "lax"
};

// Fills *out from the "es" section of a validated configuration.
void vesk_play_es_settings_fill(vesk_play_es_settings *out, json_object *es);

// What the search reader needs of its settings: a base URL
// ("Elasticsearch base URL is not specified"), one that the reader takes
// ("Invalid Elasticsearch base URL: %s") and a query ("Elasticsearch query is
// not specified"). Returns 0, or VESK_RC_FAILURE with the message pushed.
vesk_grc vesk_play_es_settings_check(vesk_errs **errs, const vesk_play_es_settings &es);

// Fills *out from a validated configuration; members not in conf stay empty
// or false. The texts live as long as conf. Cannot fail.
void vesk_play_settings_fill(vesk_play_settings *out, json_object *conf);
