// One recording as the list shows it.
#include "web/recording.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace vesk_web {

bool messageKey(json_object *msg, std::string &key)
{
    json_object *rec = nullptr;
    if (json_object_object_get_ex(msg, "rec", &rec)) {
        if (!json_object_is_type(rec, json_type_string)) {
            return false;
        }
        key.assign(json_object_get_string(rec), json_object_get_string_len(rec));
        // A recording id never starts with "~" (the recorder writes hexadecimal
        // digits); one that does would be taken for the other form.
        return !key.empty() && key[0] != '~';
    }
    json_object *host = nullptr;
    json_object *session = nullptr;
    if (!json_object_object_get_ex(msg, "host", &host) ||
        !json_object_is_type(host, json_type_string) ||
        !json_object_object_get_ex(msg, "session", &session) ||
        !json_object_is_type(session, json_type_int)) {
        return false;
    }
    key = "~" + std::to_string(json_object_get_int64(session)) + "@" + json_object_get_string(host);
    return true;
}

std::string isoTime(int64_t ms)
{
    int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    int frac = static_cast<int>(ms - secs * 1000);
    time_t t = static_cast<time_t>(secs);
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr) {
        return "";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

json_object *rowToJson(const RecordingRow &row)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "key", json_object_new_string_len(row.key.data(), row.key.size()));
    json_object_object_add(o, "host", json_object_new_string(row.host.c_str()));
    json_object_object_add(o, "user", json_object_new_string(row.user.c_str()));
    json_object_object_add(o, "term", json_object_new_string(row.term.c_str()));
    json_object_object_add(o, "session", json_object_new_int64(row.session));
    json_object_object_add(o, "start", json_object_new_int64(row.startMs));
    json_object_object_add(o, "end", json_object_new_int64(row.endMs));
    json_object_object_add(o, "start_text", json_object_new_string(isoTime(row.startMs).c_str()));
    json_object_object_add(o, "end_text", json_object_new_string(isoTime(row.endMs).c_str()));
    json_object_object_add(o, "duration", json_object_new_int64(row.durationMs));
    json_object_object_add(o, "out_bytes",
                           row.outBytes >= 0 ? json_object_new_int64(row.outBytes) : nullptr);
    json_object_object_add(o, "messages",
                           json_object_new_int64(static_cast<int64_t>(row.messages)));
    return o;
}

}  // namespace vesk_web
