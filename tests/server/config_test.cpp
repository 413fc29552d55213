// Tests of the dotenv parser, value conversions and settings precedence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/config.h"

namespace mossgate {
namespace {

// Runs parseDotenv, the bool and integer conversions and Config::loadConfig on short texts,
// without touching the real environment. This helper stands in for the environment: it answers
// from its own copy of a map, so the lookup outlives the argument, and it returns nullopt for an
// absent name, which keeps absent apart from empty. The parser tests pass text directly. The
// SettingsFiles tests write .env.dist and .env into a temporary working directory, load them with
// such a lookup and compare either the settings or the refusal text.
EnvLookup fakeEnv(std::map<std::string, std::string> vars)
{
    return [vars](const std::string &name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

// expected lists the entries in file order and keeps repeated names, since the parser reports each
// assignment instead of merging them.
struct DotenvCase {
    const char *name;
    const char *text;
    std::vector<DotenvEntry> expected;
};

TEST(Dotenv, ParsesAssignments)
{
    // Expansion sees the names assigned so far: B=${A}2$A with A=1 joins 1, 2 and 1 to 121. A name
    // found nowhere expands to nothing, and a lower-case name is left as written. Single quotes
    // take the text literally. Double quotes turn \n and \r into control characters and drop the
    // backslash before other characters, so \q gives q.
    const DotenvCase cases[] = {
        {"plain", "A=1\n", {{"A", "1"}}},
        {"blanks around =", "  A =  hello world  \n", {{"A", "hello world"}}},
        {"colon", "A: x\n", {{"A", "x"}}},
        {"export", "export TF_IP=0.0.0.0\n", {{"TF_IP", "0.0.0.0"}}},
        {"export as a name", "export=1\n", {{"export", "1"}}},
        {"dots and digits", "a.b_2=v", {{"a.b_2", "v"}}},
        {"empty value", "A=\nB=   # nothing\n", {{"A", ""}, {"B", ""}}},
        {"comment after value", "A=abc # note\n", {{"A", "abc"}}},
        {"hash ends unquoted", "A=abc#def\n", {{"A", "abc"}}},
        {"single quotes literal", "A='$HOME \\n #x'\n", {{"A", "$HOME \\n #x"}}},
        {"double quote escapes", "A=\"a\\nb\\rc\\\"d\\\\e\\qf\"\n", {{"A", "a\nb\rc\"d\\eqf"}}},
        {"double quotes keep hash", "A=\"x # y\" # z\n", {{"A", "x # y"}}},
        {"expansion from file", "A=1\nB=${A}2$A\n", {{"A", "1"}, {"B", "121"}}},
        {"expansion in double quotes", "A=x\nB=\"<$A>\"\n", {{"A", "x"}, {"B", "<x>"}}},
        {"expansion from environment", "B=$FROM_ENV/$UNSET_VAR.", {{"B", "env/."}}},
        {"escaped dollar", "A=1\nB=\\$A \"\\$A\"\n", {{"A", "1"}, {"B", "$A \"$A\""}}},
        {"escaped dollar in quotes", "A=1\nB=\"\\$A\"\n", {{"A", "1"}, {"B", "$A"}}},
        {"lower-case name not expanded", "a=1\nB=$a ${a}\n", {{"a", "1"}, {"B", "$a ${a}"}}},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "A=1\n",
         {{"A", "1"}}},
        {"crlf lines", "A=1\r\nB='2'\r\n", {{"A", "1"}, {"B", "2"}}},
        {"comments and blanks", "# head\n\n   \n  # indented\nA=1", {{"A", "1"}}},
        {"re-export", "A=1\nexport A\n", {{"A", "1"}}},
        {"repeated name", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
    };
    for (const auto &c : cases) {
        std::vector<DotenvEntry> got;
        // FROM_ENV is the only variable the lookup knows, which makes UNSET_VAR unset whatever the
        // real environment holds.
        Error e = parseDotenv(c.text, fakeEnv({{"FROM_ENV", "env"}}), got);
        ASSERT_FALSE(failed(e)) << c.name << ": " << errorText(e);
        // The vectors compare in order, so a missing, extra or swapped entry fails the case.
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// One bad line rejects the whole text, including good lines before it.
TEST(Dotenv, RejectsBadLines)
{
    const char *cases[] = {
        "A\n",                   // no separator
        "=1\n",                  // no name
        "A:1\n",                 // colon without a blank
        "A-B=1\n",               // bad name character
        "A=\"open\n",            // unterminated double quote
        "A='open\n",             // unterminated single quote
        "A=\"x\" y\n",           // text after a quoted value
        "export B\n",            // export of a name never assigned
        "A=1\nthis is wrong\n",  // one bad line rejects all
    };
    for (const char *text : cases) {
        // The output starts with an entry so that the last check can show a failed parse neither
        // clears nor extends it.
        std::vector<DotenvEntry> got{{"KEPT", "1"}};
        Error e = parseDotenv(text, fakeEnv({}), got);
        EXPECT_TRUE(std::holds_alternative<DecodeError>(e)) << text;
        EXPECT_FALSE(errorText(e).empty()) << text;
        EXPECT_EQ(got, (std::vector<DotenvEntry>{{"KEPT", "1"}})) << text;
    }
}

TEST(Dotenv, RefusesValuesThatGrowWithoutBound)
{
    // Each line doubles A; forty lines would ask for a terabyte.
    std::string text = "A=xxxxxxxxxxxxxxxx\n";
    for (int i = 0; i < 40; i++)
        text += "A=$A${A}\n";
    std::vector<DotenvEntry> got;
    Error e = parseDotenv(text, fakeEnv({}), got);
    EXPECT_TRUE(failed(e));
    EXPECT_NE(errorText(e).find("by line 17"), std::string::npos) << errorText(e);

    // Large but bounded files still load.
    std::string big = "A=" + std::string(4096, 'x') + "\nB=$A$A$A\n";
    e = parseDotenv(big, fakeEnv({}), got);
    ASSERT_FALSE(failed(e)) << errorText(e);
    // B repeats the 4096 bytes of A three times, 12288 in all. The assertion above comes first
    // because at() throws if the entry is missing.
    EXPECT_EQ(got.at(1).second.size(), 3u * 4096);
}

// parseBool has no way to report bad text: whatever is not one of the six true words is false,
// including "yes", "on" and a word with a leading blank.
TEST(Conversions, Booleans)
{
    for (const char *yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        EXPECT_TRUE(parseBool(yes)) << yes;
    }
    for (const char *no : {"0", "f", "false", "yes", "on", "tRUE", "", " true"}) {
        EXPECT_FALSE(parseBool(no)) << no;
    }
}

// readBool accepts the same true words but returns nullopt for text that is neither true nor
// false, where parseBool would give false. Mixed case such as tRUE matches neither list.
TEST(Conversions, StrictBooleans)
{
    const std::pair<const char *, std::optional<bool>> cases[] = {
        {"1", true},
        {"t", true},
        {"T", true},
        {"TRUE", true},
        {"true", true},
        {"True", true},
        {"0", false},
        {"f", false},
        {"F", false},
        {"FALSE", false},
        {"false", false},
        {"False", false},
        {"yes", std::nullopt},
        {"on", std::nullopt},
        {" true", std::nullopt},
        {"tRUE", std::nullopt},
        {"", std::nullopt},
        {"no", std::nullopt},
        {"2", std::nullopt},
    };
    for (const auto &[text, value] : cases) {
        EXPECT_EQ(readBool(text), value) << text;
    }
}

// The prefix chooses the base, and a bare leading 0 means octal: 0x1F90 is 4096 + 3840 + 144 =
// 8080, and 017620 is 4096 + 3584 + 384 + 16 = 8080. "08" fails because 8 is no octal digit. A
// single underscore may stand between digits or after the prefix, but not at either end or
// doubled. Values beyond the int64 range give 0 instead of wrapping.
TEST(Conversions, Integers)
{
    const std::pair<const char *, int64_t> cases[] = {
        {"8080", 8080},
        {"0x1F90", 8080},
        {"0X1f90", 8080},
        {"017620", 8080},
        {"0o17620", 8080},
        {"0b1111110010000", 8080},
        {"8_080", 8080},
        {"0x_1F90", 8080},
        {"-42", -42},
        {"+42", 42},
        {"0", 0},
        {"80a", 0},
        {"", 0},
        {"0x", 0},
        {"08", 0},
        {"8__0", 0},
        {"_80", 0},
        {"80_", 0},
        {" 80", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0},
        {"0x8000000000000000", 0},
    };
    for (const auto &[text, value] : cases) {
        EXPECT_EQ(parseInt64(text), value) << text;
        // The strict reader tells a real 0 from text that does not parse.
        EXPECT_EQ(readInt64(text).has_value(), value != 0 || std::string_view(text) == "0") << text;
    }
}

// Runs each test inside its own directory, because the settings files are named without a path and
// so are found through the working directory. The working directory belongs to the whole process,
// so two of these tests can't run in parallel threads.
class SettingsFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("mossgate-settings-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        // The old directory is remembered before the change, as TearDown has to return to it.
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        // The process leaves the directory before it is removed, so later tests don't start from a
        // working directory that no longer exists.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    // Replaces a file of the same name. Binary mode writes the bytes of the text unchanged.
    static void write(const std::string &name, const std::string &text)
    {
        std::ofstream(name, std::ios::binary) << text;
    }
    // The settings from these files (an empty text: no file) and environment.
    static Config load(const std::string &base, const std::string &override,
                       std::map<std::string, std::string> env = {},
                       const std::string &name = ".env")
    {
        Config c;
        std::string refusal = loadRefusal(c, base, override, std::move(env), name);
        // EXPECT does not stop the test, so after an unexpected refusal the caller still gets the
        // Config and its own checks run as well.
        EXPECT_EQ(refusal, "");
        return c;
    }
    // What loading these files and environment refuses ("" when it loads).
    static std::string loadRefusal(Config &c, const std::string &base, const std::string &override,
                                   std::map<std::string, std::string> env = {},
                                   const std::string &name = ".env")
    {
        // Empty text writes no file, but it doesn't remove one from an earlier call either. A test
        // that loads more than once has to allow for that.
        if (!base.empty())
            write(".env.dist", base);
        if (!override.empty())
            write(".env", override);
        // The lookup takes the place of the process environment, so real TF_ variables can't
        // change a result.
        Error e = c.loadConfig(name, fakeEnv(std::move(env)));
        // InvalidError is the only failure accepted here. A settings file that does not parse
        // makes loadConfig ignore that file, not fail.
        EXPECT_TRUE(!failed(e) || std::holds_alternative<InvalidError>(e)) << errorText(e);
        return errorText(e);
    }
    std::filesystem::path dir_, old_;
};

// With no files and an empty environment, what is left are the built-in values.
TEST_F(SettingsFiles, DefaultsWithoutFilesOrEnvironment)
{
    Config c = load("", "");
    EXPECT_EQ(c.storageDir, "./store");
    EXPECT_FALSE(c.authEnabled);
    EXPECT_EQ(c.username, "admin");
    EXPECT_EQ(c.password, "");
    EXPECT_EQ(c.port, 8080);
    EXPECT_EQ(c.ip, "127.0.0.1");
    EXPECT_EQ(c.getAddr(), "127.0.0.1:8080");
    // The map pairs the user name with the password, so the default is admin with an empty
    // password.
    EXPECT_EQ(c.getAuthMap(), (std::map<std::string, std::string>{{"admin", ""}}));
}

TEST_F(SettingsFiles, PrecedenceEnvironmentOverOverrideOverBase)
{
    // TF_PORT is set in all three places, as 1, 2 and 3, so the value shows which source won. The
    // files spell the names in different letter cases, and tf_port in .env still replaces TF_PORT
    // from .env.dist.
    Config c = load("TF_PORT=1\ntf_ip=10.0.0.1\nTF_USERNAME=base\nTF_STORAGE_DIR=/base\n",
                    "tf_port=2\nTF_IP=10.0.0.2\n", {{"TF_PORT", "3"}, {"TF_IP", ""}});
    EXPECT_EQ(c.port, 3);           // environment beats both files
    EXPECT_EQ(c.ip, "10.0.0.2");    // empty variable counts as unset
    EXPECT_EQ(c.username, "base");  // only in the base file
    EXPECT_EQ(c.storageDir, "/base");
}

// The good first line of the base file is dropped along with the bad one, so the user name falls
// back to admin. The override still loads, and 0x1F91 is 8081.
TEST_F(SettingsFiles, MalformedBaseFileContributesNothing)
{
    Config c = load("TF_USERNAME=base\nnot an assignment\n", "TF_PORT=0x1F91\n");
    EXPECT_EQ(c.username, "admin");
    EXPECT_EQ(c.port, 8081);
}

// The open quote on the second line spoils the whole override, so its TF_USERNAME does not replace
// the one from the base file.
TEST_F(SettingsFiles, MalformedOverrideKeepsBase)
{
    Config c = load("TF_USERNAME=base\n", "TF_USERNAME=over\nA='\n");
    EXPECT_EQ(c.username, "base");
}

TEST_F(SettingsFiles, EmptyOverrideNameUsesBaseOnly)
{
    // The .env file exists with the opposite value. The result stays true because an empty name
    // means no override file is read.
    Config c = load("TF_AUTH_ENABLED=true\n", "TF_AUTH_ENABLED=false\n", {}, "");
    EXPECT_TRUE(c.authEnabled);
}

// TF_PORT=0 is a real number and is kept, not replaced by the default 8080. The single quotes keep
// $w from being expanded and # from starting a comment.
TEST_F(SettingsFiles, ConversionsOfSettings)
{
    Config c = load("", "TF_AUTH_ENABLED=False\nTF_PORT=0\nTF_PASSWORD='p$w#d'\n");
    EXPECT_FALSE(c.authEnabled);
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.password, "p$w#d");
    // The .env written above is still there and says False, so the result also shows the
    // environment winning over it.
    EXPECT_TRUE(load("", "", {{"TF_AUTH_ENABLED", "1"}}).authEnabled);
}

// Text that does not convert stops the start instead of falling back to a default. The message
// names the setting in upper case, even when the file wrote it in lower case, and quotes the value
// as it was read.
TEST_F(SettingsFiles, SettingsThatDoNotConvertRefuseTheStart)
{
    const std::string words =
        " is neither a true word (1, t, T, TRUE, true, True) nor a false word "
        "(0, f, F, FALSE, false, False); refusing to start";
    // file is the text of .env, and an empty refusal means the settings must load. An empty value
    // in a file is refused for TF_AUTH_ENABLED, whereas an empty environment variable counts as
    // unset. Only the value that wins is judged: "yes" in the file does no harm when the
    // environment says true.
    struct Case {
        const char *file;
        std::map<std::string, std::string> env;
        std::string refusal;
    } cases[] = {
        {"", {{"TF_AUTH_ENABLED", "yes"}}, "TF_AUTH_ENABLED=\"yes\"" + words},
        {"", {{"TF_AUTH_ENABLED", "on"}}, "TF_AUTH_ENABLED=\"on\"" + words},
        {"", {{"TF_AUTH_ENABLED", " true"}}, "TF_AUTH_ENABLED=\" true\"" + words},
        {"tf_auth_enabled=\n", {}, "TF_AUTH_ENABLED=\"\"" + words},
        {"TF_AUTH_ENABLED=yes\n", {{"TF_AUTH_ENABLED", "true"}}, ""},  // the environment wins
        {"", {{"TF_PORT", "80a"}}, "TF_PORT=\"80a\" is not an integer; refusing to start"},
        {"TF_PORT=' 80'\n", {}, "TF_PORT=\" 80\" is not an integer; refusing to start"},
        {"TF_PORT=99999999999999999999\n",
         {},
         "TF_PORT=\"99999999999999999999\" is not an integer; refusing to start"},
        {"TF_PORT=0x1F90\n", {}, ""},
        {"",
         {{"TF_MAX_BODY_BYTES", "-1"}},
         "TF_MAX_BODY_BYTES=\"-1\" is not a number of bytes; refusing to start"},
        {"TF_MAX_BODY_BYTES=1k\n",
         {},
         "TF_MAX_BODY_BYTES=\"1k\" is not a number of bytes; refusing to start"},
        {"",
         {{"TF_HEADER_TIMEOUT", "0"}},
         "TF_HEADER_TIMEOUT=\"0\" is not a positive number of seconds; refusing to start"},
        {"TF_BODY_TIMEOUT=5s\n",
         {},
         "TF_BODY_TIMEOUT=\"5s\" is not a positive number of seconds; refusing to start"},
        {"",
         {{"TF_IDLE_TIMEOUT", "1.2345"}},
         "TF_IDLE_TIMEOUT=\"1.2345\" is not a positive number of seconds; refusing to start"},
        {"",
         {{"TF_TLS_KEY_FILE", "k.pem"}},
         "TF_TLS_KEY_FILE=\"k.pem\" is set without TF_TLS_CERT_FILE; refusing to start"},
        {"", {{"TF_TLS_CERT_FILE", "c.pem"}, {"TF_TLS_KEY_FILE", "k.pem"}}, ""},
    };
    for (auto &c : cases) {
        // The .env of the case before would otherwise still apply to cases whose file text is
        // empty.
        std::filesystem::remove(".env");
        Config config;
        EXPECT_EQ(loadRefusal(config, "", c.file, c.env), c.refusal) << c.file;
    }
}

// Covers the limit, the timeouts and the TLS file names, first by default and then from both
// sources.
TEST_F(SettingsFiles, LimitsDeadlinesAndTls)
{
    // This load must come first, while there is no .env in the directory.
    Config defaults = load("", "");
    // No value means that no limit was set, which differs from a limit of 0.
    EXPECT_FALSE(defaults.maxBodyBytes.has_value());
    EXPECT_EQ(defaults.headerTimeout, std::chrono::seconds(30));
    EXPECT_EQ(defaults.bodyTimeout, std::chrono::seconds(60));
    EXPECT_EQ(defaults.idleTimeout, std::chrono::seconds(120));
    EXPECT_EQ(defaults.tlsCertFile, "");
    Config c =
        load("", "TF_MAX_BODY_BYTES=0x400\nTF_HEADER_TIMEOUT=0.25\nTF_IDLE_TIMEOUT=7\n",
             {{"TF_BODY_TIMEOUT", "1.5"}, {"TF_TLS_CERT_FILE", "c"}, {"TF_TLS_KEY_FILE", "k"}});
    EXPECT_EQ(c.maxBodyBytes, std::optional<uint64_t>(1024));
    // Timeouts are seconds with an optional fraction, held to the millisecond: 0.25 is 250 ms and
    // 1.5 is 1500 ms. A fourth decimal, as in 1.2345, is refused above.
    EXPECT_EQ(c.headerTimeout, std::chrono::milliseconds(250));
    EXPECT_EQ(c.bodyTimeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(c.idleTimeout, std::chrono::seconds(7));
    EXPECT_EQ(c.tlsCertFile, "c");
    EXPECT_EQ(c.tlsKeyFile, "k");
}

// BASE is no setting and appears in no file. It reaches the value only because the parser asks the
// same lookup that supplies the environment.
TEST_F(SettingsFiles, FileExpansionSeesEnvironment)
{
    Config c = load("", "TF_STORAGE_DIR=${BASE}/states\n", {{"BASE", "/srv"}});
    EXPECT_EQ(c.storageDir, "/srv/states");
}

}  // namespace
}  // namespace mossgate
