// Tests of the table-driven configuration framework: validation, options,
// layers, the whole load and the generic options.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/conf.h"
#include "lib/json_misc.h"
#include "tests/lib/argv_util.h"
#include "lib/misc.h"
#include "lib/rc.h"
#include "tests/lib/test_util.h"

namespace {

// A small program in the shape of the recorder.
const char *const writer_words[] = {"file", "syslog", nullptr};

// The empty entry ends the table, since users get only a pointer and no count.
const vesk_conf_key log_keys[] = {
    {.name = "input", .kind = VESK_CONF_KEY_BOOL, .origins = VESK_CONF_ORIGINS_ANY},
    {.name = "output", .kind = VESK_CONF_KEY_BOOL, .origins = VESK_CONF_ORIGINS_ANY},
    {},
};

const vesk_conf_key file_keys[] = {
    {.name = "path", .kind = VESK_CONF_KEY_STRING, .origins = VESK_CONF_ORIGINS_ANY},
    {},
};

// A named section validator, as the programs have.
vesk_grc test_conf_validate_file(vesk_errs **errs, json_object *conf, vesk_conf_origin origin)
{
    // Validates with a table just as the "log" section does, but through a function, so that both
    // ways of describing a section are tested.
    return vesk_conf_validate(errs, conf, origin, file_keys);
}

// The keys limited to VESK_CONF_ORIGIN_CMD let the tests show that the same node is accepted from
// the command line and refused from a file or the environment. "log" names its table directly
// while "file" goes through a validator function; both are expected to add the same kind of
// "Failed to validate" line to the error stack.
const vesk_conf_key root_keys[] = {
    {.name = "latency",
     .kind = VESK_CONF_KEY_INT,
     .origins = VESK_CONF_ORIGINS_ANY,
     .min = 1,
     .max = INT64_MAX},
    {.name = "speed", .kind = VESK_CONF_KEY_DOUBLE, .origins = VESK_CONF_ORIGIN_CMD, .dmin = 0},
    {.name = "writer",
     .kind = VESK_CONF_KEY_WORD,
     .origins = VESK_CONF_ORIGINS_ANY,
     .words = writer_words},
    {.name = "log",
     .kind = VESK_CONF_KEY_SECTION,
     .origins = VESK_CONF_ORIGINS_ANY,
     .section = log_keys},
    {.name = "file",
     .kind = VESK_CONF_KEY_SECTION,
     .origins = VESK_CONF_ORIGINS_ANY,
     .validate = test_conf_validate_file},
    {.name = "semaphore", .kind = VESK_CONF_KEY_STRING, .origins = VESK_CONF_ORIGIN_CMD},
    {.name = "help", .kind = VESK_CONF_KEY_BOOL, .origins = VESK_CONF_ORIGIN_CMD},
    {.name = "version", .kind = VESK_CONF_KEY_BOOL, .origins = VESK_CONF_ORIGIN_CMD},
    {.name = "configuration", .kind = VESK_CONF_KEY_BOOL, .origins = VESK_CONF_ORIGIN_CMD},
    {.name = "args", .kind = VESK_CONF_KEY_ARGS, .origins = VESK_CONF_ORIGIN_CMD},
    {},
};

// A dotted path stores the value inside a section: "log.input" ends up as {"log":{"input":...}}.
// Options with and without a short name are both present because error messages label them
// differently, as "-w/--writer" or as plain "--latency".
const vesk_conf_opt opts[] = {
    {.long_name = "help", .short_name = 'h', .kind = VESK_CONF_OPT_BOOL, .path = "help"},
    {.long_name = "version", .short_name = 'v', .kind = VESK_CONF_OPT_BOOL, .path = "version"},
    {.long_name = "configuration", .kind = VESK_CONF_OPT_BOOL, .path = "configuration"},
    {.long_name = "latency",
     .kind = VESK_CONF_OPT_INT,
     .path = "latency",
     .min = 1,
     .max = INT64_MAX},
    {.long_name = "speed",
     .short_name = 's',
     .kind = VESK_CONF_OPT_DOUBLE,
     .path = "speed",
     .dmin = 0},
    {.long_name = "writer",
     .short_name = 'w',
     .kind = VESK_CONF_OPT_WORD,
     .path = "writer",
     .words = writer_words},
    {.long_name = "semaphore", .kind = VESK_CONF_OPT_STRING, .path = "semaphore"},
    {.long_name = "log-input", .kind = VESK_CONF_OPT_BOOL, .path = "log.input"},
    {.long_name = "file-path",
     .short_name = 'o',
     .kind = VESK_CONF_OPT_STRING,
     .path = "file.path"},
    {},
};

// Every %1$s stands for the program name and %% for one percent sign; help below is this text with
// "prog" filled in, so the two must change together.
const char usage[] = "Usage: %1$s [OPTION...]\n%1$s does 100%% of it.\n";

// The installed paths do not exist, so a load can only find the default and system files through
// the paths relative to the program, which ConfLoad sets up. Both hooks are null here;
// ProgramHooks sets them on a copy.
vesk_conf_prog make_prog()
{
    return vesk_conf_prog{
        .name = "test-prog",
        .keys = root_keys,
        .opts = opts,
        .usage = usage,
        .default_build_rel = "../test-prog.default.conf",
        .default_inst = "/nonexistent/test-prog.default.conf",
        .system_build_rel = "../test-prog.conf",
        .system_inst = "/nonexistent/test-prog.conf",
        .env_layer = true,
        .env_file_var = "VESK_TEST_CONF_FILE",
        .env_text_var = "VESK_TEST_CONF_TEXT",
        .file_invalid_msg = "Failed validating contents of",
        .validate = nullptr,
        .env_extra = nullptr,
        .cmd_name = nullptr,
    };
}

const vesk_conf_prog prog = make_prog();
// The program name "prog" is the last part of the argv[0] that parse_args supplies. The option
// parser gets this text ready made and is expected to quote it after an option error.
const std::string help = "Usage: prog [OPTION...]\nprog does 100% of it.\n";

// json-c writes members in the order they were added, so comparing this text checks the order of
// keys as well as their values. It also writes "/" as "\/", which the expected strings have to
// follow.
std::string compact(json_object *obj)
{
    return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

// Each case validates one JSON text under one origin and compares the whole error stack, innermost
// problem first: a bad "input" is reported before the "log" section that holds it. Types are
// strict in both directions, so 1.0 is no integer for "latency" and 2 is no double for "speed".
TEST(ConfValidate, Table)
{
    struct Case {
        const char *json;
        unsigned origin;
        const char *errs;  // printed stack; empty when valid
    } cases[] = {
        {R"({"latency":1,"writer":"file","log":{"input":true},"file":{"path":"x"}})",
         VESK_CONF_ORIGIN_FILE, ""},
        {R"({"args":["a","b"],"semaphore":"s","speed":1.5})", VESK_CONF_ORIGIN_CMD, ""},
        {R"({"semaphore":"s"})", VESK_CONF_ORIGIN_ENV, "Unexpected node: \"semaphore\"\n"},
        {R"({"nope":1})", VESK_CONF_ORIGIN_CMD, "Unexpected node: \"nope\"\n"},
        {R"({"latency":"5"})", VESK_CONF_ORIGIN_FILE, "Invalid \"latency\" type: string\n"},
        {R"({"latency":1.0})", VESK_CONF_ORIGIN_FILE, "Invalid \"latency\" type: double\n"},
        {R"({"latency":null})", VESK_CONF_ORIGIN_FILE, "Invalid \"latency\" type: null\n"},
        {R"({"latency":0})", VESK_CONF_ORIGIN_FILE, "Invalid \"latency\" value: 0\n"},
        {R"({"speed":-0.5})", VESK_CONF_ORIGIN_CMD, "Invalid \"speed\" value: -0.5\n"},
        {R"({"speed":2})", VESK_CONF_ORIGIN_CMD, "Invalid \"speed\" type: int\n"},
        {R"({"writer":"File"})", VESK_CONF_ORIGIN_FILE, "Invalid \"writer\" value: File\n"},
        {R"({"log":[]})", VESK_CONF_ORIGIN_FILE, "Invalid \"log\" type: array\n"},
        {R"({"log":{"input":"yes"}})", VESK_CONF_ORIGIN_FILE,
         "Invalid \"input\" type: string\nFailed to validate \"log\" section\n"},
        {R"({"log":{"window":true}})", VESK_CONF_ORIGIN_FILE,
         "Unexpected node: \"window\"\nFailed to validate \"log\" section\n"},
        {R"({"file":{"path":1}})", VESK_CONF_ORIGIN_FILE,
         "Invalid \"path\" type: int\nFailed to validate \"file\" section\n"},
        {R"({"args":["a",2]})", VESK_CONF_ORIGIN_CMD, "Invalid \"args\" item #1 type: int\n"},
        {R"({"args":"a"})", VESK_CONF_ORIGIN_CMD, "Invalid \"args\" type: string\n"},
        // The walk stops at the first problem.
        {R"({"latency":0,"nope":1})", VESK_CONF_ORIGIN_FILE, "Invalid \"latency\" value: 0\n"},
        {R"([1])", VESK_CONF_ORIGIN_FILE, "Invalid configuration type: array\n"},
        {"null", VESK_CONF_ORIGIN_FILE, "Invalid configuration type: null\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // The text "null" parses to a null pointer, so that case also checks that the validator
        // reports a missing object as type null.
        vesk_json_ref conf(json_tokener_parse(c.json));
        vesk_errs *errs = nullptr;
        vesk_grc grc = vesk_conf_validate(&errs, conf.get(), vesk_conf_origin(c.origin), root_keys);
        // The expected return code follows from the expected text: an empty string means success.
        EXPECT_EQ(grc, *c.errs ? VESK_RC_FAILURE : 0);
        EXPECT_EQ(errs_text(errs), c.errs);
        vesk_errs_destroy(&errs);
    }
}

// Runs the option parser over the words and returns the object or the
// printed error stack.
struct CmdResult {
    vesk_grc grc;
    // Filled in after a failure too, when it shows what was stored before the error.
    std::string conf;
    std::string errs;
};

CmdResult parse_args(std::vector<std::string> words)
{
    // The program name has to go in before argv_of runs, because an insertion moves the strings
    // and would leave the collected pointers dangling.
    words.insert(words.begin(), "/some/dir/prog");
    std::vector<char *> argv = argv_of(words);
    // The parser adds to an object that the caller supplies and owns, so it starts out empty here.
    vesk_json_ref conf(json_object_new_object());
    vesk_errs *errs = nullptr;
    CmdResult r;
    r.grc = vesk_conf_cmd_load_args(&errs, &prog, conf.get(), help.c_str(),
                                    static_cast<int>(words.size()), argv.data());
    r.conf = compact(conf.get());
    r.errs = errs_text(errs);
    vesk_errs_destroy(&errs);
    return r;
}

// A boolean option takes a value only when it is attached: "--log-input=OFF" stores false, while
// "--log-input off" stores true and leaves "off" as the first argument. Of a repeated option the
// last value counts, so latencies 5 and 7 give 7. "-s 0" must be stored as 0.0, since the
// validator refuses an integer for a double key. "args" is present even when no words are left,
// and comes last.
TEST(ConfCmd, Values)
{
    struct Case {
        std::vector<std::string> words;
        const char *conf;
    } cases[] = {
        {{}, R"({"args":[]})"},
        {{"--log-input=OFF"}, R"({"log":{"input":false},"args":[]})"},
        {{"--log-input=Yes"}, R"({"log":{"input":true},"args":[]})"},
        {{"--log-input", "off"}, R"({"log":{"input":true},"args":["off"]})"},
        {{"-hno"}, R"({"help":false,"args":[]})"},
        {{"-h", "-vtrue"}, R"({"help":true,"version":true,"args":[]})"},
        {{"--latency=5", "--latency", "7"}, R"({"latency":7,"args":[]})"},
        {{"--latency= 5 "}, R"({"latency":5,"args":[]})"},
        {{"-w", "syslog", "-wfile"}, R"({"writer":"file","args":[]})"},
        {{"-s", "0"}, R"({"speed":0.0,"args":[]})"},
        {{"--speed=1.5"}, R"({"speed":1.5,"args":[]})"},
        {{"-o", "/x y", "--semaphore=-"}, R"({"file":{"path":"\/x y"},"semaphore":"-","args":[]})"},
        // Parsing stops at the first non-option word and after "--".
        {{"ls", "--log-input=no", "-h"}, R"({"args":["ls","--log-input=no","-h"]})"},
        {{"--", "-h"}, R"({"args":["-h"]})"},
        {{"--latency=2", "cmd", "arg"}, R"({"latency":2,"args":["cmd","arg"]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        CmdResult r = parse_args(c.words);
        EXPECT_EQ(r.grc, 0);
        EXPECT_EQ(r.errs, "");
        EXPECT_EQ(r.conf, c.conf);
    }
}

// Each case expects the complete message, with the usage text and one more newline after it. "-s
// -1" shows that a word starting with a dash is still taken as the argument and then refused by
// its range. The 20-digit latency is above INT64_MAX and must be refused, not clamped. In the last
// case two words are wrong and only the first is reported.
TEST(ConfCmd, Errors)
{
    struct Case {
        std::vector<std::string> words;
        std::string errs;
    } cases[] = {
        {{"--log-input=maybe"},
         "Invalid --log-input option value: maybe,\nexpecting yes/on/true or no/off/false\n" +
             help + "\n"},
        {{"-hmaybe"},
         "Invalid -h/--help option value: maybe,\nexpecting yes/on/true or no/off/false\n" + help +
             "\n"},
        {{"--latency=0"}, "Invalid --latency option value: 0\n" + help + "\n"},
        {{"--latency=5x"}, "Invalid --latency option value: 5x\n" + help + "\n"},
        {{"--latency="}, "Invalid --latency option value: \n" + help + "\n"},
        {{"--latency=99999999999999999999"},
         "Invalid --latency option value: 99999999999999999999\n" + help + "\n"},
        {{"-w", "journal"}, "Invalid -w/--writer option value: journal\n" + help + "\n"},
        {{"-s", "-1"}, "Invalid -s/--speed option value: -1\n" + help + "\n"},
        {{"-s", "2x"}, "Invalid -s/--speed option value: 2x\n" + help + "\n"},
        {{"-w"}, "Option -w/--writer argument is missing\n" + help + "\n"},
        {{"--writer"}, "Option -w/--writer argument is missing\n" + help + "\n"},
        {{"--latency"}, "Option --latency argument is missing\n" + help + "\n"},
        {{"-x"}, "Unknown option encountered: -x\n" + help + "\n"},
        {{"--nope"}, "Unknown option encountered\n" + help + "\n"},
        {{"--configuration=x", "-x"},
         "Invalid --configuration option value: x,\nexpecting yes/on/true or no/off/false\n" +
             help + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        CmdResult r = parse_args(c.words);
        EXPECT_EQ(r.grc, VESK_RC_FAILURE);
        EXPECT_EQ(r.errs, c.errs);
    }
}

// The position and the error switch of getopt are globals of the whole process, so a parse must
// put back what it found. Values 1 and 5 are set beforehand to make a change visible.
TEST(ConfCmd, ParserStateIsRestored)
{
    opterr = 1;
    optind = 5;
    // An unknown option makes this parse fail, so the check covers the restoring on the error
    // path.
    parse_args({"-x"});
    EXPECT_EQ(opterr, 1);
    EXPECT_EQ(optind, 5);
    // The 5 served only as a marker; 1 is the value getopt starts with, and later tests get it
    // back.
    optind = 1;
    // A second parse starts from the first argument again.
    EXPECT_EQ(parse_args({"-h"}).conf, R"({"help":true,"args":[]})");
}

// Only %1$s and %% are replaced. "%d" must come through as it stands, which shows that the text is
// not simply handed to printf, where it would fetch an argument that is not there.
TEST(ConfUsage, Placeholders)
{
    char *text = nullptr;
    ASSERT_EQ(vesk_conf_format_usage(&text, "%1$s: %1$s 50%% %d", "p"), 0);
    EXPECT_STREQ(text, "p: p 50% %d");
    // The formatted text is allocated for the caller, who frees it.
    free(text);
}

// A build tree with the program in .libs and its two files one level up.
class ConfLoad : public TempDir {
protected:
    // The base class goes first because it provides dir. The variables are cleared so that the
    // environment of the test runner cannot add a layer of its own.
    void SetUp() override
    {
        TempDir::SetUp();
        // With the program in dir/.libs, the relative path "../test-prog.conf" leads to
        // dir/test-prog.conf, where the tests write their files.
        ASSERT_EQ(mkdir((dir + "/.libs").c_str(), 0700), 0);
        program = write(".libs/test-prog", "");
        unsetenv("VESK_TEST_CONF_FILE");
        unsetenv("VESK_TEST_CONF_TEXT");
    }
    // Environment variables outlive the test, so they are cleared here as well, before the
    // directory that VESK_TEST_CONF_FILE may point into goes away.
    void TearDown() override
    {
        unsetenv("VESK_TEST_CONF_FILE");
        unsetenv("VESK_TEST_CONF_TEXT");
        vesk_errs_destroy(&errs);
        TempDir::TearDown();
    }
    // Loads with the given arguments; returns the merged configuration.
    vesk_grc load(std::vector<std::string> words, std::string *conf_text)
    {
        // The full path serves as argv[0], from which the load finds the build tree and takes the
        // name "test-prog" for the usage text.
        words.insert(words.begin(), program);
        std::vector<char *> argv = argv_of(words);
        char *help_text = nullptr;
        json_object *conf = nullptr;
        // Errors go to the fixture's stack so that the test can read them after the return. A test
        // that loads again after a failure destroys them first, or the old messages would still be
        // there.
        vesk_grc grc = vesk_conf_load(&errs, &prog, &help_text, &conf,
                                      static_cast<int>(words.size()), argv.data());
        if (grc == 0) {
            EXPECT_STREQ(help_text, "Usage: test-prog [OPTION...]\ntest-prog does 100% of it.\n");
            *conf_text = compact(conf);
        } else {
            // A failed load must leave both outputs null, so a caller has nothing to release.
            EXPECT_EQ(help_text, nullptr);
            EXPECT_EQ(conf, nullptr);
        }
        // Both releases accept null, so they serve the failure case too.
        free(help_text);
        json_object_put(conf);
        return grc;
    }
    std::string program;
    vesk_errs *errs = nullptr;
};

// Every layer sets its own latency, from 1 in the default file to 5 on the command line, so the
// number in the result names the layer that won. The order from weakest to strongest is default
// file, system file, file named by the environment, text in the environment, command line.
TEST_F(ConfLoad, LayersOverlayInOrder)
{
    write("test-prog.default.conf",
          R"({"latency":1,"writer":"file","log":{"input":false,"output":false}})");
    write("test-prog.conf", R"({"latency":2})");
    std::string env_file = write("env.conf", R"({"latency":3,"log":{"input":true}})");
    setenv("VESK_TEST_CONF_FILE", env_file.c_str(), 1);
    setenv("VESK_TEST_CONF_TEXT", R"({"latency":4})", 1);
    std::string conf;
    // "latency" is 5 from the option. Sections merge key by key: "output" is false from the
    // default file, and "input" is true from the environment's file although the default said
    // false.
    ASSERT_EQ(load({"--latency=5", "cmd"}, &conf), 0) << errs_text(errs);
    // Keys of a lower layer that an upper one lacks come first, then the
    // upper layer's keys in its own order.
    EXPECT_EQ(conf, R"({"writer":"file","log":{"output":false,"input":true},"latency":5,)"
                    R"("args":["cmd"]})");
    // Without the option the text in the environment is the strongest layer that sets latency, so
    // 4 wins.
    ASSERT_EQ(load({}, &conf), 0) << errs_text(errs);
    EXPECT_EQ(conf, R"({"writer":"file","log":{"output":false,"input":true},"latency":4,)"
                    R"("args":[]})");
    // With the text gone the environment's file decides, giving 3. Its own order, "latency" before
    // "log", now shows in the result.
    unsetenv("VESK_TEST_CONF_TEXT");
    ASSERT_EQ(load({}, &conf), 0);
    EXPECT_EQ(conf, R"({"writer":"file","latency":3,"log":{"output":false,"input":true},)"
                    R"("args":[]})");
}

// Works through the layers from the weakest up, repairing one before breaking the next, so each
// failure comes from the layer under test. The expected stacks read from the cause outwards to the
// layer that was being loaded.
TEST_F(ConfLoad, FailureMessages)
{
    std::string conf;
    std::string missing_default = dir + "/test-prog.default.conf";
    // Nothing has been written yet, and a missing default file is an error, not an empty layer.
    EXPECT_EQ(load({}, &conf), vesk_grc_from_errno(ENOENT));
    EXPECT_EQ(errs_text(errs),
              std::string(strerror(ENOENT)) + "\nFailed finding default configuration\n");
    vesk_errs_destroy(&errs);

    write("test-prog.default.conf", R"({"latency":0})");
    write("test-prog.conf", "{}");
    char real_dir[PATH_MAX];
    // Files found through the program's location are reported by their resolved path, so the
    // expected text needs dir with symbolic links resolved. The file named by the environment
    // further down is reported as given and is compared with plain dir.
    ASSERT_NE(realpath(dir.c_str(), real_dir), nullptr);
    std::string real = real_dir;
    EXPECT_EQ(load({}, &conf), VESK_RC_FAILURE);
    EXPECT_EQ(errs_text(errs), "Invalid \"latency\" value: 0\nFailed validating contents of \"" +
                                   real +
                                   "/test-prog.default.conf\"\n"
                                   "Failed loading default configuration\n");
    vesk_errs_destroy(&errs);

    write("test-prog.default.conf", "{}");
    write("test-prog.conf", "{\"latency\": ");
    // The text breaks off after the colon. The code must belong to the JSON range, and the
    // innermost message is json-c's own description of an unexpected end.
    EXPECT_TRUE(vesk_grc_is(&vesk_grc_range_json, load({}, &conf)));
    EXPECT_EQ(errs_text(errs), std::string(json_tokener_error_desc(json_tokener_error_parse_eof)) +
                                   "\nFailed loading \"" + real +
                                   "/test-prog.conf\"\n"
                                   "Failed loading system configuration\n");
    vesk_errs_destroy(&errs);

    write("test-prog.conf", "{}");
    // "semaphore" is a known key, but only for the command line, so the environment may not set
    // it.
    setenv("VESK_TEST_CONF_TEXT", R"({"semaphore":"x"})", 1);
    EXPECT_EQ(load({}, &conf), VESK_RC_FAILURE);
    EXPECT_EQ(errs_text(errs),
              "Unexpected node: \"semaphore\"\n"
              "Failed validating configuration from the string\n"
              "Failed parsing the contents of VESK_TEST_CONF_TEXT environment variable\n"
              "Failed retrieving configuration from environment variables\n");
    vesk_errs_destroy(&errs);

    // This is well-formed JSON, so parsing succeeds and it is validation that refuses an array at
    // the top.
    setenv("VESK_TEST_CONF_TEXT", "[1]", 1);
    EXPECT_EQ(load({}, &conf), VESK_RC_FAILURE);
    EXPECT_EQ(errs_text(errs),
              "Invalid configuration type: array\n"
              "Failed validating configuration from the string\n"
              "Failed parsing the contents of VESK_TEST_CONF_TEXT environment variable\n"
              "Failed retrieving configuration from environment variables\n");
    vesk_errs_destroy(&errs);

    unsetenv("VESK_TEST_CONF_TEXT");
    // A file that the user names explicitly must exist; its absence fails the load.
    setenv("VESK_TEST_CONF_FILE", (dir + "/none.conf").c_str(), 1);
    EXPECT_EQ(load({}, &conf), vesk_grc_from_errno(ENOENT));
    EXPECT_EQ(errs_text(errs), std::string(strerror(ENOENT)) + "\nFailed loading \"" + dir +
                                   "/none.conf\"\n"
                                   "Failed loading the file referenced by VESK_TEST_CONF_FILE "
                                   "environment variable\n"
                                   "Failed retrieving configuration from environment variables\n");
    vesk_errs_destroy(&errs);

    // The environment is read before the options, so leaving this variable set would hide the
    // option error behind the previous failure.
    unsetenv("VESK_TEST_CONF_FILE");
    EXPECT_EQ(load({"--nope"}, &conf), VESK_RC_FAILURE);
    EXPECT_EQ(
        errs_text(errs),
        "Unknown option encountered\nUsage: test-prog [OPTION...]\ntest-prog does 100% of it.\n\n"
        "Failed extracting configuration from options and arguments\n"
        "Failed retrieving configuration from command line\n");
}

// Program hooks: the name rules run before the options (which may override
// what they store), the environment additions run after the variables and
// before validation, and prog_path replaces argv[0] in the search for the
// build tree.
vesk_grc test_cmd_name(vesk_errs **errs, json_object *conf, const char *base, char **pname)
{
    // A leading dash, as in the argv[0] of a login shell, turns on input logging and is then
    // dropped from the name: "-x" stores log.input as true and gives "x".
    if (base[0] == '-') {
        vesk_grc grc =
            vesk_json_object_object_add_path(conf, "log.input", json_object_new_boolean(1));
        if (grc != 0)
            return grc;
        base++;
    }
    *pname = strdup(base);
    // The name is a separate allocation because base points into memory that this function does
    // not own.
    if (*pname == nullptr) {
        vesk_errs_pushs(errs, "Failed allocating program name");
        return vesk_grc_from_errno(ENOMEM);
    }
    return 0;
}

vesk_grc test_env_extra(vesk_errs **, json_object *conf)
{
    // Overrides the variables' text; a bad value here still fails validation.
    const char *value = getenv("VESK_TEST_EXTRA_WRITER");
    // An unset variable adds nothing and is no error.
    if (value == nullptr)
        return 0;
    return vesk_json_object_object_add_path(conf, "writer", json_object_new_string(value));
}

// Runs full loads with the hooks in place. "-x" with "--log-input=no" ends with input false,
// because the option is applied after the name rule stored true. For "/bin/other" the extra
// variable turns the writer from "file" into "syslog". With "journal" the load fails, which shows
// that what the hook adds is validated too.
TEST_F(ConfLoad, ProgramHooks)
{
    write("test-prog.default.conf", R"({"writer":"file"})");
    write("test-prog.conf", "{}");
    // A copy, so that the hooks do not reach the other tests through the shared prog.
    vesk_conf_prog hooked = prog;
    hooked.cmd_name = test_cmd_name;
    hooked.env_extra = test_env_extra;
    // The argv[0] values below do not lead to the test's directory, so the files can be found only
    // through this path. The pointer stays valid because program is not changed afterwards.
    hooked.prog_path = program.c_str();
    hooked.file_invalid_msg = "Invalid contents of";

    struct Case {
        const char *argv0;
        std::vector<std::string> words;
        // Null means that the variable is unset for the case.
        const char *env_text, *extra;
        vesk_grc grc;
        // The merged configuration when grc is 0, otherwise the printed error stack.
        const char *conf_or_errs;
        // Compared only after a successful load, hence null in the failing case.
        const char *help;
    } cases[] = {
        {"-test-prog",
         {},
         nullptr,
         nullptr,
         0,
         R"({"writer":"file","log":{"input":true},"args":[]})",
         "Usage: test-prog [OPTION...]\ntest-prog does 100% of it.\n"},
        {"-x",
         {"--log-input=no"},
         nullptr,
         nullptr,
         0,
         R"({"writer":"file","log":{"input":false},"args":[]})",
         "Usage: x [OPTION...]\nx does 100% of it.\n"},
        {"/bin/other",
         {},
         R"({"writer":"file"})",
         "syslog",
         0,
         R"({"writer":"syslog","args":[]})",
         "Usage: other [OPTION...]\nother does 100% of it.\n"},
        {"other",
         {},
         nullptr,
         "journal",
         VESK_RC_FAILURE,
         "Invalid \"writer\" value: journal\nFailed validating environment configuration\n"
         "Failed retrieving configuration from environment variables\n",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv0);
        // Each variable is either set or removed in every round, so a value from the previous case
        // cannot carry over.
        if (c.env_text != nullptr)
            setenv("VESK_TEST_CONF_TEXT", c.env_text, 1);
        else
            unsetenv("VESK_TEST_CONF_TEXT");
        if (c.extra != nullptr)
            setenv("VESK_TEST_EXTRA_WRITER", c.extra, 1);
        else
            unsetenv("VESK_TEST_EXTRA_WRITER");
        std::vector<std::string> words = c.words;
        words.insert(words.begin(), c.argv0);
        std::vector<char *> argv = argv_of(words);
        char *help_text = nullptr;
        json_object *conf = nullptr;
        // A separate stack for each case keeps the fixture's errs empty for the file check at the
        // end of the test.
        vesk_errs *errs_here = nullptr;
        vesk_grc grc = vesk_conf_load(&errs_here, &hooked, &help_text, &conf,
                                      static_cast<int>(words.size()), argv.data());
        EXPECT_EQ(grc, c.grc);
        if (grc == 0) {
            EXPECT_EQ(compact(conf), c.conf_or_errs);
            EXPECT_STREQ(help_text, c.help);
        } else {
            EXPECT_EQ(errs_text(errs_here), c.conf_or_errs);
        }
        free(help_text);
        json_object_put(conf);
        vesk_errs_destroy(&errs_here);
    }
    // TearDown does not clear this variable, so it has to be removed here.
    unsetenv("VESK_TEST_EXTRA_WRITER");

    // The other wording of a file that does not validate.
    std::string bad = write("bad.conf", R"({"args":[]})");
    json_object *conf = nullptr;
    // "args" is allowed only on the command line, so the file is refused. Loading the file
    // directly leaves out the lines that a full load would add about its layer, and the stack ends
    // with the replaced wording.
    EXPECT_EQ(vesk_conf_file_load(&errs, &hooked, &conf, bad.c_str()), VESK_RC_FAILURE);
    EXPECT_EQ(errs_text(errs), "Unexpected node: \"args\"\nInvalid contents of \"" + bad + "\"\n");
    EXPECT_EQ(conf, nullptr);
}

// Help takes precedence when version is requested as well, and a false value counts as not
// requested. The program is told to exit whenever something was printed; with no request set,
// nothing is printed and it goes on.
TEST(ConfGeneric, Outputs)
{
    struct Case {
        const char *conf;
        bool exit;
        std::string out;
    } cases[] = {
        {R"({"help":true,"version":true})", true, help + "\n"},
        {R"({"help":false,"version":true})", true, vesk_version},
        {R"({"configuration":true,"args":[]})", true,
         "{\n  \"configuration\":true,\n  \"args\":[\n  ]\n}\n"},
        {R"({"configuration":false,"args":[]})", false, ""},
        {R"({})", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        vesk_json_ref conf(json_tokener_parse(c.conf));
        char *buf = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&buf, &size);
        // Starts as the opposite of the expected value, so a call that never sets it fails the
        // test.
        bool exit = !c.exit;
        vesk_errs *errs = nullptr;
        EXPECT_EQ(vesk_conf_generic_opts(&errs, conf.get(), help.c_str(), out, &exit), 0);
        // The memory stream guarantees buf and size only after a flush or close, so it is closed
        // before they are read.
        fclose(out);
        EXPECT_EQ(exit, c.exit);
        EXPECT_EQ(std::string(buf, size), c.out);
        free(buf);
        EXPECT_EQ(errs, nullptr);
    }
    // rfind from position 0 can match only at the very start, so this is a prefix test and leaves
    // the rest of the version text free.
    EXPECT_EQ(std::string(vesk_version).rfind("vesk 14\n", 0), 0u);
}

}  // namespace
