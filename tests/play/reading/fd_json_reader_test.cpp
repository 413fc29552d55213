// Tests of the file reader: line framing, refills at every offset, match, locations, failures.
#include "play/fd_json_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "lib/grc.h"
#include "lib/json_misc.h"
#include "lib/misc.h"
#include "lib/rc.h"
#include "tests/play/reading/msg_helpers.h"

namespace {

// A descriptor reading the given bytes from the start.
int memfd_with(const std::string &data)
{
    int fd = memfd_create("log", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    return fd;
}

// One read as text: the object's "id", "null", or "err N"; then "@line".
std::string read_one(vesk_json_reader *reader)
{
    json_object *obj = reinterpret_cast<json_object *>(1);
    vesk_grc grc = vesk_json_reader_read(reader, &obj);
    std::string got;
    if (grc != 0) {
        EXPECT_EQ(obj, reinterpret_cast<json_object *>(1)) << "output set on failure";
        got = grc == VESK_RC_FD_JSON_READER_INCOMPLETE_LINE ? "incomplete"
              : vesk_grc_is(&vesk_grc_range_json, grc) ? "json error"
                                                       : "err " + std::to_string(grc);
    } else if (obj == nullptr) {
        got = "null";
    } else {
        vesk_json_ref held(obj);
        json_object *id = nullptr;
        got = json_object_object_get_ex(obj, "id", &id) ? json_object_get_string(id) : "?";
    }
    return got + "@" + std::to_string(vesk_json_reader_loc_get(reader));
}

struct framing_case {
    const char *name;
    std::string data;
    const char *match;
    std::vector<std::string> want;  // results of successive reads
};

class FramingTest : public testing::TestWithParam<framing_case> {};

// Every case is read with buffers of many sizes, so that refills fall at
// every offset of the lines.
TEST_P(FramingTest, ReadsWithEveryBufferSize)
{
    const framing_case &c = GetParam();
    for (size_t size : {1, 2, 3, 5, 7, 11, 16, 64, 65536}) {
        SCOPED_TRACE("buffer " + std::to_string(size));
        vesk_json_reader *reader = nullptr;
        ASSERT_EQ(vesk_fd_json_reader_create(&reader, memfd_with(c.data), true, size, c.match), 0);
        std::vector<std::string> got;
        for (size_t i = 0; i < c.want.size(); i++) {
            got.push_back(read_one(reader));
            EXPECT_TRUE(vesk_json_reader_is_valid(reader));
        }
        EXPECT_EQ(got, c.want);
        vesk_json_reader_destroy(reader);
    }
}

const framing_case framing_cases[] = {
    {"empty", "", nullptr, {"null@1", "null@1"}},
    {"blank_lines", "\n  \n\t\r\n", nullptr, {"null@4"}},
    {"two_lines", "{\"id\":1}\n{\"id\":2}\n", nullptr, {"1@2", "2@3", "null@3"}},
    {"blank_lines_between", "{\"id\":1}\n\n\n {\"id\":2}\n", nullptr, {"1@2", "2@5", "null@5"}},
    {"no_final_line_feed", "{\"id\":1}\n{\"id\":2}", nullptr, {"1@2", "2@2", "null@2"}},
    {"ends_inside_object", "{\"id\":1}\n{\"id\":", nullptr, {"1@2", "incomplete@2", "null@2"}},
    {"object_over_two_lines", "{\n}\n{\"id\":3}\n", nullptr,
     {"incomplete@2", "json error@3", "3@4", "null@4"}},
    {"text_after_object", "{\"id\":1} trailing {\n{\"id\":2}\n", nullptr, {"1@2", "2@3", "null@3"}},
    {"syntax_error", "{\"id\":1,]\n{\"id\":2}\n", nullptr, {"json error@2", "2@3", "null@3"}},
    {"json_null_line", "null \n{\"id\":2}\n", nullptr, {"err 2@2", "2@3"}},
    {"json_null_unterminated", "null\n", nullptr, {"incomplete@2"}},
    {"bare_number_line", "5\n", nullptr, {"incomplete@2"}},
    {"match_selects", "{\"id\":1}\n{\"id\":2,\"rec\":\"b\"}\n{\"id\":3,\"rec\":\"a\"}\n\n", "a",
     {"1@2", "3@4", "null@5"}},
    {"match_skips_to_end", "{\"id\":1,\"rec\":\"b\"}\n{\"id\":2,\"rec\":\"b\"}", "a", {"null@2"}},
    {"match_is_exact", "{\"id\":1,\"rec\":\"ab\"}\n{\"id\":2,\"rec\":\"a\"}\n", "a", {"2@3"}},
    {"match_skip_then_incomplete", "{\"id\":1,\"rec\":\"b\"}\n{\"id\":", "a", {"incomplete@2"}},
};

INSTANTIATE_TEST_SUITE_P(Lines, FramingTest, testing::ValuesIn(framing_cases),
                         [](const testing::TestParamInfo<framing_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(FdJsonReader, LineLongerThanBuffer)
{
    std::string text(200000, 'x');
    std::string data = "{\"id\":1,\"out_txt\":\"" + text + "\"}\n{\"id\":2}\n";
    vesk_json_reader *reader = nullptr;
    ASSERT_EQ(vesk_fd_json_reader_create(&reader, memfd_with(data), true, 65536, nullptr), 0);
    json_object *obj = nullptr;
    ASSERT_EQ(vesk_json_reader_read(reader, &obj), 0);
    vesk_json_ref held(obj);
    json_object *out = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(obj, "out_txt", &out));
    EXPECT_EQ(json_object_get_string(out), text);
    EXPECT_EQ(read_one(reader), "2@3");
    vesk_json_reader_destroy(reader);
}

TEST(FdJsonReader, FollowsAGrowingFile)
{
    char path[] = "/tmp/vesk-fd-reader-XXXXXX";
    int wfd = mkstemp(path);
    ASSERT_GE(wfd, 0);
    int rfd = open(path, O_RDONLY);
    unlink(path);
    vesk_json_reader *reader = nullptr;
    ASSERT_EQ(vesk_fd_json_reader_create(&reader, rfd, true, 65536, nullptr), 0);
    EXPECT_EQ(read_one(reader), "null@1");
    std::string line = "{\"id\":1}\n";
    ASSERT_EQ(write(wfd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(read_one(reader), "1@2");
    EXPECT_EQ(read_one(reader), "null@2");
    line = "{\"id\":2}\n";
    ASSERT_EQ(write(wfd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(read_one(reader), "2@3");
    vesk_json_reader_destroy(reader);
    close(wfd);
}

TEST(FdJsonReader, ReadFailureGivesErrnoCode)
{
    int fd = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    vesk_json_reader *reader = nullptr;
    ASSERT_EQ(vesk_fd_json_reader_create(&reader, fd, true, 16, nullptr), 0);
    json_object *obj = nullptr;
    EXPECT_EQ(vesk_json_reader_read(reader, &obj), vesk_grc_from_errno(EISDIR));
    vesk_json_reader_destroy(reader);
}

TEST(FdJsonReader, OwnedDescriptorIsClosed)
{
    for (bool owned : {false, true}) {
        int fd = memfd_with("");
        vesk_json_reader *reader = nullptr;
        ASSERT_EQ(vesk_fd_json_reader_create(&reader, fd, owned, 16, nullptr), 0);
        vesk_json_reader_destroy(reader);
        errno = 0;
        EXPECT_EQ(fcntl(fd, F_GETFD) == -1 && errno == EBADF, owned);
        if (!owned)
            close(fd);
    }
}

TEST(FdJsonReader, LocationText)
{
    vesk_json_reader *reader = nullptr;
    ASSERT_EQ(vesk_fd_json_reader_create(&reader, memfd_with(""), true, 16, nullptr), 0);
    vesk_cstr text(vesk_json_reader_loc_fmt(reader, 42));
    EXPECT_STREQ(text.get(), "line 42");
    vesk_json_reader_destroy(reader);
}

// A reader type without location operations, for the generic defaults.
vesk_grc bare_init(vesk_json_reader *, va_list)
{
    return 0;
}
vesk_grc bare_read(vesk_json_reader *, json_object **pobj)
{
    *pobj = nullptr;
    return 0;
}
size_t bare_loc_get(const vesk_json_reader *)
{
    return 7;
}
vesk_grc failing_init(vesk_json_reader *, va_list ap)
{
    return va_arg(ap, int);
}

TEST(JsonReader, GenericDefaults)
{
    const vesk_json_reader_type bare = {sizeof(vesk_json_reader), bare_init, nullptr, nullptr,
                                        nullptr, bare_read, nullptr, nullptr, nullptr};
    const vesk_json_reader_type with_loc = {sizeof(vesk_json_reader), bare_init, nullptr,
                                            bare_loc_get, nullptr, bare_read, nullptr,
                                            nullptr, nullptr};
    const vesk_json_reader_type fmt_without_get = {sizeof(vesk_json_reader), bare_init, nullptr,
                                                   nullptr, [](const vesk_json_reader *, size_t) {
                                                       return static_cast<char *>(nullptr);
                                                   },
                                                   bare_read, nullptr, nullptr, nullptr};
    EXPECT_TRUE(vesk_json_reader_type_is_valid(&bare));
    EXPECT_FALSE(vesk_json_reader_type_is_valid(&fmt_without_get));
    EXPECT_FALSE(vesk_json_reader_type_is_valid(nullptr));

    vesk_json_reader *reader = nullptr;
    ASSERT_EQ(vesk_json_reader_create(&reader, &bare), 0);
    EXPECT_TRUE(vesk_json_reader_is_valid(reader));
    EXPECT_EQ(vesk_json_reader_loc_get(reader), 0u);
    vesk_cstr text(vesk_json_reader_loc_fmt(reader, 3));
    EXPECT_STREQ(text.get(), "unknown location");
    vesk_json_reader_destroy(reader);

    ASSERT_EQ(vesk_json_reader_create(&reader, &with_loc), 0);
    EXPECT_EQ(vesk_json_reader_loc_get(reader), 7u);
    text.reset(vesk_json_reader_loc_fmt(reader, 42));
    EXPECT_STREQ(text.get(), "location 42");
    vesk_json_reader_destroy(reader);
    vesk_json_reader_destroy(nullptr);
}

TEST(JsonReader, FailedInitLeavesNoReader)
{
    const vesk_json_reader_type failing = {sizeof(vesk_json_reader), failing_init, nullptr,
                                           nullptr, nullptr, bare_read,
                                           [](vesk_json_reader *) { ADD_FAILURE() << "cleanup"; },
                                           nullptr, nullptr};
    vesk_json_reader *reader = reinterpret_cast<vesk_json_reader *>(1);
    EXPECT_EQ(vesk_json_reader_create(&reader, &failing, 5), 5);
    EXPECT_EQ(reader, nullptr);
}

} // namespace

namespace {

// Reads with the full parameters over a pipe: (reader, write end).
struct PipeReader {
    vesk_json_reader *reader = nullptr;
    int wfd = -1;

    explicit PipeReader(vesk_fd_json_reader_params params)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        wfd = fds[1];
        params.fd = fds[0];
        params.fd_owned = true;
        if (params.size == 0)
            params.size = 64;
        EXPECT_EQ(vesk_fd_json_reader_open(&reader, &params), 0);
    }
    ~PipeReader()
    {
        vesk_json_reader_destroy(reader);
        if (wfd >= 0)
            close(wfd);
    }
    void put(const std::string &text)
    {
        ASSERT_EQ(write(wfd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void end()
    {
        close(wfd);
        wfd = -1;
    }
};

}  // namespace

TEST(FdJsonReader, FollowWaitsInsideAHalfWrittenLine)
{
    vesk_fd_json_reader_params params = {};
    params.follow = true;
    params.size = 5;
    PipeReader p(params);
    p.put("{\"id\":1}\n{\"id\"");
    EXPECT_EQ(read_one(p.reader), "1@2");
    // The rest of the line comes later, in pieces.
    p.put(":2");
    p.put("}\n{\"id\":3}");
    EXPECT_EQ(read_one(p.reader), "2@3");
    p.end();
    EXPECT_EQ(read_one(p.reader), "3@3");
    EXPECT_EQ(read_one(p.reader), "null@3");
}

TEST(FdJsonReader, FollowKeepsAnIncompleteLastLineOfAFile)
{
    char path[] = "/tmp/vesk-fd-reader-XXXXXX";
    int wfd = mkstemp(path);
    ASSERT_GE(wfd, 0);
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "follow" : "no follow");
        ASSERT_EQ(ftruncate(wfd, 0), 0);
        ASSERT_EQ(pwrite(wfd, "{\"id\":1}\n{\"id\"", 14, 0), 14);
        vesk_fd_json_reader_params params = {};
        params.fd = open(path, O_RDONLY);
        params.fd_owned = true;
        params.size = 7;
        params.follow = follow;
        vesk_json_reader *reader = nullptr;
        ASSERT_EQ(vesk_fd_json_reader_open(&reader, &params), 0);
        EXPECT_EQ(read_one(reader), "1@2");
        EXPECT_EQ(read_one(reader), follow ? "null@2" : "incomplete@2");
        EXPECT_EQ(pwrite(wfd, ":2}\n", 4, 14), 4);
        EXPECT_EQ(read_one(reader), follow ? "2@3" : "json error@3");
        vesk_json_reader_destroy(reader);
    }
    close(wfd);
    unlink(path);
}

TEST(FdJsonReader, LinesAboveTheCapFail)
{
    std::string big = "{\"id\":1,\"out_txt\":\"" + std::string(300, 'x') + "\"}\n";
    std::string endless = "{\"id\":3,\"out_txt\":\"" + std::string(5000, 'x');
    for (size_t size : {1, 7, 64, 65536}) {
        SCOPED_TRACE("buffer " + std::to_string(size));
        vesk_fd_json_reader_params params = {};
        params.fd = memfd_with(big + "{\"id\":2}\n" + endless);
        params.fd_owned = true;
        params.size = size;
        params.line_max = 200;
        vesk_json_reader *reader = nullptr;
        ASSERT_EQ(vesk_fd_json_reader_open(&reader, &params), 0);
        EXPECT_EQ(read_one(reader), "err " + std::to_string(vesk_grc_from_errno(EMSGSIZE)) + "@2");
        EXPECT_EQ(read_one(reader), "2@3");
        EXPECT_EQ(read_one(reader), "err " + std::to_string(vesk_grc_from_errno(EMSGSIZE)) + "@3");
        EXPECT_EQ(vesk_json_reader_loc_last(reader, 0), 3u);
        vesk_json_reader_destroy(reader);
    }
}

TEST(FdJsonReader, SignalEndsAWaitingOrBusyRead)
{
    vesk_test::counted_signal usr1(SIGUSR1);
    vesk_fd_json_reader_params params = {};
    params.size = 8;
    params.wait_mask = &usr1.wait_mask;
    PipeReader p(params);
    const std::string eintr = "err " + std::to_string(vesk_grc_from_errno(EINTR));
    // Blank lines without end: a signal waiting ends the read at the next refill.
    p.put(std::string(100, '\n'));
    raise(SIGUSR1);
    EXPECT_EQ(read_one(p.reader), eintr + "@1");
    EXPECT_EQ(usr1.caught, 1);
    // Nothing to read: the wait ends when the signal comes.
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGUSR1);
    });
    EXPECT_EQ(read_one(p.reader).substr(0, eintr.size()), eintr);
    later.join();
    // Inside a value too; the read goes on where it stopped.
    p.put("{\"id\":");
    raise(SIGUSR1);
    EXPECT_EQ(read_one(p.reader).substr(0, eintr.size()), eintr);
    p.put("7}\n");
    p.end();
    EXPECT_EQ(read_one(p.reader), "7@102");
    EXPECT_EQ(read_one(p.reader), "null@102");
}

TEST(FdJsonReader, SkipsLinesThatDoNotDecodeWithAWarning)
{
    std::vector<std::string> warnings;
    vesk_fd_json_reader_params params = {};
    params.fd = memfd_with("{\"id\":1,\"rec\":\"a\"}\n{\"id\":9,\"rec\":\"b\",\"tx{\"id\":2}\n"
                           "7\n[1]\n{\"id\":3}\n{\n");
    params.fd_owned = true;
    params.size = 16;
    params.match = "a";
    params.skip_bad = true;
    params.warn = [](void *ctx, const char *text) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(text);
    };
    params.warn_ctx = &warnings;
    vesk_json_reader *reader = nullptr;
    ASSERT_EQ(vesk_fd_json_reader_open(&reader, &params), 0);
    EXPECT_EQ(read_one(reader), "1@2");
    EXPECT_EQ(read_one(reader), "3@6");
    EXPECT_EQ(read_one(reader), "null@7");
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Skipped line 2, not a message: object property name separator ':' "
                            "expected",
                            "Skipped line 3, not a message: Incomplete message object line encountered",
                            "Skipped line 4, not a message: Incomplete message object line encountered",
                            "Skipped line 6, not a message: Incomplete message object line encountered"}));
    vesk_json_reader_destroy(reader);
}
