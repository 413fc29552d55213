// One recording as the list shows it, and how a log message is matched to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <json-c/json.h>

namespace vesk_web {

// One row of the list.  Times are milliseconds since the Unix epoch.
struct RecordingRow {
    std::string key;         // the recording's name in URLs: "rec", or for
                             // messages without one "~<session>@<host>"
    std::string host;        // "host"
    std::string user;        // "user"
    std::string term;        // "term"
    uint32_t session = 0;    // "session"
    int64_t startMs = 0;     // wall-clock start: first message's "time" less its "pos"
    int64_t endMs = 0;       // wall-clock time of the last event
    int64_t durationMs = 0;  // recording time of the last event
    int64_t outBytes = -1;   // bytes of output; -1: not known (search index)
    uint64_t messages = 0;   // number of messages
};

// The key of the recording a parsed message belongs to.  False when the
// message lacks what a key is made of (a non-string "rec", no "host").
bool messageKey(json_object *msg, std::string &key);

// True when key names recordings without "rec" (the "~" form).
inline bool isSessionKey(std::string_view key)
{
    return !key.empty() && key[0] == '~';
}

// The row as a JSON object (one reference for the caller).
json_object *rowToJson(const RecordingRow &row);

// Milliseconds since the epoch as "2026-12-20T14:58:20.250Z".
std::string isoTime(int64_t ms);

}  // namespace vesk_web
