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
    // An anonymous file in memory: it vanishes with its last descriptor, so there is no path to
    // clean up.
    int fd = memfd_create("log", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // Writing left the offset at the end; without this the reader would see an empty file.
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    return fd;
}

// A file reader over fd, which it takes.
vesk_grc fd_reader(vesk_json_reader_ptr *preader, int fd, size_t size, const char *match)
{
    // Creation empties this holder when it succeeds and leaves the descriptor in it when it fails.
    vesk_fd owned(fd);
    return vesk_fd_json_reader_create(preader, &owned, size, match);
}

// One read as text: the object's "id", "null", or "err N"; then "@line".
std::string read_one(const vesk_json_reader_ptr &reader)
{
    // A marker that is never dereferenced. It shows whether a failed read touched the output, and
    // it tells a null that was stored from an output left alone.
    json_object *obj = reinterpret_cast<json_object *>(1);
    vesk_grc grc = reader->read(&obj);
    std::string got;
    if (grc != 0) {
        EXPECT_EQ(obj, reinterpret_cast<json_object *>(1)) << "output set on failure";
        got = grc == VESK_RC_FD_JSON_READER_INCOMPLETE_LINE ? "incomplete"
              : vesk_grc_is(&vesk_grc_range_json, grc)      ? "json error"
                                                            : "err " + std::to_string(grc);
    } else if (obj == nullptr) {
        got = "null";
    } else {
        vesk_json_ref held(obj);
        json_object *id = nullptr;
        got = json_object_object_get_ex(obj, "id", &id) ? json_object_get_string(id) : "?";
    }
    return got + "@" + std::to_string(reader->loc_get());
}

struct framing_case {
    const char *name;
    std::string data;
    // With null, every line counts. Otherwise a line is skipped when its "rec" differs; one with
    // no "rec" is still delivered, as the first line of "match_selects" shows.
    const char *match;
    std::vector<std::string> want;  // results of successive reads
};

class FramingTest : public testing::TestWithParam<framing_case> {};

// Every case is read with buffers of many sizes, so that refills fall at
// every offset of the lines.
TEST_P(FramingTest, ReadsWithEveryBufferSize)
{
    const framing_case &c = GetParam();
    // Size 1 refills after every byte, while 65536 takes each case's data in one go. The results
    // must not differ.
    for (size_t size : {1, 2, 3, 5, 7, 11, 16, 64, 65536}) {
        SCOPED_TRACE("buffer " + std::to_string(size));
        vesk_json_reader_ptr reader;
        // Each size needs a new file, because the reader takes the descriptor and closes it.
        ASSERT_EQ(fd_reader(&reader, memfd_with(c.data), size, c.match), 0);
        std::vector<std::string> got;
        for (size_t i = 0; i < c.want.size(); i++) {
            got.push_back(read_one(reader));
            // Must hold after failed reads too: a bad line does not make the reader unusable.
            EXPECT_TRUE(reader->is_valid());
        }
        EXPECT_EQ(got, c.want);
        reader.reset();
    }
}

const framing_case framing_cases[] = {
    {"empty", "", nullptr, {"null@1", "null@1"}},
    {"blank_lines", "\n  \n\t\r\n", nullptr, {"null@4"}},
    {"two_lines", "{\"id\":1}\n{\"id\":2}\n", nullptr, {"1@2", "2@3", "null@3"}},
    {"blank_lines_between", "{\"id\":1}\n\n\n {\"id\":2}\n", nullptr, {"1@2", "2@5", "null@5"}},
    {"no_final_line_feed", "{\"id\":1}\n{\"id\":2}", nullptr, {"1@2", "2@2", "null@2"}},
    {"ends_inside_object", "{\"id\":1}\n{\"id\":", nullptr, {"1@2", "incomplete@2", "null@2"}},
    {"object_over_two_lines",
     "{\n}\n{\"id\":3}\n",
     nullptr,
     {"incomplete@2", "json error@3", "3@4", "null@4"}},
    {"text_after_object", "{\"id\":1} trailing {\n{\"id\":2}\n", nullptr, {"1@2", "2@3", "null@3"}},
    {"syntax_error", "{\"id\":1,]\n{\"id\":2}\n", nullptr, {"json error@2", "2@3", "null@3"}},
    {"json_null_line", "null \n{\"id\":2}\n", nullptr, {"err 2@2", "2@3"}},
    {"json_null_unterminated", "null\n", nullptr, {"incomplete@2"}},
    {"bare_number_line", "5\n", nullptr, {"incomplete@2"}},
    {"match_selects",
     "{\"id\":1}\n{\"id\":2,\"rec\":\"b\"}\n{\"id\":3,\"rec\":\"a\"}\n\n",
     "a",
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
    // The first line comes to 200022 bytes, so a buffer of 65536 has to be filled at least four
    // times before the line ends.
    std::string text(200000, 'x');
    std::string data = "{\"id\":1,\"out_txt\":\"" + text + "\"}\n{\"id\":2}\n";
    vesk_json_reader_ptr reader;
    ASSERT_EQ(fd_reader(&reader, memfd_with(data), 65536, nullptr), 0);
    json_object *obj = nullptr;
    ASSERT_EQ(reader->read(&obj), 0);
    vesk_json_ref held(obj);
    json_object *out = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(obj, "out_txt", &out));
    EXPECT_EQ(json_object_get_string(out), text);
    EXPECT_EQ(read_one(reader), "2@3");
    reader.reset();
}

TEST(FdJsonReader, FollowsAGrowingFile)
{
    char path[] = "/tmp/vesk-fd-reader-XXXXXX";
    int wfd = mkstemp(path);
    ASSERT_GE(wfd, 0);
    // Opened separately, not duplicated, so the reader has its own offset and the writes through
    // wfd do not move it.
    int rfd = open(path, O_RDONLY);
    // Both descriptors keep the file alive, and nothing is left behind if the test stops early.
    unlink(path);
    vesk_json_reader_ptr reader;
    ASSERT_EQ(fd_reader(&reader, rfd, 65536, nullptr), 0);
    // Null at the end of the data is not final: the next read looks again and finds what was
    // written in the meantime.
    EXPECT_EQ(read_one(reader), "null@1");
    std::string line = "{\"id\":1}\n";
    ASSERT_EQ(write(wfd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(read_one(reader), "1@2");
    EXPECT_EQ(read_one(reader), "null@2");
    line = "{\"id\":2}\n";
    ASSERT_EQ(write(wfd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(read_one(reader), "2@3");
    reader.reset();
    close(wfd);
}

TEST(FdJsonReader, ReadFailureGivesErrnoCode)
{
    // A directory can be opened for reading, but read() on it fails with EISDIR. Creating the
    // reader therefore succeeds and the error comes out at the first read.
    int fd = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    vesk_json_reader_ptr reader;
    ASSERT_EQ(fd_reader(&reader, fd, 16, nullptr), 0);
    json_object *obj = nullptr;
    EXPECT_EQ(reader->read(&obj), vesk_grc_from_errno(EISDIR));
    reader.reset();
}

TEST(FdJsonReader, TakenDescriptorIsClosed)
{
    int fd = memfd_with("");
    vesk_fd handed(fd);
    vesk_json_reader_ptr reader;
    ASSERT_EQ(vesk_fd_json_reader_create(&reader, &handed, 16, nullptr), 0);
    EXPECT_FALSE(handed);  // taken
    // Still open under the same number, now owned by the reader.
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    reader.reset();
    // Cleared so that EBADF can only come from the fcntl() below. Nothing may open a descriptor
    // between the reset and that call, as it could be given the same number.
    errno = 0;
    EXPECT_TRUE(fcntl(fd, F_GETFD) == -1 && errno == EBADF);
}

TEST(FdJsonReader, LocationText)
{
    vesk_json_reader_ptr reader;
    ASSERT_EQ(fd_reader(&reader, memfd_with(""), 16, nullptr), 0);
    // Formats the number it is given, not the reader's own position, which is still 1 here.
    vesk_cstr text(reader->loc_fmt(42));
    EXPECT_STREQ(text.get(), "line 42");
    reader.reset();
}

// A reader whose location operations are chosen per case, for the
// interface's defaults.
class bare_reader final : public vesk_json_reader {
public:
    explicit bare_reader(bool counts) : counts_(counts) {}
    // The qualified call skips virtual dispatch and reaches the interface's default, which is what
    // the test wants to see; the 7 is merely a value that differs from the default of 0.
    size_t loc_get() const override { return counts_ ? 7 : vesk_json_reader::loc_get(); }
    vesk_cstr loc_fmt(size_t loc) const override
    {
        return counts_ ? vesk_json_reader_loc_text(loc) : vesk_json_reader::loc_fmt(loc);
    }
    vesk_grc read(json_object **pobj) override
    {
        *pobj = nullptr;
        return 0;
    }

private:
    bool counts_;
};

TEST(JsonReader, InterfaceDefaults)
{
    struct Case {
        const char *name;
        bool counts;
        size_t loc;
        const char *text;  // of location 42
    } cases[] = {
        {"no location operations", false, 0, "unknown location"},
        {"a count, no text of its own", true, 7, "location 42"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_json_reader_ptr reader(new bare_reader(c.counts));
        EXPECT_TRUE(reader->is_valid());
        EXPECT_EQ(reader->loc_get(), c.loc);
        EXPECT_EQ(reader->loc_last(5), 5u);  // the location before the read
        EXPECT_EQ(reader->err_fmt(), nullptr);
        vesk_cstr text = reader->loc_fmt(42);
        EXPECT_STREQ(text.get(), c.text);
        // Not null beforehand, so the null seen afterwards must have been stored by the read.
        json_object *obj = reinterpret_cast<json_object *>(1);
        EXPECT_EQ(reader->read(&obj), 0);
        EXPECT_EQ(obj, nullptr);
    }
}

}  // namespace

namespace {

// Reads with the full parameters over a pipe: (reader, write end).
struct PipeReader {
    vesk_json_reader_ptr reader;
    // Is -1 again once end() has closed it.
    int wfd = -1;

    // Takes the parameters by value, so filling in a default size does not change the caller's
    // copy.
    explicit PipeReader(vesk_fd_json_reader_params params)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        wfd = fds[1];
        // Passes the pipe's read end to the reader; the write end stays here, and while it is open
        // the reader sees no end of data.
        vesk_fd params_fd(fds[0]);
        if (params.size == 0)
            params.size = 64;
        EXPECT_EQ(vesk_fd_json_reader_open(&reader, &params_fd, &params), 0);
    }
    ~PipeReader()
    {
        reader.reset();
        if (wfd >= 0)
            close(wfd);
    }
    void put(const std::string &text)
    {
        // The texts are far smaller than a pipe's capacity, so the write does not block and one
        // thread can write first and read later.
        ASSERT_EQ(write(wfd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void end()
    {
        close(wfd);
        // Keeps the destructor from closing the number a second time, when it may already belong
        // to another descriptor.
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
        // Nine bytes for the first line and five for the start of the second, which is why the
        // rest is written at offset 14 below.
        ASSERT_EQ(pwrite(wfd, "{\"id\":1}\n{\"id\"", 14, 0), 14);
        vesk_fd_json_reader_params params = {};
        vesk_fd params_fd(open(path, O_RDONLY));
        params.size = 7;
        params.follow = follow;
        vesk_json_reader_ptr reader;
        ASSERT_EQ(vesk_fd_json_reader_open(&reader, &params_fd, &params), 0);
        EXPECT_EQ(read_one(reader), "1@2");
        EXPECT_EQ(read_one(reader), follow ? "null@2" : "incomplete@2");
        EXPECT_EQ(pwrite(wfd, ":2}\n", 4, 14), 4);
        // With follow the half line was kept, so the two pieces join to an object with id 2.
        // Without it the half was given up as incomplete, and ":2}" is decoded alone as a line of
        // its own.
        EXPECT_EQ(read_one(reader), follow ? "2@3" : "json error@3");
        reader.reset();
    }
    close(wfd);
    unlink(path);
}

TEST(FdJsonReader, LinesAboveTheCapFail)
{
    std::string big = "{\"id\":1,\"out_txt\":\"" + std::string(300, 'x') + "\"}\n";
    std::string endless = "{\"id\":3,\"out_txt\":\"" + std::string(5000, 'x');
    // The cap must hold for buffers smaller than its 200 bytes and for one that takes in the whole
    // line at once.
    for (size_t size : {1, 7, 64, 65536}) {
        SCOPED_TRACE("buffer " + std::to_string(size));
        vesk_fd_json_reader_params params = {};
        vesk_fd params_fd(memfd_with(big + "{\"id\":2}\n" + endless));
        params.size = size;
        params.line_max = 200;
        vesk_json_reader_ptr reader;
        ASSERT_EQ(vesk_fd_json_reader_open(&reader, &params_fd, &params), 0);
        EXPECT_EQ(read_one(reader), "err " + std::to_string(vesk_grc_from_errno(EMSGSIZE)) + "@2");
        EXPECT_EQ(read_one(reader), "2@3");
        // This line ends with the data and not with a line feed, so the position stays at 3,
        // whereas the first long line was skipped to its end and gave 2.
        EXPECT_EQ(read_one(reader), "err " + std::to_string(vesk_grc_from_errno(EMSGSIZE)) + "@3");
        // Gives the line the read failed on, not the argument handed back as the interface's
        // default does.
        EXPECT_EQ(reader->loc_last(0), 3u);
        reader.reset();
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
    // Raised before the read starts, so the signal has to stay pending until the reader lets it in
    // through wait_mask.
    raise(SIGUSR1);
    EXPECT_EQ(read_one(p.reader), eintr + "@1");
    EXPECT_EQ(usr1.caught, 1);
    // Nothing to read: the wait ends when the signal comes.
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGUSR1);
    });
    // Only the code is compared, since the test does not fix how many blank lines have been
    // counted when the signal comes.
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
    vesk_fd params_fd(
        memfd_with("{\"id\":1,\"rec\":\"a\"}\n{\"id\":9,\"rec\":\"b\",\"tx{\"id\":2}\n"
                   "7\n[1]\n{\"id\":3}\n{\n"));
    params.size = 16;
    params.match = "a";
    params.skip_bad = true;
    // A lambda without captures, so that it converts to a plain function pointer; the list travels
    // through warn_ctx and has to outlive the reader.
    params.warn = [](void *ctx, const char *text) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(text);
    };
    params.warn_ctx = &warnings;
    vesk_json_reader_ptr reader;
    ASSERT_EQ(vesk_fd_json_reader_open(&reader, &params_fd, &params), 0);
    EXPECT_EQ(read_one(reader), "1@2");
    EXPECT_EQ(read_one(reader), "3@6");
    EXPECT_EQ(read_one(reader), "null@7");
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Skipped line 2, not a message: object property name separator ':' "
                  "expected",
                  "Skipped line 3, not a message: Incomplete message object line encountered",
                  "Skipped line 4, not a message: Incomplete message object line encountered",
                  "Skipped line 6, not a message: Incomplete message object line encountered"}));
    reader.reset();
}
