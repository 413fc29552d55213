// libFuzzer target for vesk-rec's command-line and configuration loader.
//
// Input: configuration text, then a NUL, then command-line words separated
// by NULs (the program name first). The text goes through the string parser
// with an origin chosen by its first byte and through the environment layer,
// the words through the command-line layer; whatever loads is overlaid as
// the whole load would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/json_misc.h"
#include "lib/misc.h"
#include "rec-prog/rec_conf.h"
#include "rec-prog/rec_conf_cmd.h"
#include "rec-prog/rec_conf_validate.h"

namespace {

// Every failure leaves a reason on the stack and stores nothing; every
// success gives an object that validates again for its origin.
void check(vesk_grc grc, vesk_errs **errs, const vesk_json_ref &conf, vesk_conf_origin origin)
{
    if (grc != 0) {
        if (*errs == nullptr || conf)
            abort();
        return;
    }
    if (!conf || vesk_rec_conf_validate(nullptr, conf.get(), origin) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t split = input.find('\0');
    std::string text = input.substr(0, split);
    std::vector<std::string> words;
    if (split != std::string::npos) {
        for (size_t pos = split + 1; pos <= input.size();) {
            size_t end = input.find('\0', pos);
            if (end == std::string::npos)
                end = input.size();
            words.push_back(input.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    if (words.empty())
        words.emplace_back("vesk-rec");

    static const vesk_conf_origin origins[] = {VESK_CONF_ORIGIN_FILE, VESK_CONF_ORIGIN_ENV,
                                               VESK_CONF_ORIGIN_CMD};
    vesk_conf_origin origin = origins[text.empty() ? 0 : static_cast<uint8_t>(text[0]) % 3];
    vesk_errs *errs = nullptr;
    vesk_json_ref text_conf;
    check(vesk_rec_conf_str_parse(&errs, text_conf.out(), text.c_str(), origin), &errs, text_conf,
          origin);
    vesk_errs_destroy(&errs);

    // The same text through the environment layer.
    setenv("VESK_REC_CONF_TEXT", text.c_str(), 1);
    vesk_json_ref env_conf;
    check(vesk_rec_conf_env_load(&errs, env_conf.out()), &errs, env_conf, VESK_CONF_ORIGIN_ENV);
    vesk_errs_destroy(&errs);

    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    char *help_raw = nullptr;
    vesk_json_ref cmd_conf;
    vesk_grc grc = vesk_rec_conf_cmd_load(&errs, &help_raw, cmd_conf.out(),
                                          static_cast<int>(words.size()), argv.data());
    vesk_cstr help(help_raw);
    check(grc, &errs, cmd_conf, VESK_CONF_ORIGIN_CMD);
    vesk_errs_destroy(&errs);
    if (grc == 0) {
        // The command line always carries its positional arguments, as strings.
        json_object *args = nullptr;
        if (!help || !json_object_object_get_ex(cmd_conf.get(), "args", &args) ||
            !json_object_is_type(args, json_type_array))
            abort();
        for (size_t i = 0; i < json_object_array_length(args); i++) {
            if (!json_object_is_type(json_object_array_get_idx(args, i), json_type_string))
                abort();
        }
        // The command line laid over any valid file layer stays valid for
        // the command line's origin.
        if (text_conf && origin == VESK_CONF_ORIGIN_FILE) {
            json_object *merged = nullptr;
            if (vesk_json_overlay(&merged, text_conf.get(), cmd_conf.get()) != 0)
                abort();
            vesk_json_ref merged_ref(merged);
            if (vesk_rec_conf_validate(nullptr, merged, VESK_CONF_ORIGIN_CMD) != 0)
                abort();
        }
    }
    return 0;
}
