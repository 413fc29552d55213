// The key tables of vesk-play's configuration and their validators.
#include "play/play_conf_validate.h"

namespace {

// "files" keys are accepted from both configuration files and the command line.
constexpr unsigned FILES = VESK_CONF_ORIGIN_FILE | VESK_CONF_ORIGIN_CMD;
constexpr unsigned CMD = VESK_CONF_ORIGIN_CMD;

const char *const reader_words[] = {"file", "es", nullptr};

const vesk_conf_key file_keys[] = {
    {.name = "path", .kind = VESK_CONF_KEY_STRING, .origins = FILES},
    {.name = "match", .kind = VESK_CONF_KEY_STRING, .origins = FILES},
    {.name = nullptr},
};

const vesk_conf_key es_keys[] = {
    {.name = "baseurl", .kind = VESK_CONF_KEY_STRING, .origins = FILES},
    {.name = "query", .kind = VESK_CONF_KEY_STRING, .origins = FILES},
    {.name = "verbose", .kind = VESK_CONF_KEY_BOOL, .origins = FILES},
    {.name = "paging",
     .kind = VESK_CONF_KEY_WORD,
     .origins = FILES,
     .words = vesk_play_conf_paging_words},
    {.name = "size",
     .kind = VESK_CONF_KEY_INT,
     .origins = FILES,
     .min = 1,
     .max = VESK_PLAY_CONF_ES_SIZE_MAX},
    {.name = "cacert", .kind = VESK_CONF_KEY_STRING, .origins = FILES},
    {.name = "connect_timeout",
     .kind = VESK_CONF_KEY_INT,
     .origins = FILES,
     .min = 1,
     .max = VESK_PLAY_CONF_TIMEOUT_MAX},
    {.name = "low_speed_time",
     .kind = VESK_CONF_KEY_INT,
     .origins = FILES,
     .min = 1,
     .max = VESK_PLAY_CONF_TIMEOUT_MAX},
    {.name = nullptr},
};

}  // namespace

const char *const vesk_play_conf_paging_words[] = {"from", "after", nullptr};

const vesk_conf_key vesk_play_conf_keys[] = {
    {.name = "help", .kind = VESK_CONF_KEY_BOOL, .origins = CMD},
    {.name = "version", .kind = VESK_CONF_KEY_BOOL, .origins = CMD},
    {.name = "configuration", .kind = VESK_CONF_KEY_BOOL, .origins = CMD},
    {.name = "speed", .kind = VESK_CONF_KEY_DOUBLE, .origins = CMD, .dmin = 0},
    {.name = "follow", .kind = VESK_CONF_KEY_BOOL, .origins = CMD},
    {.name = "goto", .kind = VESK_CONF_KEY_STRING, .origins = CMD},
    {.name = "paused", .kind = VESK_CONF_KEY_BOOL, .origins = CMD},
    {.name = "reader", .kind = VESK_CONF_KEY_WORD, .origins = FILES, .words = reader_words},
    {.name = "file",
     .kind = VESK_CONF_KEY_SECTION,
     .origins = FILES,
     .section = file_keys,
     .validate = vesk_play_conf_validate_file},
    {.name = "es",
     .kind = VESK_CONF_KEY_SECTION,
     .origins = FILES,
     .section = es_keys,
     .validate = vesk_play_conf_validate_es},
    {.name = "persist", .kind = VESK_CONF_KEY_BOOL, .origins = FILES},
    {.name = "lax", .kind = VESK_CONF_KEY_BOOL, .origins = FILES},
    {.name = "args", .kind = VESK_CONF_KEY_ARGS, .origins = CMD},
    {.name = nullptr},
};

vesk_grc vesk_play_conf_validate(vesk_errs **errs, json_object *conf, vesk_conf_origin origin)
{
    return vesk_conf_validate(errs, conf, origin, vesk_play_conf_keys);
}

vesk_grc vesk_play_conf_validate_file(vesk_errs **errs, json_object *conf, vesk_conf_origin origin)
{
    return vesk_conf_validate(errs, conf, origin, file_keys);
}

vesk_grc vesk_play_conf_validate_es(vesk_errs **errs, json_object *conf, vesk_conf_origin origin)
{
    return vesk_conf_validate(errs, conf, origin, es_keys);
}
