// Table-driven configuration loading: validation of a JSON configuration
// against a table of keys, command-line parsing against a table of options,
// the file, text, environment and command-line layers, the whole layered
// load and the generic --help/--version/--configuration handling.
//
// A program describes itself with one vesk_conf_prog (its key tables, its
// options, usage template, files and environment variables) and its loader
// functions become one-line calls of the vesk_conf_* functions below.
// Every function pushes its messages onto the error stack and returns a
// non-zero code on failure (the generic failure code VESK_RC_FAILURE for
// validation and option errors); outputs are stored only on success and
// every intermediate object is released on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <json-c/json.h>

#include "lib/errs.h"
#include "lib/grc.h"

// Where a configuration object came from. Bits, so that a key can list the
// origins it is accepted from.
enum vesk_conf_origin : unsigned {
    VESK_CONF_ORIGIN_FILE = 1u << 0,  // default, system or environment-named file
    VESK_CONF_ORIGIN_ENV = 1u << 1,   // environment text and the environment layer
    VESK_CONF_ORIGIN_CMD = 1u << 2,   // the command line
};
inline constexpr unsigned VESK_CONF_ORIGINS_ANY =
    VESK_CONF_ORIGIN_FILE | VESK_CONF_ORIGIN_ENV | VESK_CONF_ORIGIN_CMD;

// What a key holds.
enum vesk_conf_key_kind {
    VESK_CONF_KEY_BOOL,     // JSON boolean
    VESK_CONF_KEY_INT,      // JSON integer within [min, max]
    VESK_CONF_KEY_DOUBLE,   // JSON double (not an integer) >= dmin
    VESK_CONF_KEY_STRING,   // any JSON string
    VESK_CONF_KEY_WORD,     // JSON string equal (case-sensitive) to one of words
    VESK_CONF_KEY_SECTION,  // JSON object validated by its own key table
    VESK_CONF_KEY_ARGS,     // JSON array of strings
};

// Type of a validator: checks conf (any JSON value) for the origin; returns 0
// or VESK_RC_FAILURE with the messages pushed.
typedef vesk_grc (*vesk_conf_validate_fn)(vesk_errs **errs, json_object *conf,
                                          vesk_conf_origin origin);

// One key of a table; a table is an array ended by an entry with a null name.
// Fields after `origins` are used only by the kinds that name them; leave the
// others zero (designated initialisers: {.name = "latency", .kind =
// VESK_CONF_KEY_INT, .origins = VESK_CONF_ORIGINS_ANY, .min = 1, .max =
// INT64_MAX}).
struct vesk_conf_key {
    const char *name;  // key within its section; null ends the table
    vesk_conf_key_kind kind;
    unsigned origins;                // vesk_conf_origin bits accepting the key
    int64_t min;                     // INT: lowest allowed value
    int64_t max;                     // INT: highest allowed value
    double dmin;                     // DOUBLE: lowest allowed value
    const char *const *words;        // WORD: allowed words, null-terminated
    const vesk_conf_key *section;    // SECTION: the section's key table
    vesk_conf_validate_fn validate;  // SECTION, optional: validator to call
                                     // instead of walking `section` (a
                                     // program's named section validator)
};

// Validates conf against a key table, walking its keys in order and
// stopping at the first problem:
//   conf not an object:        "Invalid configuration type: %s" (JSON type name)
//   key not in the table or not accepted from origin: "Unexpected node: \"%s\""
//   wrong JSON type:           "Invalid \"%s\" type: %s" (json_type_to_name)
//   integer out of range:      "Invalid \"%s\" value: %ld"
//   double below dmin or NaN:  "Invalid \"%s\" value: %g"
//   word not allowed:          "Invalid \"%s\" value: %s"
//   args item not a string:    "Invalid \"%s\" item #%zu type: %s" (index from 0)
//   section failed:            its own messages, then "Failed to validate \"%s\" section"
// Returns 0 or VESK_RC_FAILURE.
vesk_grc vesk_conf_validate(vesk_errs **errs, json_object *conf, vesk_conf_origin origin,
                            const vesk_conf_key *keys);

// How an option's argument becomes a value.
enum vesk_conf_opt_kind {
    VESK_CONF_OPT_BOOL,    // optional attached argument: none = true;
                           // yes/on/true, no/off/false in any case
    VESK_CONF_OPT_INT,     // required; "%ld %n" read whole, within [min, max]
    VESK_CONF_OPT_DOUBLE,  // required; "%lf %n" read whole, >= dmin; stored as double
    VESK_CONF_OPT_WORD,    // required; one of words exactly; stored as string
    VESK_CONF_OPT_STRING,  // required; stored as string
};

// One command-line option; a table is an array ended by an entry with a null
// long_name. Label in messages: "-h/--help" with a short letter, "--latency"
// without.
struct vesk_conf_opt {
    const char *long_name;  // without dashes; null ends the table
    char short_name;        // short letter, or 0 for none
    vesk_conf_opt_kind kind;
    const char *path;          // dotted configuration path of the value
    int64_t min;               // INT: lowest allowed value
    int64_t max;               // INT: highest allowed value
    double dmin;               // DOUBLE: lowest allowed value
    const char *const *words;  // WORD: allowed words, null-terminated
};

// Everything that makes one program's loader.
struct vesk_conf_prog {
    const char *name;               // program name used when argv[0] is missing
    const vesk_conf_key *keys;      // top-level key table
    const vesk_conf_opt *opts;      // option table
    const char *usage;              // usage template; every "%1$s" stands for
                                    // the program name, "%%" for "%"
    const char *default_build_rel;  // "../vesk-rec.default.conf"
    const char *default_inst;       // "/usr/share/vesk/vesk-rec.default.conf"
    const char *system_build_rel;   // "../vesk-rec.conf"
    const char *system_inst;        // "/etc/vesk/vesk-rec.conf"
    bool env_layer;                 // the program has an environment layer
    const char *env_file_var;       // "VESK_REC_CONF_FILE"; null: not consulted
    const char *env_text_var;       // "VESK_REC_CONF_TEXT"; null: not consulted
    // Text before the quoted path when a file does not validate:
    // "Failed validating contents of" (recorders), "Invalid contents of" (player).
    const char *file_invalid_msg;
    // Optional: the program's validator (vesk_rec_conf_validate); absent:
    // vesk_conf_validate over `keys`.
    vesk_conf_validate_fn validate;
    // Optional: program-specific additions to the environment layer, called
    // on the merged environment object before it is validated.
    vesk_grc (*env_extra)(vesk_errs **errs, json_object *conf);
    // Optional: program-name rules, called with the command-line object
    // before option parsing and the base name of argv[0]; may store values in
    // conf; stores in *pname a malloc'd program name for the usage text.
    // Absent: the base name itself.
    vesk_grc (*cmd_name)(vesk_errs **errs, json_object *conf, const char *base, char **pname);
    // Optional: the program path from which the whole load looks for a
    // build tree instead of argv[0] (a privileged program passes
    // "/proc/self/exe", since its caller chooses argv[0]). The usage text
    // still names the program after argv[0].
    const char *prog_path;
    // Only the installed configuration files are read, never a build tree's,
    // whatever argv[0] or prog_path names: a privileged program, since the
    // caller can hard-link it into a ".libs" folder of their own.
    bool installed_only;
};

// Runs prog->validate, or vesk_conf_validate over prog->keys.
vesk_grc vesk_conf_prog_validate(vesk_errs **errs, const vesk_conf_prog *prog, json_object *conf,
                                 vesk_conf_origin origin);

// Parses configuration text (vesk_json_object_from_str: exactly one JSON
// value) and validates it for the origin. Failures: the json-range code and "Failed parsing the configuration
// string"; "Failed validating configuration from the string". On success
// stores a new reference in *pconf.
vesk_grc vesk_conf_str_parse(vesk_errs **errs, const vesk_conf_prog *prog, json_object **pconf,
                             const char *text, vesk_conf_origin origin);

// Reads a file and validates it with the origin "file". Failures: the code
// and "Failed loading \"%s\""; prog->file_invalid_msg + " \"%s\"".
vesk_grc vesk_conf_file_load(vesk_errs **errs, const vesk_conf_prog *prog, json_object **pconf,
                             const char *path);

// The environment layer: an empty object, the file named by env_file_var,
// the text of env_text_var (overriding the file), env_extra, then validation
// with the origin "environment". Messages name the program's variables:
// "Failed loading the file referenced by %s environment variable",
// "Failed parsing the contents of %s environment variable",
// "Failed overlaying configuration", "Failed validating environment
// configuration", "Failed creating configuration object".
vesk_grc vesk_conf_env_load(vesk_errs **errs, const vesk_conf_prog *prog, json_object **pconf);

// Parses the options of argv (getopt_long with "+:" and the table's letters,
// its error printing off and its scan position reset; both restored
// afterwards) into conf, last occurrence winning, stores the remaining
// arguments as the string array "args" and validates conf with the origin
// "command line". help (the usage text) is appended to option errors:
//   "Invalid %s option value: %s,\nexpecting yes/on/true or no/off/false\n%s"
//   "Invalid %s option value: %s\n%s"
//   "Option %s has no value"
//   "Option -%c/--%s argument is missing\n%s", "Option --%s argument is
//   missing\n%s", "Option -%c argument is missing\n%s"
//   "Unknown option encountered: -%c\n%s", "Unknown option encountered\n%s"
//   "Unknown option code: %d"
//   "Failed to validate loaded configuration"
// Option errors return VESK_RC_FAILURE. conf is the caller's object: on
// failure it may hold the options stored before the one that failed.
vesk_grc vesk_conf_cmd_load_args(vesk_errs **errs, const vesk_conf_prog *prog, json_object *conf,
                                 const char *help, int argc, char **argv);

// The command-line layer: formats the usage text with the program name (the
// base name of argv[0], or what prog->cmd_name gives), parses the options
// ("Failed extracting configuration from options and arguments" on failure),
// validates with the origin "command line" ("Validation of loaded
// configuration failed"). On success stores the malloc'd usage text in *phelp
// and a new reference in *pconf.
vesk_grc vesk_conf_cmd_load(vesk_errs **errs, const vesk_conf_prog *prog, char **phelp,
                            json_object **pconf, int argc, char **argv);

// The whole load: default file, system file, environment layer (when
// prog->env_layer), command line, each overlaid on the result so far, with
// the messages "Failed finding/loading/overlaying default configuration",
// "... system configuration", "Failed retrieving configuration from
// environment variables", "Failed overlaying configuration retrieved from
// environment variables", "Failed retrieving configuration from command
// line", "Failed overlaying command-line configuration". On success stores
// the malloc'd usage text in *phelp and the merged configuration in *pconf.
vesk_grc vesk_conf_load(vesk_errs **errs, const vesk_conf_prog *prog, char **phelp,
                        json_object **pconf, int argc, char **argv);

// Formats a usage template: every "%1$s" becomes name, "%%" becomes "%".
// Stores a malloc'd text in *phelp; returns 0 or the errno-range code.
vesk_grc vesk_conf_format_usage(char **phelp, const char *usage, const char *name);

// The generic options of a loaded configuration, in this order: "help" true
// writes help and a line end; "version" true writes vesk_version;
// "configuration" true writes conf pretty-printed and a line end ("Failed
// formatting configuration JSON" with the code when formatting fails). When
// one of them was acted on, *pexit is set to true and the program exits with
// status 0; otherwise *pexit is false. Returns 0 or the code of a failure.
vesk_grc vesk_conf_generic_opts(vesk_errs **errs, json_object *conf, const char *help, FILE *out,
                                bool *pexit);

// True when the value at the dotted path exists and is the boolean true.
bool vesk_conf_flag(json_object *conf, const char *path);
