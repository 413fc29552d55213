// Table-driven configuration loading: validation, option parsing, the
// layers and the whole load.
#include "lib/conf.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "lib/json_misc.h"
#include "lib/misc.h"
#include "lib/rc.h"

namespace {

const vesk_grc vesk_conf_nomem = vesk_grc_from_errno(ENOMEM);

// Enough for every program's option table.
constexpr size_t VESK_CONF_OPTS_MAX = 64;
// getopt_long value of a long-only option: above every character.
constexpr int VESK_CONF_LONG_ONLY_BASE = 256;

const char *vesk_conf_type_name(json_object *value)
{
    return json_type_to_name(json_object_get_type(value));
}

bool vesk_conf_word_is_allowed(const char *const *words, const char *word)
{
    for (; words != nullptr && *words != nullptr; words++) {
        if (strcmp(*words, word) == 0)
            return true;
    }
    return false;
}

// The JSON type a key of this kind must have.
json_type vesk_conf_key_json_type(vesk_conf_key_kind kind)
{
    switch (kind) {
    case VESK_CONF_KEY_BOOL: return json_type_boolean;
    case VESK_CONF_KEY_INT: return json_type_int;
    case VESK_CONF_KEY_DOUBLE: return json_type_double;
    case VESK_CONF_KEY_SECTION: return json_type_object;
    case VESK_CONF_KEY_ARGS: return json_type_array;
    default: return json_type_string;
    }
}

vesk_grc vesk_conf_validate_value(vesk_errs **errs, const vesk_conf_key *key, json_object *value,
                                  vesk_conf_origin origin)
{
    if (!json_object_is_type(value, vesk_conf_key_json_type(key->kind))) {
        vesk_errs_pushf(errs, "Invalid \"%s\" type: %s", key->name, vesk_conf_type_name(value));
        return VESK_RC_FAILURE;
    }
    switch (key->kind) {
    case VESK_CONF_KEY_INT: {
        int64_t num = json_object_get_int64(value);
        if (num < key->min || num > key->max) {
            vesk_errs_pushf(errs, "Invalid \"%s\" value: %ld", key->name, static_cast<long>(num));
            return VESK_RC_FAILURE;
        }
        return 0;
    }
    case VESK_CONF_KEY_DOUBLE: {
        double num = json_object_get_double(value);
        if (!(num >= key->dmin)) {
            vesk_errs_pushf(errs, "Invalid \"%s\" value: %g", key->name, num);
            return VESK_RC_FAILURE;
        }
        return 0;
    }
    case VESK_CONF_KEY_WORD:
        if (!vesk_conf_word_is_allowed(key->words, json_object_get_string(value))) {
            vesk_errs_pushf(errs, "Invalid \"%s\" value: %s", key->name,
                            json_object_get_string(value));
            return VESK_RC_FAILURE;
        }
        return 0;
    case VESK_CONF_KEY_SECTION: {
        vesk_grc grc = key->validate != nullptr
                           ? key->validate(errs, value, origin)
                           : vesk_conf_validate(errs, value, origin, key->section);
        if (grc != 0)
            vesk_errs_pushf(errs, "Failed to validate \"%s\" section", key->name);
        return grc;
    }
    case VESK_CONF_KEY_ARGS: {
        size_t len = json_object_array_length(value);
        for (size_t i = 0; i < len; i++) {
            json_object *item = json_object_array_get_idx(value, i);
            if (!json_object_is_type(item, json_type_string)) {
                vesk_errs_pushf(errs, "Invalid \"%s\" item #%zu type: %s", key->name, i,
                                vesk_conf_type_name(item));
                return VESK_RC_FAILURE;
            }
        }
        return 0;
    }
    default: return 0;
    }
}

const vesk_conf_key *vesk_conf_key_find(const vesk_conf_key *keys, const char *name)
{
    for (; keys != nullptr && keys->name != nullptr; keys++) {
        if (strcmp(keys->name, name) == 0)
            return keys;
    }
    return nullptr;
}

// "-h/--help" or "--latency".
void vesk_conf_opt_label(char *buf, size_t size, const vesk_conf_opt *opt)
{
    if (opt->short_name != 0)
        snprintf(buf, size, "-%c/--%s", opt->short_name, opt->long_name);
    else
        snprintf(buf, size, "--%s", opt->long_name);
}

int vesk_conf_opt_code(const vesk_conf_opt *opts, const vesk_conf_opt *opt)
{
    return opt->short_name != 0 ? static_cast<unsigned char>(opt->short_name)
                                : VESK_CONF_LONG_ONLY_BASE + static_cast<int>(opt - opts);
}

const vesk_conf_opt *vesk_conf_opt_by_code(const vesk_conf_opt *opts, int code)
{
    for (const vesk_conf_opt *opt = opts; opt->long_name != nullptr; opt++) {
        if (vesk_conf_opt_code(opts, opt) == code)
            return opt;
    }
    return nullptr;
}

// Reads a whole number the way "%ld %n" reads it when it must consume the
// whole argument: white space around it allowed, nothing else.
bool vesk_conf_parse_long(const char *arg, long *pnum)
{
    char *end = nullptr;
    errno = 0;
    long num = strtol(arg, &end, 10);
    if (end == arg || errno == ERANGE)
        return false;
    while (isspace(static_cast<unsigned char>(*end)))
        end++;
    if (*end != '\0')
        return false;
    *pnum = num;
    return true;
}

// The same for "%lf %n".
bool vesk_conf_parse_double(const char *arg, double *pnum)
{
    char *end = nullptr;
    errno = 0;
    double num = strtod(arg, &end);
    if (end == arg || errno == ERANGE)
        return false;
    while (isspace(static_cast<unsigned char>(*end)))
        end++;
    if (*end != '\0')
        return false;
    *pnum = num;
    return true;
}

// Turns one option occurrence into a JSON value stored at its path.
vesk_grc vesk_conf_opt_store(vesk_errs **errs, json_object *conf, const vesk_conf_opt *opt,
                             const char *arg, const char *help)
{
    char label[128];
    vesk_conf_opt_label(label, sizeof(label), opt);
    if (arg == nullptr && opt->kind != VESK_CONF_OPT_BOOL) {
        vesk_errs_pushf(errs, "Option %s has no value", label);
        return VESK_RC_FAILURE;
    }
    json_object *value = nullptr;
    switch (opt->kind) {
    case VESK_CONF_OPT_BOOL: {
        bool flag;
        if (arg == nullptr || strcasecmp(arg, "yes") == 0 || strcasecmp(arg, "on") == 0 ||
            strcasecmp(arg, "true") == 0) {
            flag = true;
        } else if (strcasecmp(arg, "no") == 0 || strcasecmp(arg, "off") == 0 ||
                   strcasecmp(arg, "false") == 0) {
            flag = false;
        } else {
            vesk_errs_pushf(errs,
                            "Invalid %s option value: %s,\n"
                            "expecting yes/on/true or no/off/false\n%s",
                            label, arg, help);
            return VESK_RC_FAILURE;
        }
        value = json_object_new_boolean(flag);
        break;
    }
    case VESK_CONF_OPT_INT: {
        long num;
        if (!vesk_conf_parse_long(arg, &num) || num < opt->min || num > opt->max) {
            vesk_errs_pushf(errs, "Invalid %s option value: %s\n%s", label, arg, help);
            return VESK_RC_FAILURE;
        }
        value = json_object_new_int64(num);
        break;
    }
    case VESK_CONF_OPT_DOUBLE: {
        double num;
        if (!vesk_conf_parse_double(arg, &num) || !(num >= opt->dmin)) {
            vesk_errs_pushf(errs, "Invalid %s option value: %s\n%s", label, arg, help);
            return VESK_RC_FAILURE;
        }
        value = json_object_new_double(num);
        break;
    }
    case VESK_CONF_OPT_WORD:
        if (!vesk_conf_word_is_allowed(opt->words, arg)) {
            vesk_errs_pushf(errs, "Invalid %s option value: %s\n%s", label, arg, help);
            return VESK_RC_FAILURE;
        }
        value = json_object_new_string(arg);
        break;
    case VESK_CONF_OPT_STRING: value = json_object_new_string(arg); break;
    }
    if (value == nullptr)
        return vesk_errs_fail(errs, vesk_conf_nomem, "Failed creating %s option value", label);
    vesk_grc grc = vesk_json_object_object_add_path(conf, opt->path, value);
    if (grc != 0)
        return vesk_errs_fail(errs, grc, "Failed storing %s option value", label);
    return 0;
}

// Reports a getopt_long ':' (missing argument) result.
void vesk_conf_push_missing(vesk_errs **errs, const vesk_conf_opt *opts, int code, const char *help)
{
    const vesk_conf_opt *opt = vesk_conf_opt_by_code(opts, code);
    if (opt != nullptr && opt->short_name != 0)
        vesk_errs_pushf(errs, "Option -%c/--%s argument is missing\n%s", opt->short_name,
                        opt->long_name, help);
    else if (opt != nullptr)
        vesk_errs_pushf(errs, "Option --%s argument is missing\n%s", opt->long_name, help);
    else
        vesk_errs_pushf(errs, "Option -%c argument is missing\n%s", code, help);
}

// Stores argv[first..argc) as the string array "args".
vesk_grc vesk_conf_store_args(vesk_errs **errs, json_object *conf, int first, int argc, char **argv)
{
    vesk_json_ref args(json_object_new_array());
    if (!args)
        return vesk_errs_fail(errs, vesk_conf_nomem, "Failed creating positional argument list");
    for (int i = first; i < argc; i++) {
        vesk_json_ref arg(json_object_new_string(argv[i]));
        if (!arg)
            return vesk_errs_fail(errs, vesk_conf_nomem, "Failed creating argument value");
        if (json_object_array_add(args.get(), arg.get()) != 0)
            return vesk_errs_fail(errs, vesk_conf_nomem, "Failed storing argument #%d", i - first);
        arg.release();
    }
    if (json_object_object_add(conf, "args", args.get()) != 0)
        return vesk_errs_fail(errs, vesk_conf_nomem, "Failed storing argument list");
    args.release();
    return 0;
}

// Runs getopt_long over argv into conf; the parser's global settings are
// saved by the caller.
vesk_grc vesk_conf_parse_opts(vesk_errs **errs, const vesk_conf_opt *opts, json_object *conf,
                              const char *help, int argc, char **argv, int *pfirst_arg)
{
    char optstring[3 + 3 * VESK_CONF_OPTS_MAX] = "+:";
    struct option longopts[VESK_CONF_OPTS_MAX + 1] = {};
    size_t n = 0;
    size_t len = strlen(optstring);
    for (const vesk_conf_opt *opt = opts; opt->long_name != nullptr; opt++, n++) {
        assert(n < VESK_CONF_OPTS_MAX);
        bool is_bool = opt->kind == VESK_CONF_OPT_BOOL;
        longopts[n] = {opt->long_name, is_bool ? optional_argument : required_argument, nullptr,
                       vesk_conf_opt_code(opts, opt)};
        if (opt->short_name != 0) {
            optstring[len++] = opt->short_name;
            optstring[len++] = ':';
            if (is_bool)
                optstring[len++] = ':';
        }
    }
    optstring[len] = '\0';

    for (;;) {
        int code = getopt_long(argc, argv, optstring, longopts, nullptr);
        if (code == -1)
            break;
        if (code == ':') {
            vesk_conf_push_missing(errs, opts, optopt, help);
            return VESK_RC_FAILURE;
        }
        if (code == '?') {
            if (optopt > 0 && optopt < VESK_CONF_LONG_ONLY_BASE)
                vesk_errs_pushf(errs, "Unknown option encountered: -%c\n%s", optopt, help);
            else
                vesk_errs_pushf(errs, "Unknown option encountered\n%s", help);
            return VESK_RC_FAILURE;
        }
        const vesk_conf_opt *opt = vesk_conf_opt_by_code(opts, code);
        if (opt == nullptr) {
            vesk_errs_pushf(errs, "Unknown option code: %d", code);
            return VESK_RC_FAILURE;
        }
        vesk_grc grc = vesk_conf_opt_store(errs, conf, opt, optarg, help);
        if (grc != 0)
            return grc;
    }
    *pfirst_arg = optind;
    return 0;
}

// A new empty object, or the errno code with the message pushed.
vesk_grc vesk_conf_new_object(vesk_errs **errs, vesk_json_ref *pobj)
{
    pobj->reset(json_object_new_object());
    if (!*pobj)
        return vesk_errs_fail(errs, vesk_conf_nomem, "Failed creating configuration object");
    return 0;
}

// Overlays upper on *pconf, pushing the code and msg on failure.
vesk_grc vesk_conf_overlay_onto(vesk_errs **errs, vesk_json_ref *pconf, json_object *upper,
                                const char *msg)
{
    json_object *result = nullptr;
    vesk_grc grc = vesk_json_overlay(&result, pconf->get(), upper);
    if (grc != 0)
        return vesk_errs_fail(errs, grc, "%s", msg);
    pconf->reset(result);
    return 0;
}

// Finds, reads and overlays one of the two configuration files.
vesk_grc vesk_conf_load_file_layer(vesk_errs **errs, const vesk_conf_prog *prog,
                                   vesk_json_ref *pconf, const char *argv0, const char *build_rel,
                                   const char *inst, const char *what)
{
    char *found = nullptr;
    vesk_grc grc = vesk_build_or_inst_path(&found, argv0, build_rel, inst);
    if (grc != 0)
        return vesk_errs_fail(errs, grc, "Failed finding %s configuration", what);
    vesk_cstr path(found);
    vesk_json_ref file;
    grc = vesk_conf_file_load(errs, prog, file.out(), path.get());
    if (grc != 0) {
        vesk_errs_pushf(errs, "Failed loading %s configuration", what);
        return grc;
    }
    char msg[64];
    snprintf(msg, sizeof(msg), "Failed overlaying %s configuration", what);
    return vesk_conf_overlay_onto(errs, pconf, file.get(), msg);
}

// The program path to use: argv[0], or the program's own name without one.
const char *vesk_conf_argv0(const vesk_conf_prog *prog, int argc, char **argv)
{
    return argc > 0 && argv[0] != nullptr ? argv[0] : prog->name;
}

}  // namespace

vesk_grc vesk_conf_validate(vesk_errs **errs, json_object *conf, vesk_conf_origin origin,
                            const vesk_conf_key *keys)
{
    if (!json_object_is_type(conf, json_type_object)) {
        vesk_errs_pushf(errs, "Invalid configuration type: %s", vesk_conf_type_name(conf));
        return VESK_RC_FAILURE;
    }
    json_object_object_foreach(conf, name, value)
    {
        const vesk_conf_key *key = vesk_conf_key_find(keys, name);
        if (key == nullptr || (key->origins & origin) == 0) {
            vesk_errs_pushf(errs, "Unexpected node: \"%s\"", name);
            return VESK_RC_FAILURE;
        }
        vesk_grc grc = vesk_conf_validate_value(errs, key, value, origin);
        if (grc != 0)
            return grc;
    }
    return 0;
}

vesk_grc vesk_conf_prog_validate(vesk_errs **errs, const vesk_conf_prog *prog, json_object *conf,
                                 vesk_conf_origin origin)
{
    if (prog->validate != nullptr)
        return prog->validate(errs, conf, origin);
    return vesk_conf_validate(errs, conf, origin, prog->keys);
}

vesk_grc vesk_conf_str_parse(vesk_errs **errs, const vesk_conf_prog *prog, json_object **pconf,
                             const char *text, vesk_conf_origin origin)
{
    vesk_json_ref conf;
    vesk_grc grc = vesk_json_object_from_str(conf.out(), text);
    if (grc != 0)
        return vesk_errs_fail(errs, grc, "Failed parsing the configuration string");
    grc = vesk_conf_prog_validate(errs, prog, conf.get(), origin);
    if (grc != 0) {
        vesk_errs_pushs(errs, "Failed validating configuration from the string");
        return grc;
    }
    *pconf = conf.release();
    return 0;
}

vesk_grc vesk_conf_file_load(vesk_errs **errs, const vesk_conf_prog *prog, json_object **pconf,
                             const char *path)
{
    vesk_json_ref conf;
    vesk_grc grc = vesk_json_object_from_file(conf.out(), path);
    if (grc != 0)
        return vesk_errs_fail(errs, grc, "Failed loading \"%s\"", path);
    grc = vesk_conf_prog_validate(errs, prog, conf.get(), VESK_CONF_ORIGIN_FILE);
    if (grc != 0) {
        const char *msg = prog->file_invalid_msg != nullptr ? prog->file_invalid_msg
                                                            : "Failed validating contents of";
        vesk_errs_pushf(errs, "%s \"%s\"", msg, path);
        return grc;
    }
    *pconf = conf.release();
    return 0;
}

vesk_grc vesk_conf_env_load(vesk_errs **errs, const vesk_conf_prog *prog, json_object **pconf)
{
    vesk_json_ref conf;
    vesk_grc grc = vesk_conf_new_object(errs, &conf);
    if (grc != 0)
        return grc;

    const char *path = prog->env_file_var != nullptr ? getenv(prog->env_file_var) : nullptr;
    if (path != nullptr) {
        vesk_json_ref file;
        grc = vesk_conf_file_load(errs, prog, file.out(), path);
        if (grc != 0) {
            vesk_errs_pushf(errs, "Failed loading the file referenced by %s environment variable",
                            prog->env_file_var);
            return grc;
        }
        grc = vesk_conf_overlay_onto(errs, &conf, file.get(), "Failed overlaying configuration");
        if (grc != 0)
            return grc;
    }

    const char *text = prog->env_text_var != nullptr ? getenv(prog->env_text_var) : nullptr;
    if (text != nullptr) {
        vesk_json_ref parsed;
        grc = vesk_conf_str_parse(errs, prog, parsed.out(), text, VESK_CONF_ORIGIN_ENV);
        if (grc != 0) {
            vesk_errs_pushf(errs, "Failed parsing the contents of %s environment variable",
                            prog->env_text_var);
            return grc;
        }
        grc = vesk_conf_overlay_onto(errs, &conf, parsed.get(), "Failed overlaying configuration");
        if (grc != 0)
            return grc;
    }

    if (prog->env_extra != nullptr) {
        grc = prog->env_extra(errs, conf.get());
        if (grc != 0)
            return grc;
    }
    grc = vesk_conf_prog_validate(errs, prog, conf.get(), VESK_CONF_ORIGIN_ENV);
    if (grc != 0) {
        vesk_errs_pushs(errs, "Failed validating environment configuration");
        return grc;
    }
    *pconf = conf.release();
    return 0;
}

vesk_grc vesk_conf_cmd_load_args(vesk_errs **errs, const vesk_conf_prog *prog, json_object *conf,
                                 const char *help, int argc, char **argv)
{
    // The parser is process-wide state: quiet it, restart it, put it back.
    int saved_opterr = opterr;
    int saved_optind = optind;
    opterr = 0;
    optind = 0;
    int first_arg = argc;
    vesk_grc grc = vesk_conf_parse_opts(errs, prog->opts, conf, help, argc, argv, &first_arg);
    opterr = saved_opterr;
    optind = saved_optind;
    if (grc != 0)
        return grc;

    grc = vesk_conf_store_args(errs, conf, first_arg, argc, argv);
    if (grc != 0)
        return grc;
    grc = vesk_conf_prog_validate(errs, prog, conf, VESK_CONF_ORIGIN_CMD);
    if (grc != 0)
        vesk_errs_pushs(errs, "Failed to validate loaded configuration");
    return grc;
}

vesk_grc vesk_conf_format_usage(char **phelp, const char *usage, const char *name)
{
    static const char placeholder[] = "%1$s";
    const size_t placeholder_len = sizeof(placeholder) - 1;
    size_t name_len = strlen(name);
    size_t size = 1;
    for (const char *p = usage; *p != '\0';) {
        if (strncmp(p, placeholder, placeholder_len) == 0) {
            size += name_len;
            p += placeholder_len;
        } else {
            size++;
            p += (p[0] == '%' && p[1] == '%') ? 2 : 1;
        }
    }
    char *help = static_cast<char *>(malloc(size));
    if (help == nullptr)
        return vesk_grc_errno();
    char *out = help;
    for (const char *p = usage; *p != '\0';) {
        if (strncmp(p, placeholder, placeholder_len) == 0) {
            memcpy(out, name, name_len);
            out += name_len;
            p += placeholder_len;
        } else {
            *out++ = *p;
            p += (p[0] == '%' && p[1] == '%') ? 2 : 1;
        }
    }
    *out = '\0';
    *phelp = help;
    return 0;
}

vesk_grc vesk_conf_cmd_load(vesk_errs **errs, const vesk_conf_prog *prog, char **phelp,
                            json_object **pconf, int argc, char **argv)
{
    vesk_json_ref conf;
    vesk_grc grc = vesk_conf_new_object(errs, &conf);
    if (grc != 0)
        return grc;

    vesk_cstr path(strdup(vesk_conf_argv0(prog, argc, argv)));
    if (!path)
        return vesk_errs_fail(errs, vesk_grc_errno(), "Failed allocating a copy of program path");
    const char *slash = strrchr(path.get(), '/');
    const char *base = slash != nullptr ? slash + 1 : path.get();
    vesk_cstr name;
    if (prog->cmd_name != nullptr) {
        char *named = nullptr;
        grc = prog->cmd_name(errs, conf.get(), base, &named);
        if (grc != 0)
            return grc;
        name.reset(named);
    } else {
        name.reset(strdup(base));
        if (!name)
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed allocating program name");
    }

    char *formatted = nullptr;
    grc = vesk_conf_format_usage(&formatted, prog->usage, name.get());
    if (grc != 0)
        return vesk_errs_fail(errs, grc, "Failed formatting help message");
    vesk_cstr help(formatted);

    grc = vesk_conf_cmd_load_args(errs, prog, conf.get(), help.get(), argc, argv);
    if (grc != 0) {
        vesk_errs_pushs(errs, "Failed extracting configuration from options and arguments");
        return grc;
    }
    grc = vesk_conf_prog_validate(errs, prog, conf.get(), VESK_CONF_ORIGIN_CMD);
    if (grc != 0) {
        vesk_errs_pushs(errs, "Validation of loaded configuration failed");
        return grc;
    }
    *phelp = help.release();
    *pconf = conf.release();
    return 0;
}

vesk_grc vesk_conf_load(vesk_errs **errs, const vesk_conf_prog *prog, char **phelp,
                        json_object **pconf, int argc, char **argv)
{
    vesk_json_ref conf;
    vesk_grc grc = vesk_conf_new_object(errs, &conf);
    if (grc != 0)
        return grc;
    const char *argv0 = prog->installed_only         ? nullptr
                        : prog->prog_path != nullptr ? prog->prog_path
                                                     : vesk_conf_argv0(prog, argc, argv);

    grc = vesk_conf_load_file_layer(errs, prog, &conf, argv0, prog->default_build_rel,
                                    prog->default_inst, "default");
    if (grc != 0)
        return grc;
    grc = vesk_conf_load_file_layer(errs, prog, &conf, argv0, prog->system_build_rel,
                                    prog->system_inst, "system");
    if (grc != 0)
        return grc;

    if (prog->env_layer) {
        vesk_json_ref env;
        grc = vesk_conf_env_load(errs, prog, env.out());
        if (grc != 0) {
            vesk_errs_pushs(errs, "Failed retrieving configuration from environment variables");
            return grc;
        }
        grc = vesk_conf_overlay_onto(errs, &conf, env.get(),
                                     "Failed overlaying configuration retrieved from "
                                     "environment variables");
        if (grc != 0)
            return grc;
    }

    char *formatted = nullptr;
    vesk_json_ref cmd;
    grc = vesk_conf_cmd_load(errs, prog, &formatted, cmd.out(), argc, argv);
    if (grc != 0) {
        vesk_errs_pushs(errs, "Failed retrieving configuration from command line");
        return grc;
    }
    vesk_cstr help(formatted);
    grc = vesk_conf_overlay_onto(errs, &conf, cmd.get(),
                                 "Failed overlaying command-line configuration");
    if (grc != 0)
        return grc;

    *phelp = help.release();
    *pconf = conf.release();
    return 0;
}

vesk_grc vesk_conf_generic_opts(vesk_errs **errs, json_object *conf, const char *help, FILE *out,
                                bool *pexit)
{
    *pexit = false;
    if (vesk_conf_flag(conf, "help")) {
        fprintf(out, "%s\n", help);
        *pexit = true;
    } else if (vesk_conf_flag(conf, "version")) {
        fputs(vesk_version, out);
        *pexit = true;
    } else if (vesk_conf_flag(conf, "configuration")) {
        const char *text = json_object_to_json_string_ext(conf, JSON_C_TO_STRING_PRETTY);
        if (text == nullptr)
            return vesk_errs_fail(errs, vesk_conf_nomem, "Failed formatting configuration JSON");
        fprintf(out, "%s\n", text);
        *pexit = true;
    }
    if (*pexit)
        fflush(out);
    return 0;
}

bool vesk_conf_flag(json_object *conf, const char *path)
{
    json_object *value = nullptr;
    bool found = false;
    if (vesk_json_object_object_get_path(conf, path, &value, &found) != 0 || !found)
        return false;
    return json_object_is_type(value, json_type_boolean) && json_object_get_boolean(value);
}
