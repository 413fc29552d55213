// Fuzz target: the option parser and the configuration text layer on
// arbitrary words and text, with the overlay's copy laws as invariants.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/json_misc.h"
#include "tests/lib/argv_util.h"

namespace {

// Feeds fuzzer input to the option parser or to the configuration text parser and aborts when a
// promised property does not hold, which the fuzzer reports as a crash. The first input byte
// chooses the route and, for text, the origin the text claims to come from; the remaining bytes
// are the words or the text. Both routes share the tables below, so what the option parser accepts
// can be validated against the same keys. The text route goes on to test the JSON overlay with
// whatever value the text parses to, even if it is no valid configuration.
const char *const mode_words[] = {"fast", "slow", nullptr};

const vesk_conf_key limit_keys[] = {
    {.name = "rate",
     .kind = VESK_CONF_KEY_INT,
     .origins = VESK_CONF_ORIGINS_ANY,
     .min = 0,
     .max = INT64_MAX},
    {},
};

// The origins differ on purpose: "count" is refused from the environment and "ratio" from anything
// but the command line, so one text can pass under one origin and fail under another.
const vesk_conf_key keys[] = {
    {.name = "flag", .kind = VESK_CONF_KEY_BOOL, .origins = VESK_CONF_ORIGINS_ANY},
    {.name = "count",
     .kind = VESK_CONF_KEY_INT,
     .origins = VESK_CONF_ORIGIN_FILE | VESK_CONF_ORIGIN_CMD,
     .min = -5,
     .max = 5},
    {.name = "ratio", .kind = VESK_CONF_KEY_DOUBLE, .origins = VESK_CONF_ORIGIN_CMD, .dmin = 0},
    {.name = "mode",
     .kind = VESK_CONF_KEY_WORD,
     .origins = VESK_CONF_ORIGINS_ANY,
     .words = mode_words},
    {.name = "name", .kind = VESK_CONF_KEY_STRING, .origins = VESK_CONF_ORIGINS_ANY},
    {.name = "limit",
     .kind = VESK_CONF_KEY_SECTION,
     .origins = VESK_CONF_ORIGINS_ANY,
     .section = limit_keys},
    {.name = "args", .kind = VESK_CONF_KEY_ARGS, .origins = VESK_CONF_ORIGIN_CMD},
    {},
};

// Ranges and words repeat those of keys. If an option took a wider range than its key, a parsed
// value could fail the "parsed options validate" check.
const vesk_conf_opt opts[] = {
    {.long_name = "flag", .short_name = 'f', .kind = VESK_CONF_OPT_BOOL, .path = "flag"},
    {.long_name = "count",
     .short_name = 'c',
     .kind = VESK_CONF_OPT_INT,
     .path = "count",
     .min = -5,
     .max = 5},
    {.long_name = "ratio", .kind = VESK_CONF_OPT_DOUBLE, .path = "ratio", .dmin = 0},
    {.long_name = "mode",
     .short_name = 'm',
     .kind = VESK_CONF_OPT_WORD,
     .path = "mode",
     .words = mode_words},
    {.long_name = "name", .kind = VESK_CONF_OPT_STRING, .path = "name"},
    {.long_name = "rate",
     .short_name = 'r',
     .kind = VESK_CONF_OPT_INT,
     .path = "limit.rate",
     .min = 0,
     .max = INT64_MAX},
    {},
};

const vesk_conf_prog prog = {.name = "fuzz", .keys = keys, .opts = opts, .usage = "Usage: %1$s\n"};

void check(bool cond, const char *what)
{
    if (!cond) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

// json-c represents JSON null as a null pointer, so that case is spelled out before serialising.
std::string text_of(json_object *obj)
{
    return obj == nullptr ? "null" : json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

void fuzz_options(const uint8_t *data, size_t size)
{
    // Words separated by zero bytes; the program name first.
    std::vector<std::string> words = {"fuzz"};
    std::string word;
    for (size_t i = 0; i < size; i++) {
        // The bytes "-f", zero, "x" become the words "fuzz", "-f" and "x".
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    // The last word has no separator after it, so it is added here, even when empty: no bytes at
    // all give "fuzz" and "".
    words.push_back(word);
    std::vector<char *> argv = argv_of(words);

    vesk_json_ref conf(json_object_new_object());
    vesk_errs *errs = nullptr;
    vesk_grc grc = vesk_conf_cmd_load_args(&errs, &prog, conf.get(), "help",
                                           static_cast<int>(words.size()), argv.data());
    if (grc != 0) {
        check(errs != nullptr, "a failure says why");
    } else {
        check(errs == nullptr, "success pushes nothing");
        check(vesk_conf_validate(nullptr, conf.get(), VESK_CONF_ORIGIN_CMD, keys) == 0,
              "parsed options validate");
        json_object *args = nullptr;
        check(json_object_object_get_ex(conf.get(), "args", &args), "args stored");
        size_t n = json_object_array_length(args);
        // The program name is never an argument, so n stays below the word count. This also keeps
        // the index below from wrapping: 3 words and n = 1 compare words[2] with item 0.
        check(n < words.size(), "args are a tail of the words");
        for (size_t i = 0; i < n; i++)
            check(words[words.size() - n + i] ==
                      json_object_get_string(json_object_array_get_idx(args, i)),
                  "args keep the words in order");
    }
    vesk_errs_destroy(&errs);
}

void fuzz_text(const uint8_t *data, size_t size, vesk_conf_origin origin)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    vesk_errs *errs = nullptr;
    json_object *conf = nullptr;
    // c_str() makes the text end at its first zero byte, whatever size says.
    vesk_grc grc = vesk_conf_str_parse(&errs, &prog, &conf, text.c_str(), origin);
    check((grc == 0) == (errs == nullptr), "a failure says why, success does not");
    if (grc == 0)
        check(json_object_is_type(conf, json_type_object), "a valid configuration is an object");
    json_object_put(conf);
    vesk_errs_destroy(&errs);

    // Whatever parses: a copy equals the original, and so does x over x.
    vesk_json_ref value(json_tokener_parse(text.c_str()));
    // Text that does not parse and the text "null" both give a null pointer, so neither reaches
    // the overlay checks.
    if (!value)
        return;
    vesk_json_ref copy, self;
    check(vesk_json_overlay(copy.out(), value.get(), nullptr) == 0, "copy succeeds");
    check(text_of(copy.get()) == text_of(value.get()), "copy equals the original");
    check(vesk_json_overlay(self.out(), value.get(), value.get()) == 0, "self overlay succeeds");
    check(text_of(self.get()) == text_of(value.get()), "x over x equals x");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The selector byte must exist before data[0] is read and size - 1 is computed.
    if (size == 0)
        return 0;
    switch (data[0] % 4) {
    case 0: fuzz_options(data + 1, size - 1); break;
    case 1: fuzz_text(data + 1, size - 1, VESK_CONF_ORIGIN_FILE); break;
    case 2: fuzz_text(data + 1, size - 1, VESK_CONF_ORIGIN_ENV); break;
    default: fuzz_text(data + 1, size - 1, VESK_CONF_ORIGIN_CMD); break;
    }
    return 0;
}
