// Tests of vesk-web's units without sockets: the line reader, the file
// catalog, the event stream and its keyframes, the screen, the handler, the
// password check and the search index's request and reply.
#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "web/auth.h"
#include "web/es_catalog.h"
#include "web/events.h"
#include "web/file_catalog.h"
#include "web/handler.h"
#include "web/log_lines.h"
#include "web/screen.h"

namespace vesk_web {
namespace {

namespace fs = std::filesystem;

// One message of the log format, with output text (plain ASCII, escaped here).
std::string message(const std::string &rec, size_t id, int64_t pos, const std::string &timing,
                    const std::string &out, const std::string &host = "host-1",
                    const std::string &user = "alice", double start = 1700000000.0)
{
    // Only carriage return, newline, escape, quote and backslash are escaped. Any other byte goes
    // into the JSON as it is, for example the \x7f that the event order test passes, so a caller
    // that needs another control character has to add it here.
    std::string esc;
    for (char c : out) {
        if (c == '\r')
            esc += "\\r";
        else if (c == '\n')
            esc += "\\n";
        else if (c == '\x1b')
            esc += "\\u001b";
        else if (c == '"' || c == '\\')
            esc += std::string("\\") + c;
        else
            esc += c;
    }
    // The time follows from start and pos, so the two agree within a recording: start 1700000000
    // and pos 1500 give 1700000001.500.
    char time[64];
    std::snprintf(time, sizeof time, "%.3f", start + pos / 1000.0);
    // An empty rec leaves the member out altogether instead of writing an empty string. The
    // catalog then has to make up a key, which the list test expects to be "~7@old" for session 7
    // on host "old".
    std::string recMember = rec.empty() ? "" : "\"rec\":\"" + rec + "\",";
    return "{\"ver\":\"2.3\",\"host\":\"" + host + "\"," + recMember + "\"user\":\"" + user +
           "\",\"term\":\"xterm\",\"session\":7,\"id\":" + std::to_string(id) +
           ",\"pos\":" + std::to_string(pos) + ",\"time\":" + time + ",\"timing\":\"" + timing +
           "\",\"in_txt\":\"\",\"in_bin\":[],\"out_txt\":\"" + esc + "\",\"out_bin\":[]}\n";
}

// A timing and text for lines "n\r\n" at 100 ms steps from pos.
std::string linesMessage(const std::string &rec, size_t id, int from, int count)
{
    std::string timing = "=80x24", out;
    for (int n = from; n < from + count; ++n) {
        std::string line = "line " + std::to_string(n) + "\r\n";
        timing += (n > from ? "+100" : "") + std::string(">") + std::to_string(line.size());
        out += line;
    }
    return message(rec, id, from * 100, timing, out);
}

// Gives each test an empty directory of its own. The name holds the process id and the test's
// name, so tests that run at the same time in separate processes do not share files.
class Dir : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("vesk-web-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed may have left a directory of this name, and since append() adds to
        // existing files, its old lines would end up in the new logs.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    void append(const std::string &name, const std::string &text)
    {
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before the next line of a test opens or refreshes it. A missing file is created.
        std::ofstream(path(name), std::ios::app | std::ios::binary) << text;
    }
    fs::path dir_;
};

// ---- the line reader ----

using LineReaderTest = Dir;

TEST_F(LineReaderTest, LinesOffsetsPartialAndTooLong)
{
    // Ten characters over the limit, so that this line is reported as too long while the lines
    // around it are still read.
    std::string longLine(LineReader::maxLine + 10, 'x');
    append("log", "one\ntwo\n" + longLine + "\nthree\npart");
    LineReader r;
    std::string why;
    ASSERT_TRUE(r.open(path("log"), 0, why)) << why;
    std::string_view line;
    uint64_t at = 0;
    ASSERT_EQ(r.next(&line, &at, why), LineReader::Result::line);
    EXPECT_EQ(line, "one");
    EXPECT_EQ(at, 0u);
    ASSERT_EQ(r.next(&line, &at, why), LineReader::Result::line);
    EXPECT_EQ(line, "two");
    EXPECT_EQ(at, 4u);
    ASSERT_EQ(r.next(&line, &at, why), LineReader::Result::tooLong);
    // A line that is too long still reports where it starts: "one\n" and "two\n" take 4 bytes
    // each, so it begins at 8. The next line starts after its full length and its newline, which
    // shows that the reader skipped exactly this one line.
    EXPECT_EQ(at, 8u);
    ASSERT_EQ(r.next(&line, &at, why), LineReader::Result::line);
    EXPECT_EQ(line, "three");
    EXPECT_EQ(at, 8 + longLine.size() + 1);
    // The line still being written is not returned until it is whole.
    EXPECT_EQ(r.next(&line, &at, why), LineReader::Result::none);
    // The reader stays open across the write. It has to keep its place at the unfinished "part"
    // and look at the file again, so that the next call returns the joined "partial".
    append("log", "ial\n");
    ASSERT_EQ(r.next(&line, &at, why), LineReader::Result::line);
    EXPECT_EQ(line, "partial");
    EXPECT_EQ(r.offset(), fs::file_size(path("log")));
    // Opened at an offset, it starts there.
    ASSERT_TRUE(r.open(path("log"), 4, why));
    // Byte 4 is where "two" begins, after "one\n". Opening again also has to drop the state that
    // the same reader kept from its first pass to the end of the file.
    ASSERT_EQ(r.next(&line, &at, why), LineReader::Result::line);
    EXPECT_EQ(line, "two");
}

// ---- the file catalog ----

using CatalogTest = Dir;

TEST_F(CatalogTest, RowsFiltersPagesNewestFirst)
{
    // Three recordings over two files, one of them in both; one recording
    // without "rec"; a line that is no message.
    append("a.log", message("r1", 1, 0, "=80x24>5", "hello") +
                        message("r2", 1, 0, "=80x24>3", "abc", "db-3", "bob", 1700000100.0) +
                        "not json\n" + message("r1", 2, 1500, "=80x24>2+500>1", "xyz"));
    append("b.log", message("r1", 3, 2500, "=80x24>4", "more") +
                        message("r3", 1, 0, "=80x24>1", "q", "db-3", "carol", 1700000200.0) +
                        message("", 1, 0, "=80x24>2", "no", "old", "dave", 1600000000.0));
    FileCatalog c(dir_.string(), false);
    std::string why;
    ASSERT_TRUE(c.refresh(why)) << why;
    // Only "not json" counts as bad. The message without "rec" is a valid one and gets a row.
    EXPECT_EQ(c.badLines(), 1u);

    RecordingRow r1;
    Failure f;
    ASSERT_TRUE(c.find("r1", r1, f));
    EXPECT_EQ(r1.host, "host-1");
    EXPECT_EQ(r1.user, "alice");
    EXPECT_EQ(r1.term, "xterm");
    EXPECT_EQ(r1.session, 7u);
    // The row sums up messages from two files: 5 + 3 + 4 = 12 bytes of output. The duration is
    // that of the last message, which starts at 2500 ms and adds no delay, while the second one
    // ends earlier, at 1500 + 500 = 2000 ms.
    EXPECT_EQ(r1.messages, 3u);
    EXPECT_EQ(r1.outBytes, 12);
    EXPECT_EQ(r1.durationMs, 2500);
    EXPECT_EQ(r1.startMs, 1700000000000);
    EXPECT_EQ(r1.endMs, 1700000002500);
    EXPECT_FALSE(c.find("nope", r1, f));
    EXPECT_EQ(f.status, 404u);

    struct Case {
        const char *what;
        ListQuery q;
        size_t total;
        std::vector<std::string> keys;
    };
    // An empty host or user and an unset bound mean no filter. A time range keeps recordings that
    // overlap it: r1 ends at 1700000002500 and so passes a "from" of 1700000002000, and it starts
    // exactly at the "to" of 1700000000000 and still passes, so that bound is inclusive.
    auto q = [](std::string host, std::string user, std::optional<int64_t> from,
                std::optional<int64_t> to, size_t page, size_t size) {
        ListQuery l;
        l.host = host;
        l.user = user;
        l.fromMs = from;
        l.toMs = to;
        l.page = page;
        l.size = size;
        return l;
    };
    const Case cases[] = {
        {"all, newest first", q("", "", {}, {}, 0, 50), 4, {"r3", "r2", "r1", "~7@old"}},
        {"host", q("db-3", "", {}, {}, 0, 50), 2, {"r3", "r2"}},
        {"host and user", q("db-3", "carol", {}, {}, 0, 50), 1, {"r3"}},
        {"unknown user", q("", "mallory", {}, {}, 0, 50), 0, {}},
        {"from: ends after", q("", "", 1700000002000, {}, 0, 50), 3, {"r3", "r2", "r1"}},
        {"to: starts before", q("", "", {}, 1700000000000, 0, 50), 2, {"r1", "~7@old"}},
        {"range between", q("", "", 1700000003000, 1700000150000, 0, 50), 1, {"r2"}},
        {"first page", q("", "", {}, {}, 0, 3), 4, {"r3", "r2", "r1"}},
        {"second page", q("", "", {}, {}, 1, 3), 4, {"~7@old"}},
        {"past the end", q("", "", {}, {}, 5, 3), 4, {}},
    };
    for (const Case &k : cases) {
        ListPage page;
        ASSERT_TRUE(c.list(k.q, page, f)) << k.what;
        // The total counts the rows that match the filter, not those on the page, so page 5 of
        // size 3 has no rows and still reports 4. Asking past the end is no failure.
        EXPECT_EQ(page.total, k.total) << k.what;
        std::vector<std::string> keys;
        for (const auto &row : page.rows)
            keys.push_back(row.key);
        EXPECT_EQ(keys, k.keys) << k.what;
    }
}

// One catalog object lives through the whole test, so each refresh has to build on what the
// earlier ones indexed.
TEST_F(CatalogTest, GrowsAndStartsOverAfterRotation)
{
    append("a.log", linesMessage("r1", 1, 0, 5));
    FileCatalog c(dir_.string(), false);
    std::string why;
    ASSERT_TRUE(c.refresh(why));
    RecordingRow row;
    Failure f;
    ASSERT_TRUE(c.find("r1", row, f));
    EXPECT_EQ(row.messages, 1u);
    // Half a line is not indexed until it is whole.
    std::string next = linesMessage("r1", 2, 5, 5);
    // The only newline of a message is its last byte, so the first 40 bytes are a line without an
    // end. Had the refresh moved past them, the rest would later be read as a broken line.
    append("a.log", next.substr(0, 40));
    ASSERT_TRUE(c.refresh(why));
    ASSERT_TRUE(c.find("r1", row, f));
    EXPECT_EQ(row.messages, 1u);
    append("a.log", next.substr(40));
    append("b.log", linesMessage("r2", 1, 0, 1));
    ASSERT_TRUE(c.refresh(why));
    ASSERT_TRUE(c.find("r1", row, f));
    EXPECT_EQ(row.messages, 2u);
    // The second message starts at 5 * 100 = 500 ms and its five lines take four steps of 100 ms,
    // which gives 900.
    EXPECT_EQ(row.durationMs, 900);
    ASSERT_TRUE(c.find("r2", row, f));
    // Rotation: a.log replaced by a new file; r1 is gone, r3 is there.
    fs::remove(path("a.log"));
    // r1 was only in the old a.log, so its row has to go with that file, while r2 from the
    // untouched b.log stays.
    append("a.log", linesMessage("r3", 1, 0, 2));
    ASSERT_TRUE(c.refresh(why));
    EXPECT_FALSE(c.find("r1", row, f));
    EXPECT_TRUE(c.find("r3", row, f));
    EXPECT_TRUE(c.find("r2", row, f));
    // A directory that went away: the index stays as it was.
    fs::remove_all(dir_);
    // The refresh reports failure and a reason, yet the rows found earlier can still be served.
    EXPECT_FALSE(c.refresh(why));
    EXPECT_NE(why.find("cannot read the log directory"), std::string::npos);
    EXPECT_TRUE(c.find("r3", row, f));
}

// ---- the event stream and keyframes ----

// Every event line of a stream.
std::vector<json_object *> streamEvents(Catalog &c, KeyframeStore *k, StreamRequest req,
                                        Failure *failure = nullptr)
{
    // Runs a stream to its end and parses each line as JSON. If the stream cannot start, the
    // result is empty and the reason goes to failure, where one is given. The caller owns the
    // returned objects and hands them to release().
    EventStream s(c, k);
    Failure f;
    std::vector<json_object *> out;
    if (!s.start(req, f)) {
        if (failure)
            *failure = f;
        return out;
    }
    // The chunks are joined first and split into lines afterwards, so the tests do not depend on
    // where the stream cuts its chunks. Returning true asks the stream to go on.
    std::string all;
    s.run([&](std::string_view chunk) {
        all += chunk;
        return true;
    });
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
        out.push_back(json_tokener_parse(line.c_str()));
    }
    return out;
}

// Drops the one reference held for each event. The vector keeps its pointers, which must not be
// used afterwards, so this comes after the last check.
void release(std::vector<json_object *> &events)
{
    for (json_object *e : events)
        json_object_put(e);
}

std::string member(json_object *o, const char *key)
{
    // A member that is absent gives an empty string, so comparing with "" tests for presence.
    // Values that are not strings come back as their JSON text: a time of 15 gives "15" and a true
    // end gives "true".
    json_object *v = nullptr;
    return json_object_object_get_ex(o, key, &v) ? json_object_get_string(v) : "";
}

// The screen after the events before t (all of them with t < 0).
std::string screenAt(const std::vector<json_object *> &events, int64_t t)
{
    // Replays events the way a page would. The size here holds only until the first "w" or "k"
    // event sets another.
    auto screen = std::make_unique<Screen>(80, 24);
    for (json_object *e : events) {
        json_object *tv = nullptr;
        json_object_object_get_ex(e, "t", &tv);
        json_object *w = nullptr;
        json_object *v = nullptr;
        // A keyframe is looked for first because it carries a "w" too and would otherwise pass for
        // a plain resize. It starts a fresh screen of its own size and is drawn without looking at
        // its time, since it stands for everything that came before it.
        if (json_object_object_get_ex(e, "k", &v)) {
            json_object_object_get_ex(e, "w", &w);
            screen = std::make_unique<Screen>(
                static_cast<uint16_t>(json_object_get_int(json_object_array_get_idx(w, 0))),
                static_cast<uint16_t>(json_object_get_int(json_object_array_get_idx(w, 1))));
            std::string bytes;
            EXPECT_TRUE(decodeBase64(json_object_get_string(v), bytes));
            screen->write(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            continue;
        }
        // Events at exactly t are left out. A full replay and one from a keyframe therefore stop
        // at the same event, and their screens can be compared.
        if (t >= 0 && json_object_get_int64(tv) >= t)
            break;
        if (json_object_object_get_ex(e, "w", &w)) {
            screen->resize(
                static_cast<uint16_t>(json_object_get_int(json_object_array_get_idx(w, 0))),
                static_cast<uint16_t>(json_object_get_int(json_object_array_get_idx(w, 1))));
        } else if (json_object_object_get_ex(e, "o", &v)) {
            std::string bytes;
            EXPECT_TRUE(decodeBase64(json_object_get_string(v), bytes));
            screen->write(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        }
    }
    return screen->text();
}

using StreamTest = Dir;

TEST_F(StreamTest, EventsInOrderWithInputOnRequest)
{
    // Traced by hand, the first timing sets the size and prints "ab" at 0, takes one typed
    // character at 10 and prints \x7f and resizes at 15. The second message repeats the size
    // 100x30, which is no change, so no "w" is expected at 1000.
    append("a.log", message("r1", 1, 0, "=80x24>2+10<1+5>1=100x30", "ab\x7f") +
                        message("r1", 2, 1000, "=100x30>3", "cde"));
    // The typed "x" is an input record.
    std::string text;
    {
        std::ifstream in(path("a.log"));
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    // message() writes an empty in_txt, so the typed character is patched in. The search finds the
    // first message, the one whose timing has "<1", and 11 is the length of the text replaced.
    size_t at = text.find("\"in_txt\":\"\"");
    text.replace(at, 11, "\"in_txt\":\"x\"");
    std::ofstream(path("a.log"), std::ios::trunc) << text;
    // ab then the typed x, then \x7f (one character) then the resize.
    FileCatalog c(dir_.string(), false);
    std::string why;
    ASSERT_TRUE(c.refresh(why));
    // Without input the "10i" event is missing, but the output after it stays at 15: the delay of
    // a record that is left out still counts.
    for (bool input : {false, true}) {
        auto events = streamEvents(c, nullptr, StreamRequest{"r1", 0, input});
        std::vector<std::string> got;
        for (json_object *e : events) {
            // Passing a null pointer for the value only asks whether the member exists.
            std::string kind = json_object_object_get_ex(e, "w", nullptr)     ? "w"
                               : json_object_object_get_ex(e, "o", nullptr)   ? "o"
                               : json_object_object_get_ex(e, "i", nullptr)   ? "i"
                               : json_object_object_get_ex(e, "end", nullptr) ? "end"
                                                                              : "?";
            got.push_back(member(e, "t") + kind);
        }
        std::vector<std::string> want = {"0w", "0o"};
        if (input)
            want.push_back("10i");
        want.insert(want.end(), {"15o", "15w", "1000o", "1000end"});
        EXPECT_EQ(got, want) << "input " << input;
        release(events);
    }
}

// What decides is when the fault is met. Once a stream has started, its status is already given,
// so a later fault can only be told as the last event. A fault in the first record still stops
// start(), and the reply can carry a status such as 422.
TEST_F(StreamTest, OrderFaultsAreEventsAndFirstFaultsAreStatuses)
{
    struct Case {
        const char *what;
        std::string log;
        bool lax;
        unsigned status;    // 0: the stream starts
        const char *error;  // text in the error event or the failure
    };
    // Each log breaks one rule: ids that jump from 1 to 3, a second message at 0 ms after one at
    // 500 ms, a timing that claims 9 characters where the text has 3, and a timing that starts
    // with an unknown "?". The id gap appears twice, as lax turns that fault into a normal end.
    const Case cases[] = {
        {"id gap", linesMessage("r", 1, 0, 2) + linesMessage("r", 3, 2, 2), false, 0,
         "Message ID is out of order at line 2 of"},
        {"id gap, lax", linesMessage("r", 1, 0, 2) + linesMessage("r", 3, 2, 2), true, 0, nullptr},
        {"time going back", linesMessage("r", 1, 5, 2) + linesMessage("r", 2, 0, 2), false, 0,
         "Packet timestamp is out of order at line 2"},
        {"bad timing", linesMessage("r", 1, 0, 2) + message("r", 2, 500, "=80x24>9", "abc"), false,
         0, "at line 2"},
        {"bad first record", message("r", 1, 0, "?5", "abc"), false, 422,
         "Cannot play the recording"},
    };
    for (const Case &k : cases) {
        // The fixture makes one directory per test, not per case. Without this the messages of the
        // previous case would stay in a.log, as append() adds to it.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        append("a.log", k.log);
        FileCatalog c(dir_.string(), k.lax);
        std::string why;
        ASSERT_TRUE(c.refresh(why));
        Failure f;
        auto events = streamEvents(c, nullptr, StreamRequest{"r", 0, false}, &f);
        if (k.status != 0) {
            EXPECT_TRUE(events.empty()) << k.what;
            EXPECT_EQ(f.status, k.status) << k.what;
            EXPECT_NE(f.message.find(k.error), std::string::npos) << k.what << ": " << f.message;
            continue;
        }
        ASSERT_FALSE(events.empty()) << k.what;
        // The last event tells how the stream ended, either with an error or with a true "end".
        // member() gives an empty string when there was no error, which the messages below then
        // print.
        std::string last = member(events.back(), "error");
        if (k.error == nullptr) {
            EXPECT_EQ(member(events.back(), "end"), "true") << k.what << ": " << last;
        } else {
            EXPECT_NE(last.find(k.error), std::string::npos)
                << k.what << ": " << json_object_to_json_string(events.back());
        }
        release(events);
    }
}

TEST_F(StreamTest, SeekFromKeyframeShowsTheScreenOfAFullReplay)
{
    // 40 messages of 5 lines each, colours and a full-screen part in between.
    std::string log;
    // Each round takes 500 ms: five lines at 0 to 400 and a paint at 450. Two messages a round
    // give the ids 2m + 1 and 2m + 2, which keeps them without a gap. The alternate screen is
    // entered in one round and left in the next, so its state has to survive between messages.
    for (int m = 0; m < 40; ++m) {
        log += linesMessage("r", static_cast<size_t>(m * 2 + 1), m * 5, 5);
        std::string paint = m % 7 == 3   ? "\x1b[?1049h\x1b[2J\x1b[5;5H\x1b[1;31mfull screen\x1b[0m"
                            : m % 7 == 4 ? "\x1b[?1049l"
                                         : "\x1b[32mgreen\x1b[0m\r\n";
        log += message("r", static_cast<size_t>(m * 2 + 2), m * 500 + 450,
                       "=80x24>" + std::to_string(paint.size()), paint);
    }
    append("a.log", log);
    FileCatalog c(dir_.string(), false);
    std::string why;
    ASSERT_TRUE(c.refresh(why));
    KeyframeStore k(c, 1000, 1 << 20, 1 << 24);
    // The last paint is at 39 * 500 + 450 = 19950 ms. Asking for at least 15 keyframes makes sure
    // that the seeks below really start from stored screens and not from the beginning.
    EXPECT_GE(k.build("r"), 15u);
    auto full = streamEvents(c, nullptr, StreamRequest{"r", 0, false});
    // The times lie around events: a line is printed at 1000 and a paint falls at 1450, so 1450
    // must not show that paint and 1451 must. The last one, 25000, is past the end of the
    // recording.
    for (int64_t t : {0, 1, 999, 1000, 1001, 1450, 1451, 7777, 12345, 19999, 25000}) {
        auto part = streamEvents(c, &k, StreamRequest{"r", t, false});
        ASSERT_FALSE(part.empty());
        if (t >= 1500) {
            // From 1500 on the first event has to be a keyframe. Without this check a stream that
            // replayed from the start would pass the comparison as well.
            EXPECT_NE(member(part.front(), "k"), "") << t;
        }
        EXPECT_EQ(screenAt(part, t), screenAt(full, t)) << "seek to " << t;
        release(part);
    }
    release(full);
}

// ---- the screen ----

TEST(ScreenTest, SnapshotRedrawsTheSameScreen)
{
    const char *inputs[] = {
        "plain\r\ntext",
        "\x1b[1;31mbold red\x1b[0m \x1b[4;44munder blue\x1b[0m \x1b[7mrev\x1b[0m",
        "\x1b[38;5;200mindexed\x1b[38;2;1;2;3m rgb \x1b[48;5;17mbg\x1b[0m",
        "\xe6\x97\xa5\xe6\x9c\xac wide \xc3\xa9 accents",
        "\x1b[?1049h\x1b[10;10Hin the alternate screen",
        "\x1b[?25l\x1b[5;70Hhidden cursor at 5,70",
        "\x1b[33mpen left yellow",
        "\x1b[24;1Hlast row\x1b[24;79HX",
    };
    for (const char *in : inputs) {
        Screen a(80, 24);
        // Screen a gets the original output and b only the snapshot. Comparing the snapshots as
        // well as the text covers colours and pen, which the text does not show.
        a.write(reinterpret_cast<const uint8_t *>(in), std::strlen(in));
        std::string snap = a.snapshot();
        Screen b(80, 24);
        b.write(reinterpret_cast<const uint8_t *>(snap.data()), snap.size());
        EXPECT_EQ(b.text(), a.text()) << in;
        EXPECT_EQ(b.snapshot(), snap) << in;
        EXPECT_EQ(b.altScreen(), a.altScreen()) << in;
        EXPECT_EQ(b.cursorVisible(), a.cursorVisible()) << in;
        // What is written after the snapshot lands in the same place and pen.
        const char more[] = "after";
        // The length 5 leaves out the terminating zero of the array.
        a.write(reinterpret_cast<const uint8_t *>(more), 5);
        b.write(reinterpret_cast<const uint8_t *>(more), 5);
        EXPECT_EQ(b.snapshot(), a.snapshot()) << in;
    }
}

TEST(ScreenTest, SnapshotCarriesTheStateLaterOutputDependsOn)
{
    // Each case: what was drawn before the snapshot, and what follows it
    // that lands differently when a piece of the terminal's state is lost.
    struct Case {
        // The screens are small so that a few characters reach the edges: "0123456789" fills a row
        // of 10 columns exactly and leaves a wrap pending, while "012345678" stops one short. The
        // two look alike in cursor position, and only the next character written tells them apart.
        const char *what;
        std::string before, after;
        std::string more = "";  // a second write before the snapshot
        uint16_t cols = 10, rows = 6;
    };
    const Case cases[] = {
        {"scroll region", "1\r\n2\r\n3\r\n4\r\n5\r\n6\x1b[2;4r\x1b[4;1H", "\n\nA\nB"},
        {"origin mode", "\x1b[3;5r\x1b[?6h\x1b[2;2Hx", "\x1b[1;1HO\x1b[9;1HP\n\nQ"},
        {"autowrap off", "\x1b[?7lab", "0123456789abcdef\r\nnext"},
        {"insert mode", "abcdef\x1b[1G\x1b[4h", "XY"},
        {"newline mode", "\x1b[20hab", "\ncd\nef"},
        {"line drawing in G0", "\x1b(0lq", "qk\x1b(Bx"},
        {"line drawing in G1, shifted out", "\x1b)0\x0elq", "k\x0fx"},
        {"line drawing shifted in again", "\x1b)0\x0elq\x0f", "lq\x0elq"},
        {"alternate screen and the main screen's saved cursor",
         "main text\r\nline 2\x1b[2;3H\x1b[31m\x1b[?1049h\x1b[0malt\x1b[5;5H", "\x1b[?1049lX"},
        {"alternate screen entered without saving", "under\x1b[?1047h\x1b[2;2Halt", "\x1b[?1047lX"},
        {"saved cursor in the alternate screen",
         "\x1b[?1049h\x1b[3;3H\x1b[32m\x1b"
         "7\x1b[H\x1b[0m",
         "\x1b"
         "8Y"},
        {"saved cursor with its character set",
         "\x1b[4;2H\x1b(0\x1b"
         "7\x1b(B\x1b[H",
         "\x1b"
         "8q"},
        {"hidden cursor", "\x1b[?25lhidden", "more"},
        {"tab stops", "\x1b[3g\x1b[5G\x1bH\x1b[9G\x1bH\x1b[19G\x1bH\r", "\tA\tB\tC", "", 20},
        {"wrap pending", "0123456789", "A"},
        {"wrap pending under a new pen", "012345678\x1b[1m9\x1b[0m", "B"},
        {"wrap pending after a wide character", "01234567\xe6\x97\xa5", "C"},
        {"no wrap pending in the last column", "012345678", "AB"},
        {"sequence cut off", "abc\x1b[3", "1mred"},
        {"character cut off", "caf\xc3", "\xa9!"},
        {"character cut off twice", "\xf0\x9f", "\x80!", "\x98"},
        {"title cut off", "\x1b]0;tit", "le\x07text"},
        {"repeat before any character", "\x1b[b\x1b[3b\xcc\x81\x1b[b", "a\x1b[3b"},
        {"full reset",
         "\x1b[2;4r\x1b(0\x1b"
         "c",
         "\x1b[6;1Hqq\n\nq"},
    };
    for (const Case &k : cases) {
        Screen a(k.cols, k.rows);
        a.write(reinterpret_cast<const uint8_t *>(k.before.data()), k.before.size());
        // The second write tests sequences cut in more than one place. In "character cut off
        // twice" the bytes f0 9f and then 98 are pending when the snapshot is taken, and the 80
        // that follows has to complete the character on both screens.
        a.write(reinterpret_cast<const uint8_t *>(k.more.data()), k.more.size());
        std::string snap = a.snapshot();
        Screen b(k.cols, k.rows);
        b.write(reinterpret_cast<const uint8_t *>(snap.data()), snap.size());
        // This has to be checked before more is written, while b holds nothing but the redrawn
        // snapshot.
        EXPECT_EQ(b.snapshot(), snap) << k.what;
        // Both screens get the same continuation. State that was lost in the snapshot, such as a
        // scroll region or a character set, shows up here as text in another place or of another
        // shape.
        a.write(reinterpret_cast<const uint8_t *>(k.after.data()), k.after.size());
        b.write(reinterpret_cast<const uint8_t *>(k.after.data()), k.after.size());
        EXPECT_EQ(b.text(), a.text()) << k.what;
        EXPECT_EQ(b.snapshot(), a.snapshot()) << k.what;
        EXPECT_EQ(b.altScreen(), a.altScreen()) << k.what;
        EXPECT_EQ(b.cursorVisible(), a.cursorVisible()) << k.what;
    }
}

// ---- the handler ----

std::string hashOf(const char *password, const char *prefix)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // A count of 0 takes the method's default cost, and a null pointer for the random bytes lets
    // the library fetch them itself. The salt therefore differs from run to run, and the tests can
    // only check a hash by logging in with it.
    EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt), nullptr);
    // crypt_r needs its work area zeroed before the first call. The result points into that area,
    // so it is copied into the returned string before data goes out of scope.
    crypt_data data = {};
    return crypt_r(password, salt, &data);
}

std::string basic(const std::string &userPass)
{
    std::string out;
    // appendBase64 adds to the end of its first argument, so out has to start empty.
    appendBase64(out, reinterpret_cast<const uint8_t *>(userPass.data()), userPass.size());
    return "Basic " + out;
}

using HandlerTest = Dir;

TEST_F(HandlerTest, RoutesStatusesAndAuthentication)
{
    // The file "secret" lies next to the page directory, exactly where "/../secret" would lead. A
    // path that escaped, plain or percent-encoded, would find a real file, so the 404 does not
    // come from a file that is missing.
    fs::create_directories(dir_ / "logs");
    fs::create_directories(dir_ / "page");
    // The second recording has a space in its name, so it is found only if the handler decodes
    // "%20" in the path.
    append("logs/a.log", linesMessage("r1", 1, 0, 3) + linesMessage("r 2", 1, 0, 1));
    append("page/index.html", "<p>page</p>");
    append("secret", "do not serve");
    FileCatalog c((dir_ / "logs").string(), false);
    std::string why;
    ASSERT_TRUE(c.refresh(why));
    Service s;
    s.catalog = &c;
    s.pageDir = (dir_ / "page").string();

    struct Case {
        const char *method;
        const char *target;
        unsigned status;
        // Error texts are compared as they stand in the JSON reply, so a quote in a message
        // appears with its backslash.
        const char *body;  // expected within the body (or the stream's start)
    };
    const Case cases[] = {
        {"GET", "/", 200, "<p>page</p>"},
        {"GET", "/index.html", 200, "<p>page</p>"},
        {"GET", "/../secret", 404, "No such page"},
        {"GET", "/%2e%2e%2fsecret", 404, "No such page"},
        {"GET", "/.hidden", 404, "No such page"},
        {"GET", "/%zz", 400, "Malformed path"},
        {"GET", "/api/recordings", 200, "\"total\":2"},
        {"GET", "/api/recordings?size=1&page=1", 200, "\"rows\":[{"},
        {"GET", "/api/recordings?size=0", 400, "Invalid page size"},
        {"GET", "/api/recordings?size=1001", 400, "Invalid page size"},
        {"GET", "/api/recordings?from=yesterday", 400, "Invalid \\\"from\\\" time"},
        {"GET", "/api/recordings?host=%", 400, "Malformed query"},
        {"GET", "/api/recordings?user=alice&from=&to=", 200, "\"total\":2"},
        {"GET", "/api/recordings/r1", 200, "\"key\":\"r1\""},
        {"GET", "/api/recordings/r%202", 200, "\"key\":\"r 2\""},
        {"GET", "/api/recordings/none", 404, "No recording \\\"none\\\""},
        {"GET", "/api/recordings/r1/events", 200, "{\"t\":0,\"w\":[80,24]}"},
        {"GET", "/api/recordings/r1/events?from=-1", 400, "Invalid seek time"},
        {"GET", "/api/recordings/none/events", 404, "No recording"},
        {"GET", "/api/recordings/r1/other", 404, "No such resource"},
        {"POST", "/api/recordings", 405, "Only GET"},
        {"DELETE", "/api/recordings/r1", 405, "Only GET"},
    };
    for (const Case &k : cases) {
        // No password file is set yet, so an empty Authorization header is accepted in this first
        // half.
        Reply r = handleRequest(s, HttpRequest{k.method, k.target, ""});
        EXPECT_EQ(r.status, k.status) << k.method << " " << k.target << ": " << r.body;
        std::string body = r.body;
        // A reply that streams has its content in the stream and not in body, so the stream is run
        // to its end before the text is searched.
        if (r.stream) {
            r.stream->run([&](std::string_view chunk) {
                body += chunk;
                return true;
            });
        }
        EXPECT_NE(body.find(k.body), std::string::npos) << k.target << ": " << body;
    }

    Passwords pw;
    // The comment and the empty lines have to be skipped. The two users have hashes of different
    // methods, yescrypt for "$y$" and bcrypt for "$2b$", and both must work from one file.
    append("passwd", "# viewers\nalice:" + hashOf("s3cret", "$y$") +
                         "\n\nbob:" + hashOf("hunter2", "$2b$") + "\n");
    ASSERT_TRUE(pw.load(path("passwd"), why)) << why;
    // From here on the same service asks for a login.
    s.passwords = &pw;
    struct Auth {
        std::string header;
        unsigned status;
        const char *user;
    };
    // The third entry strips the 6 characters of "Basic " and puts the scheme in lower case, since
    // its name is compared without regard to case. The password with a space at its end shows that
    // nothing is trimmed, and "alice" alone lacks the colon between name and password.
    const Auth auths[] = {
        {"", 401, ""},
        {basic("alice:s3cret"), 200, "alice"},
        {"basic " + basic("alice:s3cret").substr(6), 200, "alice"},
        {basic("bob:hunter2"), 200, "bob"},
        {basic("alice:hunter2"), 401, ""},
        {basic("alice:s3cret "), 401, ""},
        {basic("carol:s3cret"), 401, ""},
        {basic("alice"), 401, ""},
        {"Basic !!!", 401, ""},
        {"Bearer abc", 401, ""},
    };
    for (const Auth &a : auths) {
        Reply r = handleRequest(s, HttpRequest{"GET", "/api/recordings/r1", a.header});
        EXPECT_EQ(r.status, a.status) << a.header;
        // The user is named only after a login that worked. On a 401 it stays empty, even when the
        // name given exists.
        EXPECT_EQ(r.user, a.user) << a.header;
        if (a.status == 401) {
            bool challenge = false;
            // A 401 has to carry this header, or a browser would show the error without asking for
            // a password.
            for (const auto &[name, value] : r.headers)
                challenge |= name == "WWW-Authenticate";
            EXPECT_TRUE(challenge);
        }
    }
}

TEST_F(HandlerTest, PasswordFilesOfOtherMethodsAreRefused)
{
    // In turn: a hash of a method that is not accepted, a password in plain text, an empty user
    // name and a line without a colon. One such line makes the whole file fail to load, with its
    // number in the reason.
    const char *files[] = {"alice:$1$abc$def\n", "alice:plain\n", ":$y$j9T$x$y\n", "alice\n"};
    for (const char *text : files) {
        fs::remove(path("passwd"));
        append("passwd", text);
        Passwords pw;
        std::string why;
        EXPECT_FALSE(pw.load(path("passwd"), why)) << text;
        EXPECT_NE(why.find("Line 1 of the password file"), std::string::npos) << why;
    }
    Passwords pw;
    std::string why;
    EXPECT_FALSE(pw.load(path("missing"), why));
}

// ---- the search index ----

TEST(EsTest, ListBodyAndReply)
{
    ListQuery q;
    q.host = "db-3";
    // The quote in the name checks that values are escaped when they go into the request.
    q.user = "al\"ice";
    q.fromMs = 1700000000000;
    q.page = 1;
    q.size = 2;
    std::string body = esListBody("ver:2.3", q, nullptr);
    // Parsing shows that the body is valid JSON as a whole, which the text searches below cannot
    // tell.
    json_object *b = json_tokener_parse(body.c_str());
    ASSERT_NE(b, nullptr) << body;
    EXPECT_NE(body.find("\"query_string\":{\"query\":\"ver:2.3\"}"), std::string::npos) << body;
    EXPECT_NE(body.find("{\"term\":{\"user\":\"al\\\"ice\"}}"), std::string::npos) << body;
    // Page 1 of size 2 asks for (1 + 1) * 2 = 4 groups: the request fetches the groups from the
    // first page on, and the reply is cut down to the page later.
    EXPECT_NE(body.find("\"terms\":{\"field\":\"rec\",\"size\":4,\"order\":{\"start\":\"desc\"}}"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("bucket_selector"), std::string::npos);
    json_object_put(b);

    // Builds one group of the reply with its first and its last message. message() ends its text
    // with a newline, which is taken off to place the message inside the JSON.
    auto bucket = [](const char *key, double start, const std::string &last) {
        std::string first = message(key, 1, 0, "=80x24>1", "a", "db-3", "alice", start);
        first.pop_back();
        std::string lastMsg = last;
        lastMsg.pop_back();
        return std::string("{\"key\":\"") + key + "\",\"doc_count\":9,\"messages\":{\"value\":9}," +
               "\"first\":{\"hits\":{\"hits\":[{\"_source\":" + first + "}]}}," +
               "\"last\":{\"hits\":{\"hits\":[{\"_source\":" + lastMsg + "}]}}}";
    };
    std::string reply =
        "{\"aggregations\":{\"total\":{\"value\":7},\"recs\":{\"buckets\":[" +
        bucket("a", 1700000300.0,
               message("a", 9, 4000, "=80x24>1+500>1", "ab", "db-3", "alice", 1700000300.0)) +
        "," +
        bucket("b", 1700000200.0,
               message("b", 9, 100, "=80x24>1", "c", "db-3", "alice", 1700000200.0)) +
        "," +
        bucket("c", 1700000100.0,
               message("c", 9, 100, "=80x24>1", "c", "db-3", "alice", 1700000100.0)) +
        "," + "{\"key\":\"broken\"}]}}}";
    ListPage page;
    std::string why;
    ListQuery all;
    // Page 1 of size 2 needs four groups, and the reply has four, the broken one included. There
    // may be more in the index, so its own count of 7 is used. After skipping "a" and "b", the
    // page holds "c" only, as the group without messages gives no row.
    all.size = 2;
    all.page = 1;
    ASSERT_TRUE(esParseList(reply, all, page, why)) << why;
    EXPECT_EQ(page.total, 7u);  // as many groups as asked for: the index's count
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].key, "c");
    // Five groups are asked for and four came, so the index has no more and the usable ones are
    // counted: 3, not 4 and not 7.
    all.size = 5;
    all.page = 0;
    ASSERT_TRUE(esParseList(reply, all, page, why));
    EXPECT_EQ(page.total, 3u);  // fewer groups than asked for: all are here
    all.size = 2;
    all.page = 0;
    ASSERT_TRUE(esParseList(reply, all, page, why));
    ASSERT_EQ(page.rows.size(), 2u);
    EXPECT_EQ(page.rows[0].key, "a");
    EXPECT_EQ(page.rows[0].startMs, 1700000300000);
    // Start and duration come from two messages: the start from the first one, the duration from
    // the last one's pos of 4000 plus the 500 of its timing.
    EXPECT_EQ(page.rows[0].durationMs, 4500);
    EXPECT_EQ(page.rows[0].endMs, 1700000304500);
    EXPECT_EQ(page.rows[0].messages, 9u);
    // Only the first and last message of a group are in the reply, so the size of the output is
    // unknown and given as -1.
    EXPECT_EQ(page.rows[0].outBytes, -1);
    // Valid JSON without the groups and text that is no JSON both have to fail, instead of giving
    // an empty list.
    EXPECT_FALSE(esParseList("{\"hits\":{}}", all, page, why));
    EXPECT_FALSE(esParseList("<html>", all, page, why));
    // The query "*" matches everything and is left out. Any other one is put in parentheses, so
    // that an OR inside it cannot bring in messages of other recordings.
    EXPECT_EQ(esRecordingQuery("*", "r\"1"), "rec:\"r\\\"1\"");
    EXPECT_EQ(esRecordingQuery("host:db-3", "r1"), "rec:\"r1\" AND (host:db-3)");
}

TEST(Base64Test, RoundTrip)
{
    // Lengths 0 to 9 cover whole groups of three bytes and both kinds of padding.
    for (size_t len = 0; len < 10; ++len) {
        std::string in;
        // The bytes start at 200 and wrap at 256, giving 200, 253, 50 and so on, so values above
        // 127 are included. These would go wrong if they were handled as signed.
        for (size_t i = 0; i < len; ++i)
            in += static_cast<char>(i * 53 + 200);
        std::string enc, dec;
        appendBase64(enc, reinterpret_cast<const uint8_t *>(in.data()), in.size());
        // Each started group of three bytes takes four characters: 0 bytes give 0, 1 gives 4 and 4
        // give 8.
        EXPECT_EQ(enc.size(), (len + 2) / 3 * 4);
        ASSERT_TRUE(decodeBase64(enc, dec));
        EXPECT_EQ(dec, in);
    }
    std::string dec;
    // Padding may stand only at the end, and a character outside the alphabet is refused, not
    // skipped.
    EXPECT_FALSE(decodeBase64("ab=c", dec));
    EXPECT_FALSE(decodeBase64("a*bc", dec));
}

}  // namespace
}  // namespace vesk_web
