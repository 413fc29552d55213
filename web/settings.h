// vesk-web's settings as its entry reads them: filled once from the merged
// configuration after it has been validated against vesk-web's key table
// (web/web_conf.cpp), so that every word is one of its allowed ones and
// every number within its limits. Texts are borrowed from the configuration
// and null when absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "play/settings.h"

struct json_object;

// The catalog's reader ("reader").
enum class vesk_web_reader_kind { file, es };

// "file": the log directory's index.
struct vesk_web_file_settings {
    const char *dir;                // "dir": the log directory
    std::optional<int64_t> rescan;  // "rescan": ms between looks for new lines
};

// "tls": HTTPS.
struct vesk_web_tls_settings {
    const char *cert;  // "cert": the certificate chain file
    const char *key;   // "key": the private key file
};

struct vesk_web_settings {
    size_t args;                                 // how many positional arguments ("args")
    std::optional<vesk_web_reader_kind> reader;  // "reader"
    const char *listen;                          // "listen": HOST:PORT
    const char *page;                            // "page": the page's directory
    const char *passwords;                       // "passwords": the password file
    std::optional<int64_t> keyframe;             // "keyframe": ms between kept screens
    vesk_web_file_settings file;                 // "file" (members empty when absent)
    vesk_play_es_settings es;                    // "es", as the player reads it
    vesk_web_tls_settings tls;                   // "tls" (members null when absent)
    bool lax;                                    // "lax"
};

// Fills *out from a validated configuration; the texts live as long as conf.
// Cannot fail.
void vesk_web_settings_fill(vesk_web_settings *out, json_object *conf);
