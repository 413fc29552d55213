// Tests of the request handler, router and authentication, without sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "server/file_store.h"
#include "server/handler.h"
#include "server/logger.h"
#include "server/request_log.h"
#include "tests/server/log_capture.h"

namespace mossgate {
namespace {

namespace fs = std::filesystem;

class Handler : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("mossgate-handler-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        store_ = FileStore(dir_.string() + "/");
    }
    void TearDown() override { fs::remove_all(dir_); }

    Response call(std::string_view method, std::string_view target, std::string body = "",
                  std::string_view authorization = "")
    {
        Request r;
        r.method_string(method);
        r.target(target);
        r.version(11);
        if (!authorization.empty())
            r.set(http::field::authorization, authorization);
        r.body() = std::move(body);
        return handleRequest(service_, std::move(r));
    }

    fs::path dir_;
    FileStore store_{""};
    Service service_{store_};
    LogCapture log_;
};

TEST_F(Handler, RepliesTable)
{
    struct Step {
        const char *method;
        const char *target;
        const char *body;
        unsigned status;
        const char *reply;
    } steps[] = {
        {"GET", "/prod", "", 404, "Not Found"},
        {"POST", "/prod?ID=abc", "{\"s\":1}", 200, "{\"s\":1}"},
        {"GET", "/prod.tfstate", "", 200, "{\"s\":1}"},
        {"POST", "/empty", "", 200, ""},
        {"GET", "/empty", "", 200, ""},
        {"DELETE", "/prod", "", 200, "{\"state\": \"tfstate deleted\"}"},
        {"DELETE", "/prod", "", 200, "{\"state\": \"tfstate deleted\"}"},
        {"LOCK", "/prod", "{\"ID\":\"a\",\"Who\":\"1\"}", 200, "{\"ID\":\"a\",\"Who\":\"1\"}"},
        {"LOCK", "/prod", "{\"ID\":\"a\",\"Who\":\"2\"}", 200, "{\"ID\":\"a\",\"Who\":\"1\"}"},
        {"LOCK", "/prod", "{\"ID\":\"b\"}", 409, "{\"ID\":\"a\",\"Who\":\"1\"}"},
        {"UNLOCK", "/prod", "{\"ID\":\"b\"}", 409, "{\"ID\":\"a\",\"Who\":\"1\"}"},
        {"LOCK", "/prod.tfstate", "{\"ID\":\"c\"}", 409, "{\"ID\":\"a\",\"Who\":\"1\"}"},
        {"LOCK", "/prod", "not json", 500, "Internal Server Error"},
        {"UNLOCK", "/prod", "not json", 500, "Internal Server Error"},
        {"UNLOCK", "/prod.tfstate", "{\"ID\":\"a\"}", 200, "{\"ID\":\"a\"}"},
        {"LOCK", "/prod", "{\"ID\":\"d\"}", 200, "{\"ID\":\"d\"}"},
        {"UNLOCK", "/prod", "", 200, ""},  // a force-unlock
        {"LOCK", "/prod", "{\"ID\":\"a\"}", 200, "{\"ID\":\"a\"}"},
        {"UNLOCK", "/prod", "{\"ID\":\"a\"}", 200, "{\"ID\":\"a\"}"},
        {"UNLOCK", "/prod", "{\"ID\":\"zz\"}", 200, "{\"ID\":\"zz\"}"},
        {"HEAD", "/prod", "", 405, ""},
        {"PUT", "/prod", "x", 405, ""},
        {"lock", "/prod", "{}", 405, ""},
        {"BREW", "/", "", 405, ""},
    };
    for (const auto &s : steps) {
        Response res = call(s.method, s.target, s.body);
        EXPECT_EQ(res.result_int(), s.status) << s.method << " " << s.target;
        EXPECT_EQ(res.body(), s.reply) << s.method << " " << s.target;
        EXPECT_EQ(res[http::field::content_type], "application/json")
            << s.method << " " << s.target;
    }
    EXPECT_EQ(call("DELETE", "/x").body().size(), 28u);
}

TEST_F(Handler, UnreadableLockIsAConflictUntilAForceUnlock)
{
    const std::string unreadable =
        R"({"ID":"","Info":"the stored lock is unreadable; force-unlock removes it"})";
    std::ofstream(dir_ / "prod.lock") << "";  // empty after a crash
    for (const char *target : {"/prod", "/prod.tfstate"}) {
        for (const char *method : {"LOCK", "UNLOCK"}) {
            Response res = call(method, target, R"({"ID":"a"})");
            EXPECT_EQ(res.result_int(), 409u) << method << " " << target;
            EXPECT_EQ(res.body(), unreadable) << method << " " << target;
            EXPECT_EQ(res[http::field::content_type], "application/json");
        }
    }
    EXPECT_EQ(call("UNLOCK", "/prod.tfstate").result_int(), 200u);
    EXPECT_FALSE(fs::exists(dir_ / "prod.lock"));
    EXPECT_EQ(call("LOCK", "/prod", R"({"ID":"a"})").result_int(), 200u);
}

TEST_F(Handler, RouterNotFound)
{
    for (const char *target : {"/", "/a/b", "/a/", "//", "//a", "*", "/a%2Fb/c"}) {
        Response res = call("GET", target);
        EXPECT_EQ(res.result_int(), 404u) << target;
        EXPECT_EQ(res.body(), "404 page not found\n") << target;
        EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    }
    EXPECT_EQ(call("PUT", "/a/b").result_int(), 404u);  // known method, bad path
}

TEST(Routing, PathDecoding)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/prod", "/prod"},
        {"/a%20b", "/a b"},
        {"/a%2Fb", "/a%2Fb"},
        {"/%41", "/%41"},
        {"/a%00b", std::string("/a\0b", 4).c_str()},
        {"/p?x=%zz", "/p"},
        {"http://h:1/p?q", "/p"},
        {"/a:b@c", "/a:b@c"},
        {"/a%3fb", "/a%3fb"},
        {"/a%3Fb", "/a?b"},
    };
    for (const auto &[target, path] : cases) {
        auto got = routingPath(target);
        ASSERT_TRUE(got.has_value()) << target;
        if (std::string_view(target) == "/a%00b") {
            EXPECT_EQ(*got, std::string("/a\0b", 4));
        } else {
            EXPECT_EQ(*got, path) << target;
        }
    }
    EXPECT_FALSE(routingPath("/a%zz").has_value());
    EXPECT_FALSE(routingPath("/a%4").has_value());
}

TEST_F(Handler, EncodedSlashStaysInOneSegment)
{
    ASSERT_EQ(call("POST", "/a%2Fb", "x").result_int(), 200u);
    EXPECT_TRUE(fs::exists(dir_ / "a%2Fb.tfstate"));
    ASSERT_EQ(call("POST", "/a%20b", "y").result_int(), 200u);
    EXPECT_TRUE(fs::exists(dir_ / "a b.tfstate"));
}

TEST_F(Handler, NulInIdFailsAndCreatesNothing)
{
    EXPECT_EQ(call("GET", "/a%00b").result_int(), 500u);
    EXPECT_EQ(call("POST", "/a%00b", "x").result_int(), 500u);
    EXPECT_EQ(call("LOCK", "/a%00b", "{}").result_int(), 500u);
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_NE(log_.text().find("Can not Access File: open"), std::string::npos) << log_.text();
}

TEST_F(Handler, BasicAuthentication)
{
    service_.authEnabled = true;
    service_.credentials = {{"admin", "s3cret"}};
    // "admin:s3cret", "admin:wrong", "nobody:s3cret", "admin:s3cre", "admin" (no colon)
    const std::pair<const char *, unsigned> cases[] = {
        {"", 401},
        {"Basic YWRtaW46czNjcmV0", 404},
        {"basic YWRtaW46czNjcmV0", 404},
        {"Basic YWRtaW46d3Jvbmc=", 401},
        {"Basic bm9ib2R5OnMzY3JldA==", 401},
        {"Basic YWRtaW46czNjcmU=", 401},
        {"Basic YWRtaW4=", 401},
        {"Basic !!!!", 401},
        {"Bearer YWRtaW46czNjcmV0", 401},
    };
    for (const auto &[header, status] : cases) {
        Response res = call("GET", "/missing", "", header);
        EXPECT_EQ(res.result_int(), status) << header;
        if (status == 401) {
            EXPECT_EQ(res[http::field::www_authenticate], "Basic realm=\"restricted access\"");
            EXPECT_EQ(res.count(http::field::content_type), 0u);
            EXPECT_EQ(res.body(), "");
        }
    }
    // Routing replies come after authentication.
    EXPECT_EQ(call("BREW", "/x").result_int(), 401u);
    EXPECT_EQ(call("BREW", "/x", "", "Basic YWRtaW46czNjcmV0").result_int(), 405u);
}

TEST_F(Handler, EmptyPasswordLetsNobodyIn)
{
    service_.authEnabled = true;
    service_.credentials = {{"admin", ""}};
    EXPECT_EQ(call("GET", "/x", "", "Basic YWRtaW46").result_int(), 401u);  // "admin:"
}

TEST(RequestLog, DurationsAndLine)
{
    using namespace std::chrono;
    const std::pair<nanoseconds, const char *> cases[] = {
        {0ns, "0s"},
        {850ns, "850ns"},
        {1200us, "1.2ms"},
        {1500ns, "1.5µs"},
        {3s, "3s"},
        {nanoseconds(123456789), "123.456789ms"},
        {125s + 500ms, "2m5.5s"},
        {3600s, "1h0m0s"},
    };
    for (const auto &[d, text] : cases) {
        EXPECT_EQ(formatDuration(d), text);
    }
    std::string plain = requestLogLine(system_clock::now(), "LOCK", "http", "h:1", "/p?x", 11,
                                       "127.0.0.1:5", 409, 8, 1200us, false);
    EXPECT_NE(plain.find(" \"LOCK http://h:1/p?x HTTP/1.1\" from 127.0.0.1:5 - 409 8B in 1.2ms"),
              std::string::npos)
        << plain;
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    std::string coloured = requestLogLine(system_clock::now(), "GET", "https", "h", "/p", 10,
                                          "[::1]:5", 200, 0, 6s, true);
    EXPECT_NE(coloured.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find("HTTP/1.0"), std::string::npos);
    EXPECT_NE(coloured.find("https://h/p"), std::string::npos);
}

TEST(RequestLog, ClientFieldsAreEscaped)
{
    using namespace std::chrono;
    const std::pair<const char *, const char *> cases[] = {
        {"plain.example:80", "plain.example:80"},
        {"h\" from 6.6.6.6:1 - 200", "h\\\" from 6.6.6.6:1 - 200"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b[31mred\x7f\xc3\xa9", "\\x1b[31mred\\x7f\\xc3\\xa9"},
    };
    for (const auto &[field, escaped] : cases) {
        EXPECT_EQ(escapeLogField(field), escaped);
        std::string line = requestLogLine(system_clock::now(), "GET", "http", field, "/t", 11,
                                          "127.0.0.1:5", 200, 0, 1ms, false);
        EXPECT_NE(line.find(std::string("\"GET http://") + escaped +
                            "/t HTTP/1.1\" from 127.0.0.1:5 - 200"),
                  std::string::npos)
            << line;
    }
}

TEST(Logger, PlainAndTerminalFormats)
{
    Logger plain(-1, Level::info, false);
    std::string line =
        plain.format(Level::warning, "Can't read \"x\"\nnext", std::chrono::system_clock::now());
    EXPECT_NE(line.find(" level=warning msg=\"Can't read \\\"x\\\"\\nnext\""), std::string::npos)
        << line;
    EXPECT_EQ(line.rfind("time=\"", 0), 0u);
    EXPECT_EQ(quoteValue("a-b.c_d/e@f^g+h"), "a-b.c_d/e@f^g+h");
    EXPECT_EQ(quoteValue("a b"), "\"a b\"");
    Logger tty(-1, Level::info, true);
    std::string t = tty.format(Level::error, "boom", std::chrono::system_clock::now());
    EXPECT_NE(t.find("ERRO"), std::string::npos);
    EXPECT_NE(t.find("[0000] boom" + std::string(40, ' ')), std::string::npos) << t;
    EXPECT_FALSE(plain.enabled(Level::debug));
    EXPECT_TRUE(plain.enabled(Level::info));
}

// Messages hold ids of any length; lines longer than a pipe's atomic write
// from several threads must still come out whole, one after the other.
TEST(Logger, LongLinesFromManyThreadsStayWholeOnAPipe)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Logger logger(fds[1], Level::info, false);
    constexpr int threads = 6, lines = 8;
    constexpr size_t length = 150000;  // several times a pipe's capacity
    std::string seen;
    std::thread reader([&] {
        char buffer[512];  // a slow reader keeps the pipe full
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            seen.append(buffer, static_cast<size_t>(n));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&logger, t] {
            std::string message(length, static_cast<char>('a' + t));
            for (int i = 0; i < lines; ++i)
                logger.log(Level::info, message);
        });
    }
    for (auto &w : writers)
        w.join();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    size_t count = 0;
    for (size_t at = 0; at < seen.size(); ++count) {
        size_t end = seen.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string_view line(seen.data() + at, end - at);
        size_t msg = line.find(" msg=");
        ASSERT_NE(msg, std::string::npos);
        std::string_view text = line.substr(msg + 5);
        ASSERT_EQ(text.size(), length) << "line " << count << " is torn";
        ASSERT_EQ(text.find_first_not_of(text[0]), std::string_view::npos)
            << "line " << count << " is mixed";
        at = end + 1;
    }
    EXPECT_EQ(count, static_cast<size_t>(threads * lines));
}

// A long line waits for the short ones under way, but new short ones must
// not overtake it for ever: a busy server still gets its long lines out.
TEST(Logger, LongLineIsNotKeptOutByAStreamOfShortOnes)
{
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> shorts;
    // More writers than processors, so that some always hold a shared turn.
    unsigned writers = std::max(4u, 2 * std::thread::hardware_concurrency());
    for (unsigned t = 0; t < writers; ++t) {
        shorts.emplace_back([&] {
            std::string line(100, 's');
            while (!stop)
                writeSerialised(fd, line);
        });
    }
    auto longs = std::async(std::launch::async, [fd] {
        std::string line(100000, 'l');
        for (int i = 0; i < 20; ++i)
            writeSerialised(fd, line);
    });
    bool done = longs.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    stop = true;
    for (auto &t : shorts)
        t.join();
    longs.wait();
    ::close(fd);
    EXPECT_TRUE(done) << "the long lines waited more than 10 s";
}

}  // namespace
}  // namespace mossgate
