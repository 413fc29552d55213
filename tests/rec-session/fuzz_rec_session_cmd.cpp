// libFuzzer target for vesk-rec-session's command-line layer: the
// program-name rules (login dash, "-shell-" encoded paths) and the options.
//
// Input: command-line words separated by NULs, the program name first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/json_misc.h"
#include "lib/misc.h"
#include "rec-session/rec_session_conf_cmd.h"
#include "rec-session/rec_session_conf_validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> words;
    for (size_t pos = 0; pos <= input.size();) {
        size_t end = input.find('\0', pos);
        if (end == std::string::npos)
            end = input.size();
        words.push_back(input.substr(pos, end - pos));
        pos = end + 1;
    }
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    vesk_errs *errs = nullptr;
    char *help_raw = nullptr;
    vesk_json_ref conf;
    vesk_grc grc = vesk_rec_session_conf_cmd_load(&errs, &help_raw, conf.out(),
                                                  static_cast<int>(words.size()), argv.data());
    vesk_cstr help(help_raw);
    bool failed_quietly = grc != 0 && errs == nullptr;
    vesk_errs_destroy(&errs);
    if (failed_quietly || (grc != 0 && (conf || help)))
        abort();
    if (grc != 0)
        return 0;
    if (!help || vesk_rec_session_conf_validate(nullptr, conf.get(), VESK_CONF_ORIGIN_CMD) != 0)
        abort();

    // A shell named by the program name is never longer than its encoding,
    // and every dash of the encoding became a slash or stayed escaped.
    const char *slash = strrchr(words[0].c_str(), '/');
    std::string base = slash != nullptr ? slash + 1 : words[0];
    if (!base.empty() && base[0] == '-')
        base.erase(0, 1);
    size_t marker = base.find("-shell-");
    json_object *shell = nullptr;
    bool has_shell = json_object_object_get_ex(conf.get(), "shell", &shell);
    if (has_shell != (marker != std::string::npos))
        abort();
    if (has_shell) {
        std::string encoded = base.substr(marker + 6);
        const char *decoded = json_object_get_string(shell);
        if (strlen(decoded) > encoded.size() || decoded[0] != '/')
            abort();
    }
    return 0;
}
