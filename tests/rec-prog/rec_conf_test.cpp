// Unit tests of vesk-rec's configuration module: key tables, options, the
// environment layer and the recorded command line.
#include "rec-prog/rec_conf.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/json_misc.h"
#include "lib/misc.h"
#include "lib/rc.h"
#include "rec-prog/rec_conf_cmd.h"
#include "rec-prog/rec_conf_validate.h"
#include "rec/syslog_misc.h"

namespace {

// The messages of a stack, oldest first, one per line.
std::string stack_text(vesk_errs *errs)
{
    std::string text;
    std::vector<const char *> msgs;
    // The list runs from the newest message to the oldest, so inserting at the front restores the
    // order of reporting. A null stack gives an empty text.
    for (vesk_errs *node = errs; node != nullptr; node = node->next)
        msgs.insert(msgs.begin(), node->msg);
    for (const char *msg : msgs)
        text += std::string(msg) + "\n";
    return text;
}

// Owns an error stack for one check.
struct Errs {
    // Loaders get the address of top and push onto it. Hand an Errs on by pointer, since a copy
    // would destroy the same stack twice.
    vesk_errs *top = nullptr;
    ~Errs() { vesk_errs_destroy(&top); }
    std::string text() const { return stack_text(top); }
};

// The returned reference owns the object. Text that does not parse gives a null reference, so a
// typing slip in a test table shows up as a null conf.
vesk_json_ref parse(const char *text)
{
    return vesk_json_ref(json_tokener_parse(text));
}

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        // The old value is copied into old_ before the change, because the pointer from getenv may
        // stop being valid once setenv or unsetenv runs.
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests here pass string
    // literals.
    const char *name_;
    // Tells a variable that was unset from one that was set to an empty string, so that the
    // destructor restores the right state.
    bool had_ = false;
    std::string old_;
};

struct ValidateCase {
    const char *text;
    vesk_conf_origin origin;
    // The expected text doubles as the expected result: an empty one means the call must return 0,
    // any other VESK_RC_FAILURE.
    const char *errors;  // expected stack, empty when valid
};

TEST(RecConfValidate, KeysTypesValuesAndOrigins)
{
    const vesk_conf_origin F = VESK_CONF_ORIGIN_FILE, E = VESK_CONF_ORIGIN_ENV,
                           C = VESK_CONF_ORIGIN_CMD;
    // A bad key inside a section leaves two messages, the key's own first and then the section's:
    // a rate of -1 gives the "rate" line followed by the "limit" line. The same key can be valid
    // for one origin only, as "semaphore" is accepted from the command line but refused from the
    // file and the environment.
    const ValidateCase cases[] = {
        {R"({"latency": 1, "payload": 32, "writer": "syslog",
             "log": {"input": true, "output": false, "window": true},
             "limit": {"rate": 0, "burst": 0, "action": "drop"},
             "file": {"path": "/x"}, "syslog": {"facility": "local7", "priority": "debug"}})",
         F, ""},
        {R"({"semaphore": "/s", "help": true, "version": false, "configuration": true,
             "args": ["a", "b"]})",
         C, ""},
        {R"({"semaphore": "/s"})", E, "Unexpected node: \"semaphore\"\n"},
        {R"({"semaphore": "/s"})", F, "Unexpected node: \"semaphore\"\n"},
        {R"({"help": true})", F, "Unexpected node: \"help\"\n"},
        {R"({"args": []})", E, "Unexpected node: \"args\"\n"},
        {R"({"notice": "x"})", F, "Unexpected node: \"notice\"\n"},
        {R"({"shell": "/bin/sh"})", C, "Unexpected node: \"shell\"\n"},
        {R"({"latency": 0})", F, "Invalid \"latency\" value: 0\n"},
        {R"({"latency": 1.5})", F, "Invalid \"latency\" type: double\n"},
        {R"({"payload": 31})", C, "Invalid \"payload\" value: 31\n"},
        {R"({"writer": "File"})", F, "Invalid \"writer\" value: File\n"},
        {R"({"writer": null})", F, "Invalid \"writer\" type: null\n"},
        {R"({"log": {"input": "yes"}})", F,
         "Invalid \"input\" type: string\nFailed to validate \"log\" section\n"},
        {R"({"log": {"keystrokes": true}})", F,
         "Unexpected node: \"keystrokes\"\nFailed to validate \"log\" section\n"},
        {R"({"limit": {"rate": -1}})", F,
         "Invalid \"rate\" value: -1\nFailed to validate \"limit\" section\n"},
        {R"({"limit": {"action": "PASS"}})", F,
         "Invalid \"action\" value: PASS\nFailed to validate \"limit\" section\n"},
        {R"({"syslog": {"facility": "local8"}})", F,
         "Invalid \"facility\" value: local8\nFailed to validate \"syslog\" section\n"},
        {R"({"syslog": {"priority": "none"}})", F,
         "Invalid \"priority\" value: none\nFailed to validate \"syslog\" section\n"},
        {R"({"file": {"path": 1}})", F,
         "Invalid \"path\" type: int\nFailed to validate \"file\" section\n"},
        {R"({"file": "/x"})", F, "Invalid \"file\" type: string\n"},
        {R"({"args": ["a", 2]})", C, "Invalid \"args\" item #1 type: int\n"},
        // The first problem stops the walk.
        {R"({"latency": 0, "payload": 0})", F, "Invalid \"latency\" value: 0\n"},
    };
    for (const ValidateCase &c : cases) {
        SCOPED_TRACE(c.text);
        vesk_json_ref conf = parse(c.text);
        ASSERT_TRUE(conf);
        Errs errs;
        vesk_grc grc = vesk_rec_conf_validate(&errs.top, conf.get(), c.origin);
        EXPECT_EQ(errs.text(), c.errors);
        EXPECT_EQ(grc, c.errors[0] == '\0' ? 0 : VESK_RC_FAILURE);
    }
}

// The words a configuration may give are the settable names of the writer's
// own tables: every one of them maps to a number, the names accepted before
// the aliases joined stay accepted, the system's pseudo-names and other
// spellings are refused.
TEST(RecConfValidate, FacilityAndPriorityWordsAreTheWritersNames)
{
    // The table of words ends with a null pointer, and map turns a word into its syslog number,
    // negative when the word is unknown.
    const struct {
        const char *key;
        const char *const *words;
        int (*map)(const char *name);
        std::vector<std::string> accepted;
        std::vector<std::string> refused;
    } lists[] = {
        {"facility",
         vesk_rec_conf_syslog_facility_words,
         vesk_syslog_facility_from_str,
         {"auth",   "authpriv", "cron",   "daemon", "ftp",    "kern",   "local0",
          "local1", "local2",   "local3", "local4", "local5", "local6", "local7",
          "lpr",    "mail",     "news",   "syslog", "user",   "uucp",   "security"},
         {"mark", "Auth", "local8", ""}},
        {"priority",
         vesk_rec_conf_syslog_priority_words,
         vesk_syslog_priority_from_str,
         {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug", "error", "panic",
          "warn"},
         {"none", "INFO", "fatal", ""}},
    };
    for (const auto &list : lists) {
        std::vector<std::string> words;
        for (const char *const *word = list.words; *word != nullptr; word++) {
            words.push_back(*word);
            EXPECT_GE(list.map(*word), 0) << *word;
        }
        // The accepted words are distinct and are validated one by one below, so equal counts mean
        // that the table holds nothing beyond them. A word added to the table must be added to the
        // list here as well.
        EXPECT_EQ(words.size(), list.accepted.size()) << list.key;
        // Builds a one-key section such as {"syslog": {"facility": "cron"}}. The word is pasted in
        // unescaped, so it must not contain quotes or backslashes.
        auto validate = [&](const std::string &word) {
            std::string text =
                std::string(R"({"syslog": {")") + list.key + R"(": ")" + word + "\"}}";
            vesk_json_ref conf = parse(text.c_str());
            Errs errs;
            return vesk_rec_conf_validate(&errs.top, conf.get(), VESK_CONF_ORIGIN_FILE);
        };
        for (const std::string &word : list.accepted)
            EXPECT_EQ(validate(word), 0) << list.key << " " << word;
        // "Auth" and "INFO" differ from accepted words only in case, which pins the match as
        // case-sensitive.
        for (const std::string &word : list.refused)
            EXPECT_EQ(validate(word), VESK_RC_FAILURE) << list.key << " " << word;
    }
}

// Runs the command-line layer over the given words (argv[0] first).
vesk_grc cmd_load(Errs *errs, std::vector<std::string> words, vesk_json_ref *conf,
                  std::string *help)
{
    // The pointers lead into the strings of words, which is taken by value so that the loader gets
    // writable buffers that live until it returns.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    // The closing null follows the convention of main's argv and is not part of the count passed
    // below.
    argv.push_back(nullptr);
    char *help_raw = nullptr;
    vesk_grc grc = vesk_rec_conf_cmd_load(&errs->top, &help_raw, conf->out(),
                                          static_cast<int>(words.size()), argv.data());
    // Ownership is taken before anything else so that the text is released on return, whatever the
    // result. When no help text was produced, *help keeps its old content.
    vesk_cstr owned(help_raw);
    if (owned)
        *help = owned.get();
    return grc;
}

TEST(RecConfCmd, UsageNamesTheProgramByItsBaseName)
{
    Errs errs;
    vesk_json_ref conf;
    std::string help;
    ASSERT_EQ(cmd_load(&errs, {"/some/dir/recorder"}, &conf, &help), 0) << errs.text();
    // rfind with position 0 can match only at the start, so this checks the prefix of the help
    // text and, with it, that the directory was cut from the program name.
    EXPECT_EQ(help.rfind("Usage: recorder [OPTION...] [CMD_FILE [CMD_ARG...]]\n", 0), 0u);
    // Every description starts after 35 characters.
    for (size_t pos = help.find("\n    "); pos != std::string::npos;
         pos = help.find("\n    ", pos + 1)) {
        // pos is the newline before an option line, so the line itself starts at pos + 1 and has
        // end - pos - 1 characters.
        size_t end = help.find('\n', pos + 1);
        std::string line = help.substr(pos + 1, end - pos - 1);
        EXPECT_EQ(line[34], ' ') << line;
        EXPECT_NE(line[35], ' ') << line;
    }
    // The help must end with an empty line.
    EXPECT_EQ(help.substr(help.size() - 2), "\n\n");
}

struct OptCase {
    std::vector<std::string> args;
    // Dots separate nested objects: "limit.rate" is the "rate" key inside "limit".
    const char *path;   // where the value lands
    const char *value;  // its JSON text
};

TEST(RecConfCmd, EachOptionStoresItsKindAtItsPath)
{
    // The rows mix the ways of giving a value: attached to a short option ("-hOFF"), after an
    // equals sign, or as the next word. A switch without a value means true, and the words for
    // true and false are taken in any case. The blanks around " 12 " are dropped.
    const OptCase cases[] = {
        {{"-h"}, "help", "true"},
        {{"-hOFF"}, "help", "false"},
        {{"--version=Yes"}, "version", "true"},
        {{"-v"}, "version", "true"},
        {{"--configuration=no"}, "configuration", "false"},
        {{"--latency", " 12 "}, "latency", "12"},
        {{"--payload=32"}, "payload", "32"},
        {{"-w", "file"}, "writer", "\"file\""},
        {{"--writer=syslog"}, "writer", "\"syslog\""},
        {{"--semaphore=/run/ready"}, "semaphore", "\"\\/run\\/ready\""},
        {{"--log-input"}, "log.input", "true"},
        {{"--log-output=off"}, "log.output", "false"},
        {{"--log-window=TRUE"}, "log.window", "true"},
        {{"--limit-rate=0"}, "limit.rate", "0"},
        {{"--limit-burst=65536"}, "limit.burst", "65536"},
        {{"--limit-action=delay"}, "limit.action", "\"delay\""},
        {{"-o/var/x.log"}, "file.path", "\"\\/var\\/x.log\""},
        {{"--file-path", "rel.log"}, "file.path", "\"rel.log\""},
        {{"--syslog-facility=authpriv"}, "syslog.facility", "\"authpriv\""},
        {{"--syslog-priority=notice"}, "syslog.priority", "\"notice\""},
    };
    for (const OptCase &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> words = {"vesk-rec"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        Errs errs;
        vesk_json_ref conf;
        std::string help;
        ASSERT_EQ(cmd_load(&errs, words, &conf, &help), 0) << errs.text();
        json_object *value = nullptr;
        bool found = false;
        ASSERT_EQ(vesk_json_object_object_get_path(conf.get(), c.path, &value, &found), 0);
        ASSERT_TRUE(found);
        // Comparing JSON text checks the type as well as the value, since a number stored as a
        // string would appear in quotes. json-c escapes slashes even in plain output, hence the
        // "\/" in the expected paths.
        EXPECT_STREQ(json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN), c.value);
    }
}

TEST(RecConfCmd, RangeLimitsOfTheIntegerOptions)
{
    // The values lie on both sides of the lower limits: latency starts at 1, payload at 32, and
    // the rate and burst at 0. Hexadecimal is not accepted as a number.
    struct {
        const char *arg;
        bool ok;
    } cases[] = {
        {"--latency=1", true},     {"--latency=0", false},      {"--payload=32", true},
        {"--payload=31", false},   {"--limit-rate=0", true},    {"--limit-rate=-1", false},
        {"--limit-burst=0", true}, {"--limit-burst=-5", false}, {"--latency=0x10", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        Errs errs;
        vesk_json_ref conf;
        std::string help;
        // Only success or failure is compared here, not the particular error code.
        EXPECT_EQ(cmd_load(&errs, {"vesk-rec", c.arg}, &conf, &help) == 0, c.ok) << errs.text();
    }
}

TEST(RecConfCmd, SessionOnlyOptionsDoNotExist)
{
    for (const char *arg : {"-l", "--login", "-c", "--notice=x"}) {
        SCOPED_TRACE(arg);
        Errs errs;
        vesk_json_ref conf;
        std::string help;
        EXPECT_NE(cmd_load(&errs, {"vesk-rec", arg}, &conf, &help), 0);
        // The message is searched for within the stack, so other lines may stand around it.
        EXPECT_NE(errs.text().find("Unknown option encountered"), std::string::npos);
    }
}

TEST(RecConfEnv, TextOverridesTheFileAndBothAreValidated)
{
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/vesk-rec-conf-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/env.conf";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(R"({"latency": 5, "payload": 64})", f);
    // Closing flushes the buffered text; without it the loader could find an empty file.
    fclose(f);
    {
        // Both variables are restored at the end of this block, before the next block sets up its
        // own state.
        ScopedEnv file_var("VESK_REC_CONF_FILE", file.c_str());
        ScopedEnv text_var("VESK_REC_CONF_TEXT", R"({"latency": 7})");
        Errs errs;
        vesk_json_ref conf;
        ASSERT_EQ(vesk_rec_conf_env_load(&errs.top, conf.out()), 0) << errs.text();
        // The text's keys come after those it does not set.
        EXPECT_STREQ(json_object_to_json_string_ext(conf.get(), JSON_C_TO_STRING_PLAIN),
                     R"({"payload":64,"latency":7})");
    }
    {
        // With neither variable set the load still succeeds and gives an empty object, not a null
        // one.
        ScopedEnv file_var("VESK_REC_CONF_FILE", nullptr);
        ScopedEnv text_var("VESK_REC_CONF_TEXT", nullptr);
        Errs errs;
        vesk_json_ref conf;
        ASSERT_EQ(vesk_rec_conf_env_load(&errs.top, conf.out()), 0);
        EXPECT_STREQ(json_object_to_json_string_ext(conf.get(), JSON_C_TO_STRING_PLAIN), "{}");
    }
    // The file has to go first, because rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(dir);
}

struct ProgCase {
    const char *conf;
    const char *shell;  // $SHELL, or null for unset
    std::vector<std::string> argv;
};

TEST(RecConfGetProg, ArgumentsShellOrPasswordEntry)
{
    errno = 0;
    const passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // Copied at once, because getpwuid returns storage that a later password lookup may overwrite.
    std::string login_shell = pw->pw_shell;
    // Given arguments win over $SHELL, and an empty argument is kept in its place. With an empty
    // list the program is $SHELL, and the password entry's shell is used when that is unset.
    const ProgCase cases[] = {
        {R"({"args": ["ls", "-l", ""]})", "/bin/zsh", {"ls", "-l", ""}},
        {R"({"args": []})", "/bin/zsh", {"/bin/zsh"}},
        {R"({"args": []})", nullptr, {login_shell}},
    };
    for (const ProgCase &c : cases) {
        SCOPED_TRACE(c.conf);
        ScopedEnv shell("SHELL", c.shell);
        vesk_json_ref conf = parse(c.conf);
        Errs errs;
        const char *path = nullptr;
        char **argv_raw = nullptr;
        ASSERT_EQ(vesk_rec_conf_get_prog(&errs.top, conf.get(), &path, &argv_raw), 0);
        // Takes over the raw vector so that it is released at the end of the iteration. The name
        // path must not be used after that, as it points into the same vector.
        vesk_rec_conf_argv argv(argv_raw);
        std::vector<std::string> got;
        for (char **arg = argv.get(); *arg != nullptr; arg++)
            got.emplace_back(*arg);
        EXPECT_EQ(got, c.argv);
        // This compares addresses, not text: path has to be the very pointer held in the first
        // slot of argv.
        EXPECT_EQ(path, argv.get()[0]);
    }
}

// A missing "args" key is an error, unlike the empty list above, which selects a shell. On failure
// both outputs must stay null, leaving the caller nothing to release.
TEST(RecConfGetProg, MissingArgumentsFail)
{
    vesk_json_ref conf = parse("{}");
    Errs errs;
    const char *path = nullptr;
    char **argv = nullptr;
    EXPECT_EQ(vesk_rec_conf_get_prog(&errs.top, conf.get(), &path, &argv), VESK_RC_FAILURE);
    EXPECT_EQ(errs.text(), "Positional arguments are not specified\n");
    EXPECT_EQ(argv, nullptr);
    EXPECT_EQ(path, nullptr);
}

}  // namespace
