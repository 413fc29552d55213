// Unit tests of vesk-rec-session's configuration module: program-name rules,
// the shell command line, key origins and the privileged load.
#include "rec-session/rec_session_conf.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/json_misc.h"
#include "lib/misc.h"
#include "lib/rc.h"
#include "rec/prog_argv.h"
#include "rec-session/rec_session_conf_cmd.h"
#include "rec-session/rec_session_conf_validate.h"

namespace {

struct Errs {
    vesk_errs *top = nullptr;
    ~Errs() { vesk_errs_destroy(&top); }
    std::string text() const
    {
        std::vector<const char *> msgs;
        for (vesk_errs *node = top; node != nullptr; node = node->next)
            msgs.insert(msgs.begin(), node->msg);
        std::string all;
        for (const char *msg : msgs)
            all += std::string(msg) + "\n";
        return all;
    }
};

std::string plain(json_object *obj)
{
    return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char *name_;
};

struct NameCase {
    const char *base;
    const char *name;  // program name for the usage text
    const char *conf;  // what the rules store
};

TEST(RecSessionConfCmd, ProgramNameRules)
{
    const NameCase cases[] = {
        {"vesk-rec-session", "vesk-rec-session", "{}"},
        {"-vesk-rec-session", "vesk-rec-session", R"({"login":true})"},
        {"vesk-rec-session-shell-bin-zsh", "vesk-rec-session", R"({"shell":"\/bin\/zsh"})"},
        {"vesk-rec-session-shell-opt-my\\-shell-bin-sh", "vesk-rec-session",
         R"({"shell":"\/opt\/my-shell\/bin\/sh"})"},
        {"-rec-shell-bin-sh", "rec", R"({"login":true,"shell":"\/bin\/sh"})"},
        // Only the first "-shell-" splits; later ones are part of the path.
        {"a-shell-x-shell-y", "a", R"({"shell":"\/x\/shell\/y"})"},
        {"a-shell-", "a", R"({"shell":"\/"})"},
        {"a-shell-tail\\", "a", R"({"shell":"\/tail\\"})"},
        {"-", "", R"({"login":true})"},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.base);
        vesk_json_ref conf(json_object_new_object());
        Errs errs;
        char *name = nullptr;
        ASSERT_EQ(vesk_rec_session_conf_cmd_name(&errs.top, conf.get(), c.base, &name), 0);
        vesk_cstr owned(name);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(plain(conf.get()), c.conf);
    }
}

// Loads the command-line layer of the given words (argv[0] first).
vesk_grc cmd_load(Errs *errs, std::vector<std::string> words, vesk_json_ref *conf)
{
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    char *help = nullptr;
    vesk_grc grc = vesk_rec_session_conf_cmd_load(&errs->top, &help, conf->out(),
                                                  static_cast<int>(words.size()), argv.data());
    free(help);
    return grc;
}

TEST(RecSessionConfCmd, OptionsOverrideTheName)
{
    Errs errs;
    vesk_json_ref conf;
    ASSERT_EQ(cmd_load(&errs, {"/bin/-vesk-rec-session", "--login=off", "-i", "x"}, &conf), 0)
        << errs.text();
    EXPECT_EQ(plain(conf.get()), R"({"login":false,"interactive":true,"args":["x"]})");
}

struct ShellCase {
    const char *conf;
    std::vector<std::string> argv;  // empty: expected failure
    const char *errors;
};

TEST(RecSessionConfGetShell, CommandLines)
{
    const ShellCase cases[] = {
        {R"({"shell": "/bin/bash", "args": []})", {"/bin/bash"}, ""},
        {R"({"shell": "/bin/bash", "login": true, "args": []})", {"-bash"}, ""},
        {R"({"shell": "bash", "login": true, "args": []})", {"-bash"}, ""},
        {R"({"shell": "/bin/sh", "command": true, "args": ["ls -l"]})",
         {"/bin/sh", "-c", "ls -l"},
         ""},
        {R"({"shell": "/bin/sh", "command": true, "interactive": true, "args": ["ls", "n"]})",
         {"/bin/sh", "-c", "ls", "n"},
         ""},
        {R"({"shell": "/bin/sh", "interactive": true, "args": []})", {"/bin/sh", "-i"}, ""},
        {R"({"shell": "/bin/sh", "command": false, "interactive": false,
             "args": ["script.sh", "a", "b"]})",
         {"/bin/sh", "script.sh", "a", "b"},
         ""},
        {R"({"shell": "/bin/sh", "command": true, "args": []})",
         {},
         "Command string is not specified\n"},
        {R"({"args": []})", {}, "Shell is not specified\n"},
        {R"({"shell": "/bin/sh"})", {}, "Positional arguments are not specified\n"},
    };
    for (const ShellCase &c : cases) {
        SCOPED_TRACE(c.conf);
        vesk_json_ref conf(json_tokener_parse(c.conf));
        ASSERT_TRUE(conf);
        Errs errs;
        const char *path = nullptr;
        char **argv_raw = nullptr;
        vesk_grc grc = vesk_rec_session_conf_get_shell(&errs.top, conf.get(), &path, &argv_raw);
        vesk_rec_conf_argv argv(argv_raw);
        EXPECT_EQ(errs.text(), c.errors);
        if (c.argv.empty()) {
            EXPECT_EQ(grc, VESK_RC_FAILURE);
            EXPECT_EQ(argv_raw, nullptr);
            continue;
        }
        ASSERT_EQ(grc, 0);
        std::vector<std::string> got;
        for (char **arg = argv.get(); *arg != nullptr; arg++)
            got.emplace_back(*arg);
        EXPECT_EQ(got, c.argv);
        json_object *shell = nullptr;
        json_object_object_get_ex(conf.get(), "shell", &shell);
        EXPECT_STREQ(path, json_object_get_string(shell));
    }
}

TEST(RecSessionConfValidate, KeyOrigins)
{
    const struct {
        const char *text;
        vesk_conf_origin origin;
        const char *errors;
    } cases[] = {
        {R"({"shell": "/bin/sh", "notice": "hi", "latency": 5})", VESK_CONF_ORIGIN_FILE, ""},
        {R"({"shell": "/bin/sh", "notice": "hi"})", VESK_CONF_ORIGIN_ENV, ""},
        {R"({"login": true, "interactive": false, "command": true, "args": []})",
         VESK_CONF_ORIGIN_CMD, ""},
        {R"({"login": true})", VESK_CONF_ORIGIN_FILE, "Unexpected node: \"login\"\n"},
        {R"({"interactive": true})", VESK_CONF_ORIGIN_ENV, "Unexpected node: \"interactive\"\n"},
        {R"({"command": true})", VESK_CONF_ORIGIN_FILE, "Unexpected node: \"command\"\n"},
        {R"({"semaphore": "/s"})", VESK_CONF_ORIGIN_CMD, "Unexpected node: \"semaphore\"\n"},
        {R"({"shell": 1})", VESK_CONF_ORIGIN_FILE, "Invalid \"shell\" type: int\n"},
        {R"({"notice": false})", VESK_CONF_ORIGIN_FILE, "Invalid \"notice\" type: boolean\n"},
        {R"({"log": {"input": 0}})", VESK_CONF_ORIGIN_FILE,
         "Invalid \"input\" type: int\nFailed to validate \"log\" section\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vesk_json_ref conf(json_tokener_parse(c.text));
        Errs errs;
        vesk_grc grc = vesk_rec_session_conf_validate(&errs.top, conf.get(), c.origin);
        EXPECT_EQ(errs.text(), c.errors);
        EXPECT_EQ(grc, c.errors[0] == '\0' ? 0 : VESK_RC_FAILURE);
    }
}

TEST(RecSessionConfEnv, ShellVariableOverridesTheOtherTwo)
{
    ScopedEnv text("VESK_REC_SESSION_CONF_TEXT", R"({"shell": "/bin/text", "latency": 3})");
    ScopedEnv shell("VESK_REC_SESSION_SHELL", "/bin/var");
    Errs errs;
    vesk_json_ref conf;
    ASSERT_EQ(vesk_rec_session_conf_env_load(&errs.top, conf.out()), 0) << errs.text();
    EXPECT_EQ(plain(conf.get()), R"({"shell":"\/bin\/var","latency":3})");
}

// A private build-style tree: DIR/.libs/vesk-rec-session (an empty file:
// only its place matters) with both configuration files one level up.
class Tree {
public:
    Tree()
    {
        char templ[] = "/tmp/vesk-session-conf-XXXXXX";
        dir_ = mkdtemp(templ);
        mkdir((dir_ + "/.libs").c_str(), 0755);
        write(".libs/vesk-rec-session", "");
        write("vesk-rec-session.default.conf", R"({"shell": "/bin/from-tree", "latency": 1})");
        write("vesk-rec-session.conf", "{}");
    }
    ~Tree()
    {
        for (const char *name :
             {".libs/vesk-rec-session", "vesk-rec-session.default.conf", "vesk-rec-session.conf"})
            unlink((dir_ + "/" + name).c_str());
        rmdir((dir_ + "/.libs").c_str());
        rmdir(dir_.c_str());
    }
    std::string prog() const { return dir_ + "/.libs/vesk-rec-session"; }

private:
    void write(const char *name, const char *text)
    {
        FILE *f = fopen((dir_ + "/" + name).c_str(), "w");
        fputs(text, f);
        fclose(f);
    }
    std::string dir_;
};

// The whole load with argv = {prog}; returns the code and the merged object.
vesk_grc load(Errs *errs, const std::string &prog, bool privileged, vesk_json_ref *conf)
{
    std::string word = prog;
    char *argv[] = {word.data(), nullptr};
    char *help = nullptr;
    vesk_grc grc = vesk_rec_session_conf_load(&errs->top, &help, conf->out(), 1, argv, privileged);
    free(help);
    return grc;
}

TEST(RecSessionConfLoad, UnprivilegedFollowsArgv0AndTheEnvironment)
{
    Tree tree;
    ScopedEnv text("VESK_REC_SESSION_CONF_TEXT", R"({"latency": 9})");
    Errs errs;
    vesk_json_ref conf;
    ASSERT_EQ(load(&errs, tree.prog(), false, &conf), 0) << errs.text();
    EXPECT_EQ(plain(conf.get()), R"({"shell":"\/bin\/from-tree","latency":9,"args":[]})");
}

TEST(RecSessionConfLoad, PrivilegedIgnoresArgv0AndTheEnvironment)
{
    Tree tree;
    ScopedEnv text("VESK_REC_SESSION_CONF_TEXT", "{ not even JSON");
    ScopedEnv file("VESK_REC_SESSION_CONF_FILE", "/nonexistent/file.conf");
    Errs errs;
    vesk_json_ref conf;
    // This test program is not in a build tree, so the installed files are
    // the only ones it may read: whether or not they exist here, the tree's
    // and the environment's settings must not appear.
    vesk_grc grc = load(&errs, tree.prog(), true, &conf);
    if (grc != 0) {
        EXPECT_NE(errs.text().find("/usr/share/vesk/vesk-rec-session.default.conf"),
                  std::string::npos)
            << errs.text();
        return;
    }
    json_object *shell = nullptr;
    if (json_object_object_get_ex(conf.get(), "shell", &shell))
        EXPECT_STRNE(json_object_get_string(shell), "/bin/from-tree");
}

}  // namespace
