// Filling vesk-web's settings from a validated configuration.
#include "web/settings.h"

#include <cstring>
#include <json-c/json.h>

#include "lib/json_misc.h"

void vesk_web_settings_fill(vesk_web_settings *out, json_object *conf)
{
    vesk_web_settings s{};
    json_object *args = vesk_json_member(conf, "args");
    s.args = args != nullptr ? json_object_array_length(args) : 0;
    if (const char *reader = vesk_json_member_text(conf, "reader"))
        s.reader =
            strcmp(reader, "es") == 0 ? vesk_web_reader_kind::es : vesk_web_reader_kind::file;
    s.listen = vesk_json_member_text(conf, "listen");
    s.page = vesk_json_member_text(conf, "page");
    s.passwords = vesk_json_member_text(conf, "passwords");
    s.keyframe = vesk_json_member_int(conf, "keyframe");
    json_object *file = vesk_json_member(conf, "file");
    s.file = {.dir = vesk_json_member_text(file, "dir"),
              .rescan = vesk_json_member_int(file, "rescan")};
    vesk_play_es_settings_fill(&s.es, vesk_json_member(conf, "es"));
    json_object *tls = vesk_json_member(conf, "tls");
    s.tls = {.cert = vesk_json_member_text(tls, "cert"), .key = vesk_json_member_text(tls, "key")};
    s.lax = vesk_json_member_flag(conf, "lax");
    *out = s;
}
