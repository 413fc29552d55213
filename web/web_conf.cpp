// vesk-web's configuration: keys, options, usage text and files.
#include "web/web_conf.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "play/play_conf_cmd.h"
#include "play/play_conf_validate.h"

namespace {

// Describes, as constant tables, what vesk-web can be configured with, and hands them to the
// general loader. The key tables form a tree giving each setting its type, range and permitted
// origins, and the option table ties command-line options to places in that tree by dotted path,
// so "file.dir" is "dir" inside the "file" section. The option list is put together at start-up
// from the program's own options and the player's search options. One program description then
// points at the tables, the usage text and the file locations, and the load function passes it on.
constexpr unsigned FILES = VESK_CONF_ORIGIN_FILE | VESK_CONF_ORIGIN_CMD;
// FILES contains this bit too, so a key marked FILES may come from a file or an option, while a
// key marked CMD may come from the command line alone.
constexpr unsigned CMD = VESK_CONF_ORIGIN_CMD;

// Shared by the "reader" key and the --reader option, so both take the same words. The null
// pointer ends the list.
const char *const reader_words[] = {"file", "es", nullptr};

// The range of "rescan" is in milliseconds, a tenth of a second to one hour, and is repeated at
// --file-rescan below; change both together.
const vesk_conf_key file_keys[] = {
    {.name = "dir", .kind = VESK_CONF_KEY_STRING, .origins = FILES},
    {.name = "rescan", .kind = VESK_CONF_KEY_INT, .origins = FILES, .min = 100, .max = 3600000},
    {.name = nullptr},
};

// Nothing here ties the two together: serve() is what refuses a certificate without a key, or a
// key without a certificate.
const vesk_conf_key tls_keys[] = {
    {.name = "cert", .kind = VESK_CONF_KEY_STRING, .origins = FILES},
    {.name = "key", .kind = VESK_CONF_KEY_STRING, .origins = FILES},
    {.name = nullptr},
};

// The root of the tree. An option's path has to name a key found from here, so a new setting needs
// an entry both here and in the options. "args" has no option entry, being the plain arguments.
const vesk_conf_key keys[] = {
    {.name = "help", .kind = VESK_CONF_KEY_BOOL, .origins = CMD},
    {.name = "version", .kind = VESK_CONF_KEY_BOOL, .origins = CMD},
    {.name = "configuration", .kind = VESK_CONF_KEY_BOOL, .origins = CMD},
    {.name = "listen", .kind = VESK_CONF_KEY_STRING, .origins = FILES},
    {.name = "page", .kind = VESK_CONF_KEY_STRING, .origins = FILES},
    {.name = "passwords", .kind = VESK_CONF_KEY_STRING, .origins = FILES},
    {.name = "keyframe", .kind = VESK_CONF_KEY_INT, .origins = FILES, .min = 0, .max = 3600000},
    {.name = "reader", .kind = VESK_CONF_KEY_WORD, .origins = FILES, .words = reader_words},
    {.name = "file", .kind = VESK_CONF_KEY_SECTION, .origins = FILES, .section = file_keys},
    // The same search settings as the player's, checked by its validator.
    {.name = "es",
     .kind = VESK_CONF_KEY_SECTION,
     .origins = FILES,
     .validate = vesk_play_conf_validate_es},
    {.name = "tls", .kind = VESK_CONF_KEY_SECTION, .origins = FILES, .section = tls_keys},
    {.name = "lax", .kind = VESK_CONF_KEY_BOOL, .origins = FILES},
    {.name = "args", .kind = VESK_CONF_KEY_ARGS, .origins = CMD},
    {.name = nullptr},
};

// Unlike the key tables this one has no null entry at its end: all_opts() appends more options
// after these and closes the list itself.
const vesk_conf_opt own_opts[] = {
    {.long_name = "help", .short_name = 'h', .kind = VESK_CONF_OPT_BOOL, .path = "help"},
    {.long_name = "version", .short_name = 'v', .kind = VESK_CONF_OPT_BOOL, .path = "version"},
    {.long_name = "configuration", .kind = VESK_CONF_OPT_BOOL, .path = "configuration"},
    {.long_name = "listen", .short_name = 'l', .kind = VESK_CONF_OPT_STRING, .path = "listen"},
    {.long_name = "page", .kind = VESK_CONF_OPT_STRING, .path = "page"},
    {.long_name = "passwords", .kind = VESK_CONF_OPT_STRING, .path = "passwords"},
    {.long_name = "keyframe",
     .kind = VESK_CONF_OPT_INT,
     .path = "keyframe",
     .min = 0,
     .max = 3600000},
    {.long_name = "reader",
     .short_name = 'r',
     .kind = VESK_CONF_OPT_WORD,
     .path = "reader",
     .words = reader_words},
    {.long_name = "file-dir", .short_name = 'd', .kind = VESK_CONF_OPT_STRING, .path = "file.dir"},
    {.long_name = "file-rescan",
     .kind = VESK_CONF_OPT_INT,
     .path = "file.rescan",
     .min = 100,
     .max = 3600000},
    {.long_name = "tls-cert", .kind = VESK_CONF_OPT_STRING, .path = "tls.cert"},
    {.long_name = "tls-key", .kind = VESK_CONF_OPT_STRING, .path = "tls.key"},
    {.long_name = "lax", .kind = VESK_CONF_OPT_BOOL, .path = "lax"},
};

// vesk-web's own options, then the player's search options ("es.*") as
// the player has them, so the two take the same search settings.
std::vector<vesk_conf_opt> all_opts()
{
    // std::end takes in the whole array, so a null entry added to own_opts would be copied too and
    // end the finished list before the search options.
    std::vector<vesk_conf_opt> all(std::begin(own_opts), std::end(own_opts));
    for (const vesk_conf_opt *o = vesk_play_conf_opts; o->long_name != nullptr; ++o) {
        // The dot is part of the comparison, so "es.size" is taken but a path merely starting with
        // "es" is not. Each player option before the terminator must have a path, as strncmp
        // cannot take null.
        if (std::strncmp(o->path, "es.", 3) == 0)
            all.push_back(*o);
    }
    // Must stay last: the list is passed on as a bare pointer without a length.
    all.push_back(vesk_conf_opt{.long_name = nullptr});
    return all;
}

// Must be defined before vesk_web_conf_prog, which takes its data pointer: objects in one source
// file are initialized in order of definition. Being const, the vector never reallocates, so that
// pointer stays good.
const std::vector<vesk_conf_opt> opts = all_opts();

// A printf format whose %1$s is the program name, so a literal percent sign in the text would have
// to be doubled. Defaults and units are written out by hand and must be kept in step with the
// code.
const char usage[] =
    "Usage: %1$s [OPTION...]\n"
    "Serve a web page that lists terminal I/O recordings done by vesk-rec and plays them.\n"
    "\n"
    "General options:\n"
    "    -h, --help                     Output a command-line usage message and exit\n"
    "    -v, --version                  Output version information and exit\n"
    "    --configuration                Output program configuration in JSON and exit\n"
    "    -l, --listen=HOST:PORT         Listen on HOST:PORT (default 127.0.0.1:8081)\n"
    "    --page=DIR                     Serve the page's files from DIR\n"
    "    --passwords=FILE               Require logins listed in FILE (user:hash lines)\n"
    "    --keyframe=MS                  Keep a screen for seeking every MS ms (0: none)\n"
    "    --tls-cert=FILE                Serve HTTPS with the certificate chain in FILE\n"
    "    --tls-key=FILE                 ... and the private key in FILE\n"
    "    -r, --reader=STRING            Use STRING log reader (file/es, default file)\n"
    "    --lax                          Ignore missing (dropped) log messages\n"
    "\n"
    "File reader options:\n"
    "    -d, --file-dir=DIR             Read every log file in DIR\n"
    "    --file-rescan=MS               Look for new log lines every MS ms (default 1000)\n"
    "\n"
    "Elasticsearch reader options:\n"
    "    --es-baseurl=STRING            Elasticsearch URL without query or fragment parts\n"
    "    --es-query=STRING              Elasticsearch query\n"
    "    --es-verbose                   Enable verbose output on Elasticsearch HTTP client\n"
    "    --es-paging=STRING             Page a recording by from/after (default from)\n"
    "    --es-size=NUMBER               Request NUMBER messages per page (default 100)\n"
    "    --es-cacert=FILE               Verify the server with CA certificates in FILE\n"
    "    --es-connect-timeout=SECONDS   Give up connecting after SECONDS (default 10)\n"
    "    --es-low-speed-time=SECONDS    Give up a request stalled for SECONDS (default 30)\n";

}  // namespace

// The environment is switched off, so its variable names are null. There is no check of the
// configuration as a whole either; only the "es" section names a validator.
const vesk_conf_prog vesk_web_conf_prog = {
    .name = "vesk-web",
    .keys = keys,
    .opts = opts.data(),
    .usage = usage,
    .default_build_rel = "../vesk-web.default.conf",
    .default_inst = "/usr/share/vesk/vesk-web.default.conf",
    .system_build_rel = "../vesk-web.conf",
    .system_inst = "/etc/vesk/vesk-web.conf",
    .env_layer = false,
    .env_file_var = nullptr,
    .env_text_var = nullptr,
    .file_invalid_msg = "Invalid contents of",
    .validate = nullptr,
    .env_extra = nullptr,
    .cmd_name = nullptr,
};

vesk_grc vesk_web_conf_load(vesk_errs **errs, char **phelp, json_object **pconf, int argc,
                            char **argv)
{
    return vesk_conf_load(errs, &vesk_web_conf_prog, phelp, pconf, argc, argv);
}
