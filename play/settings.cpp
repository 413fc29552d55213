// Filling the player's settings from a validated configuration.
#include "play/settings.h"

#include <cstring>
#include <json-c/json.h>

#include "lib/json_misc.h"
#include "lib/rc.h"
#include "play/es_json_reader.h"

void vesk_play_es_settings_fill(vesk_play_es_settings *out, json_object *es)
{
    const char *paging = vesk_json_member_text(es, "paging");
    *out = vesk_play_es_settings{
        .baseurl = vesk_json_member_text(es, "baseurl"),
        .query = vesk_json_member_text(es, "query"),
        .cacert = vesk_json_member_text(es, "cacert"),
        .verbose = vesk_json_member_flag(es, "verbose"),
        .paging_after = paging != nullptr && strcmp(paging, "after") == 0,
        .size = vesk_json_member_int(es, "size"),
        .connect_timeout = vesk_json_member_int(es, "connect_timeout"),
        .low_speed_time = vesk_json_member_int(es, "low_speed_time"),
    };
}

vesk_grc vesk_play_es_settings_check(vesk_errs **errs, const vesk_play_es_settings &es)
{
    if (es.baseurl == nullptr) {
        vesk_errs_pushs(errs, "Elasticsearch base URL is not specified");
        return VESK_RC_FAILURE;
    }
    if (!vesk_es_json_reader_base_url_is_valid(es.baseurl)) {
        vesk_errs_pushf(errs, "Invalid Elasticsearch base URL: %s", es.baseurl);
        return VESK_RC_FAILURE;
    }
    if (es.query == nullptr) {
        vesk_errs_pushs(errs, "Elasticsearch query is not specified");
        return VESK_RC_FAILURE;
    }
    return 0;
}

void vesk_play_settings_fill(vesk_play_settings *out, json_object *conf)
{
    vesk_play_settings s{};
    if (const char *reader = vesk_json_member_text(conf, "reader"))
        s.reader =
            strcmp(reader, "es") == 0 ? vesk_play_reader_kind::es : vesk_play_reader_kind::file;
    if (json_object *file = vesk_json_member(conf, "file"))
        s.file = vesk_play_file_settings{.path = vesk_json_member_text(file, "path"),
                                         .match = vesk_json_member_text(file, "match")};
    if (json_object *es = vesk_json_member(conf, "es")) {
        vesk_play_es_settings es_settings;
        vesk_play_es_settings_fill(&es_settings, es);
        s.es = es_settings;
    }
    if (json_object *speed = vesk_json_member(conf, "speed"))
        s.speed = json_object_get_double(speed);
    s.go_to = vesk_json_member_text(conf, "goto");
    s.follow = vesk_json_member_flag(conf, "follow");
    s.paused = vesk_json_member_flag(conf, "paused");
    s.persist = vesk_json_member_flag(conf, "persist");
    s.lax = vesk_json_member_flag(conf, "lax");
    *out = s;
}
