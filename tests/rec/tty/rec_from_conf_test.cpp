// Tests of what the recording entry builds from its configuration, and of its early exits.
#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <string>
#include <typeinfo>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "lib/json_misc.h"
#include "lib/misc.h"
#include "lib/conf.h"
#include "rec/conf_keys.h"
#include "rec/fd_json_writer.h"
#include "rec/log_setup.h"
#include "rec/rec.h"
#include "rec/rl_json_writer.h"
#include "rec/settings.h"
#include "rec/syslog_json_writer.h"
#include "tty_helpers.h"

namespace {

vesk_json_ref parse(const std::string &text)
{
    // Malformed text gives a null reference and a failure that prints the text, but the caller
    // still goes on.
    vesk_json_ref obj(json_tokener_parse(text.c_str()));
    EXPECT_TRUE(obj) << text;
    return obj;
}

// The shared keys, with the test's marker "unheard".
constexpr std::array<vesk_conf_key, 1> test_keys = {{
    {.name = "unheard", .kind = VESK_CONF_KEY_BOOL, .origins = VESK_CONF_ORIGINS_ANY},
}};
// validate_and_fill checks against this joined table, so a case can carry the marker like any
// other key.
constexpr auto keys = vesk_rec_conf_keys_join(test_keys);

// Validates conf as a configuration file and fills settings from it, as the
// entries do; returns the validation messages ("" when it passed).
std::string validate_and_fill(json_object *conf, vesk_rec_settings *settings)
{
    vesk_errs *errs = nullptr;
    vesk_grc grc = vesk_conf_validate(&errs, conf, VESK_CONF_ORIGIN_FILE, keys.data());
    // The text is copied out before the messages are destroyed on the next line.
    std::string text = errs_text(errs);
    vesk_errs_destroy(&errs);
    // The code and the messages must agree: a refusal without a message, or a message without a
    // refusal, fails the test. Callers can therefore take an empty text to mean that settings was
    // filled.
    EXPECT_EQ(grc != 0, !text.empty());
    if (grc == 0)
        vesk_rec_settings_fill(settings, conf);
    return text;
}

// Replaces every "@" in text with dir.
std::string at(const std::string &text, const std::string &dir)
{
    // With dir "/tmp/x", "@/log" becomes "/tmp/x/log". The same marker serves in configurations
    // and in expected messages, as the directory is known only at run time.
    std::string out;
    for (char c : text)
        out += c == '@' ? dir : std::string(1, c);
    return out;
}

// A configuration can be turned down at two stages. Validation refuses words that are not in its
// tables, and the case ends there; a missing section or value passes validation and is found only
// when the writer is created. Both stages are compared with the same errs column.
TEST(RecConf, WriterFromConfiguration)
{
    struct Case {
        const char *conf;
        const std::type_info *type;  // null: fails
        const char *errs;
    };
    const Case cases[] = {
        {"{}", nullptr, "Failure\nWriter type is not specified\n"},
        // Words outside the tables never reach the engine.
        {R"({"writer":"journal"})", nullptr, "Invalid \"writer\" value: journal\n"},
        {R"({"writer":"File"})", nullptr, "Invalid \"writer\" value: File\n"},
        {R"({"writer":"file"})", nullptr, "Failure\nFile writer parameters are not specified\n"},
        {R"({"writer":"file","file":{}})", nullptr, "Failure\nLog file path is not specified\n"},
        {R"({"writer":"file","file":{"path":"@/no/such/dir"}})", nullptr,
         "No such file or directory\nFailed opening log file \"@/no/such/dir\"\n"},
        {R"({"writer":"file","file":{"path":"@/log"}})", nullptr,
         "Failure\nLogging limit parameters are not specified\n"},
        {R"({"writer":"file","file":{"path":"@/log"},"limit":{}})", nullptr,
         "Failure\nLogging limit action is not specified\n"},
        {R"({"writer":"file","file":{"path":"@/log"},"limit":{"action":"sometimes"}})", nullptr,
         "Invalid \"action\" value: sometimes\nFailed to validate \"limit\" section\n"},
        {R"({"writer":"file","file":{"path":"@/log"},"limit":{"action":"DELAY"}})", nullptr,
         "Invalid \"action\" value: DELAY\nFailed to validate \"limit\" section\n"},
        {R"({"writer":"file","file":{"path":"@/log"},"limit":{"action":"delay"}})", nullptr,
         "Failure\nLogging rate limit is not specified\n"},
        {R"({"writer":"file","file":{"path":"@/log"},"limit":{"action":"drop","rate":1}})", nullptr,
         "Failure\nLogging burst threshold is not specified\n"},
        {R"({"writer":"file","file":{"path":"@/log"},"limit":{"action":"pass"}})",
         &typeid(vesk_fd_json_writer), ""},
        {R"({"writer":"file","file":{"path":"@/log"},)"
         R"("limit":{"action":"delay","rate":10,"burst":0}})",
         &typeid(vesk_rl_json_writer), ""},
        {R"({"writer":"syslog"})", nullptr,
         "Failure\nSyslog writer parameters are not specified\n"},
        {R"({"writer":"syslog","syslog":{}})", nullptr,
         "Failure\nSyslog facility is not specified\n"},
        {R"({"writer":"syslog","syslog":{"facility":"nowhere"}})", nullptr,
         "Invalid \"facility\" value: nowhere\nFailed to validate \"syslog\" section\n"},
        {R"({"writer":"syslog","syslog":{"priority":"info"}})", nullptr,
         "Failure\nSyslog facility is not specified\n"},
        {R"({"writer":"syslog","syslog":{"facility":"authpriv"}})", nullptr,
         "Failure\nSyslog priority is not specified\n"},
        {R"({"writer":"syslog","syslog":{"facility":"authpriv","priority":"loud"}})", nullptr,
         "Invalid \"priority\" value: loud\nFailed to validate \"syslog\" section\n"},
        // The system's other names of a priority and a facility.
        {R"({"writer":"syslog","syslog":{"facility":"security","priority":"warn"},)"
         R"("limit":{"action":"pass"}})",
         &typeid(vesk_syslog_json_writer), ""},
        {R"({"writer":"syslog","syslog":{"facility":"local3","priority":"info"},)"
         R"("limit":{"action":"pass"}})",
         &typeid(vesk_syslog_json_writer), ""},
        // Nobody listens: refused at once rather than every record lost.
        {R"({"writer":"syslog","syslog":{"facility":"local3","priority":"info"},)"
         R"("limit":{"action":"pass"},"unheard":true})",
         nullptr, "No such file or directory\nFailed connecting to syslog socket @/absent\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        // A new directory for each case, since bind fails on a path that already exists and a log
        // written by one case must not be there for the next.
        TempDir dir;
        // A logger's socket of the test's own.
        std::string socket_path = dir.file("log.sock");
        // A datagram socket can be connected to as soon as it is bound, so neither listen nor
        // accept is called.
        vesk_fd listener(socket(AF_UNIX, SOCK_DGRAM, 0));
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path.c_str());
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)),
                  0);
        // Nothing creates this path, which is what makes the connection fail with "No such file or
        // directory".
        std::string absent = dir.file("absent");
        // This global outlives the iteration while both strings end with it, so it is set back to
        // "/dev/log" at the end of the iteration and before the early continue.
        vesk_rec_syslog_socket_path =
            strstr(c.conf, "unheard") != nullptr ? absent.c_str() : socket_path.c_str();
        vesk_json_ref conf = parse(at(c.conf, dir.path()));
        vesk_rec_settings settings{};
        std::string refused = validate_and_fill(conf.get(), &settings);
        if (!refused.empty()) {
            // Compared without at(), because no validation message in the table contains a path.
            EXPECT_EQ(refused, c.errs);
            // A case that names a writer type must not be refused by validation.
            EXPECT_EQ(c.type, nullptr);
            vesk_rec_syslog_socket_path = "/dev/log";
            continue;
        }
        vesk_errs *errs = nullptr;
        vesk_json_writer_ptr writer;
        vesk_grc grc = vesk_rec_create_json_writer(&errs, &writer, geteuid(), getegid(), settings);
        EXPECT_EQ(errs_text(errs), at(c.errs, dir.path()));
        if (c.type == nullptr) {
            // Only the fact of failure is checked here; the first line of the messages already
            // tells which code it was.
            EXPECT_NE(grc, 0);
            EXPECT_EQ(writer, nullptr);
        } else {
            ASSERT_EQ(grc, 0);
            ASSERT_NE(writer, nullptr);
            // typeid applied to a reference to a polymorphic object gives its dynamic type.
            // Applied to the pointer, it would give the same type for every writer.
            const vesk_json_writer &made = *writer;
            EXPECT_TRUE(typeid(made) == *c.type);
        }
        writer.reset();
        vesk_errs_destroy(&errs);
        vesk_rec_syslog_socket_path = "/dev/log";
    }
}

TEST(RecConf, LogFileIsPrivateAppendedAndNotInherited)
{
    TempDir dir;
    std::string path = dir.file("log");
    // The old line shows how the file is opened: truncation would leave "new\n" alone, and so
    // would writing at offset 0, as both lines are four bytes long.
    write_file(path, "old\n");
    chmod(path.c_str(), 0600);
    vesk_errs *errs = nullptr;
    vesk_json_writer_ptr writer;
    ASSERT_EQ(vesk_rec_create_file_json_writer(&errs, &writer, geteuid(), getegid(),
                                               {.path = path.c_str()}),
              0);
    // The cast is not checked at run time and relies on the file factory making a
    // vesk_fd_json_writer. The descriptor still belongs to the writer, so it is used only before
    // the reset below.
    int fd = static_cast<vesk_fd_json_writer *>(writer.get())->fd();
    // Close-on-exec belongs to the descriptor and append mode to the open file, hence the two
    // different fcntl requests.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
    ASSERT_EQ(writer->write(1, "new\n"), 0);
    writer.reset();
    EXPECT_EQ(read_file(path), "old\nnew\n");

    // This file does not exist yet, so its mode comes from the factory's own creation, unlike the
    // first one, whose mode was set by chmod.
    std::string fresh = dir.file("fresh");
    ASSERT_EQ(vesk_rec_create_file_json_writer(&errs, &writer, geteuid(), getegid(),
                                               {.path = fresh.c_str()}),
              0);
    writer.reset();
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RecConf, ItemMask)
{
    struct Case {
        const char *conf;
        // Compared only when errs is empty; the 0 in the failing rows is never looked at.
        unsigned int mask;
        const char *errs;
    };
    // The first two rows differ only in input, and 7 - 6 makes input worth 1, which the third row
    // confirms. Output and window share the remaining 6. The last three rows each leave out one
    // flag, since an absent flag is an error and not the same as false.
    const Case cases[] = {
        {R"({"input":true,"output":true,"window":true})", 7, ""},
        {R"({"input":false,"output":true,"window":true})", 6, ""},
        {R"({"input":true,"output":false,"window":false})", 1, ""},
        {R"({"output":true,"window":true})", 0, "Failure\nInput logging flag is not specified\n"},
        {R"({"input":true,"window":true})", 0, "Failure\nOutput logging flag is not specified\n"},
        {R"({"input":true,"output":true})", 0, "Failure\nWindow logging flag is not specified\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        // The case holds only the inner object; wrapped, it reads {"log":{...}}, as in a full
        // configuration.
        vesk_json_ref conf = parse(std::string(R"({"log":)") + c.conf + "}");
        vesk_rec_settings settings{};
        // An absent flag still passes validation, so the failing rows get as far as
        // vesk_rec_get_item_mask.
        ASSERT_EQ(validate_and_fill(conf.get(), &settings), "");
        ASSERT_TRUE(settings.log);
        vesk_errs *errs = nullptr;
        // No row expects 99, so a call that succeeds without storing a mask is noticed.
        unsigned int mask = 99;
        vesk_grc grc = vesk_rec_get_item_mask(&errs, *settings.log, &mask);
        EXPECT_EQ(errs_text(errs), c.errs);
        if (*c.errs == '\0')
            EXPECT_EQ(mask, c.mask);
        else
            EXPECT_EQ(grc, 1);
        vesk_errs_destroy(&errs);
    }
}

TEST(RecConf, Semaphore)
{
    TempDir dir;
    vesk_errs *errs = nullptr;
    // A null path means that no semaphore was asked for, and counts as success.
    EXPECT_EQ(vesk_rec_semaphore(&errs, nullptr), 0);

    std::string path = dir.file("ready");
    // Longer than "READY" on purpose: without truncation the file would read "READYhing longer
    // than five bytes".
    write_file(path, "something longer than five bytes");
    ASSERT_EQ(vesk_rec_semaphore(&errs, path.c_str()), 0);
    EXPECT_EQ(read_file(path), "READY");

    // The parent directory is missing too, so the file could not be created even by an open that
    // creates files.
    std::string missing = dir.file("none/ready");
    EXPECT_EQ(vesk_rec_semaphore(&errs, missing.c_str()), vesk_grc_from_errno(ENOENT));
    // errs is shared by all three calls, so a message left behind by either successful one would
    // show up in this text.
    EXPECT_EQ(errs_text(errs), at("No such file or directory\nFailed opening semaphore file "
                                  "\"@/none/ready\"\n",
                                  dir.path()));
    vesk_errs_destroy(&errs);
}

// Runs vesk_rec with conf and returns what it printed on standard output.
std::string rec_stdout(const std::string &conf_text, vesk_grc *grc, std::string *errs_out,
                       int *status)
{
    TempDir dir;
    std::string out_path = dir.file("out");
    // Text still buffered from the test's own output must leave before the switch, or it would end
    // up in the file.
    fflush(stdout);
    // The copy keeps the real standard output reachable while its number points at the file.
    int saved = dup(STDOUT_FILENO);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    // The file stays open through STDOUT_FILENO, so the first descriptor is no longer needed.
    close(fd);
    vesk_json_ref conf = parse(conf_text);
    vesk_rec_settings settings{};
    // Filled without the validation that validate_and_fill does, so what is wrong with a
    // configuration is left for vesk_rec to report.
    vesk_rec_settings_fill(&settings, conf.get());
    vesk_errs *errs = nullptr;
    char *argv[] = {const_cast<char *>("true"), nullptr};
    // Both results start at -1, so a caller can tell a stored status of 0 from one that was never
    // stored.
    int signum = -1;
    *status = -1;
    *grc = vesk_rec(&errs, geteuid(), getegid(), "Usage: vesk-rec", settings, VESK_EXEC_PATH_SEARCH,
                    "true", argv, -1, -1, -1, status, &signum);
    // Pushes out what vesk_rec printed while the number still points at the file; after the next
    // line it would go to the real output and be missing from the result.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    *errs_out = errs_text(errs);
    vesk_errs_destroy(&errs);
    return read_file(out_path);
}

TEST(RecEntry, PrintsAndReturnsWithoutRecording)
{
    vesk_grc grc;
    std::string errs;
    int status;
    // Both flags are set and only the usage text comes out, so help goes before version.
    EXPECT_EQ(rec_stdout(R"({"help":true,"version":true})", &grc, &errs, &status),
              "Usage: vesk-rec\n");
    EXPECT_EQ(grc, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rec_stdout(R"({"help":false,"version":true})", &grc, &errs, &status),
              std::string(vesk_version));
    // vesk_rec receives settings and not the JSON object, so the whole configuration, this key
    // included, has to be reachable through them.
    EXPECT_EQ(rec_stdout(R"({"configuration":true,"args":[]})", &grc, &errs, &status),
              "{\n  \"configuration\":true,\n  \"args\":[\n  ]\n}\n");
    EXPECT_EQ(status, 0);
}

TEST(RecEntry, MissingSettings)
{
    struct Case {
        const char *conf;
        const char *errs;
    };
    // Each row supplies what the one before it lacked, so the table also fixes the order of the
    // checks: latency, data set, mask, writer. Messages start with the text of the code and then
    // run from the innermost cause to the outermost step, as in the last row: writer type, JSON
    // writer, log sink.
    const Case cases[] = {
        {"{}", "Failure\nLog latency is not specified\n"},
        {R"({"latency":1})", "Failure\nLogged data set parameters are not specified\n"},
        {R"({"latency":1,"log":{"input":true,"output":true}})",
         "Failure\nWindow logging flag is not specified\nFailed reading log mask\n"},
        {R"({"latency":1,"log":{"input":true,"output":true,"window":true}})",
         "Failure\nWriter type is not specified\nFailed creating JSON message writer\n"
         "Failed creating log sink\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        vesk_grc grc;
        std::string errs;
        int status;
        // A failure prints nothing itself; the messages come back through errs only.
        EXPECT_EQ(rec_stdout(c.conf, &grc, &errs, &status), "");
        EXPECT_EQ(grc, 1);
        EXPECT_EQ(errs, c.errs);
        EXPECT_EQ(status, -1);  // not stored on failure
    }
}

}  // namespace
