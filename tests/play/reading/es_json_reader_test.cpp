// Tests of the Elasticsearch reader against the stand-in server: paging, gaps, credentials, bad replies.
#include "play/es_json_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

#include "lib/grc.h"
#include "lib/json_misc.h"
#include "lib/misc.h"
#include "lib/rc.h"
#include "play/curl_misc.h"
#include "tests/play/reading/msg_helpers.h"

// Runs the Elasticsearch reader against an HTTP server started as a child process, and checks both
// what the reads return and which requests were sent. The two sides share files in a private
// directory: tests append documents and faults, and the server writes its port and a request log.
// A test that needs the server calls start() before create() or open_after(), because the URL
// contains the port. Documents may be added between reads, which is how a gap in the ids gets
// filled while a reader waits. Results are turned into short strings, so a whole run of reads
// compares in one statement.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// The stand-in as a child process in a private directory.
class EsTest : public testing::Test {
protected:
    // libcurl's global set-up is done once for the suite, before any reader exists, and undone
    // after the last test has dropped its reader.
    static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override
    {
        // mkdtemp() writes the final name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/vesk-es-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // An empty file, so that the server finds its documents file even in a test that adds none
        // before start().
        std::ofstream(dir_ / "docs.jsonl").close();
        // Credentials set in the shell that runs the tests would otherwise change what the reader
        // sends.
        unsetenv("VESK_CURL_USERPWD");
    }

    void TearDown() override
    {
        // Some tests never call start(), and pid_ is then still -1. Passing that to kill() would
        // signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        reader_.reset();
        unsetenv("VESK_CURL_USERPWD");
        fs::remove_all(dir_);
    }

    // Starts the stand-in; waits (bounded) until it listens.
    void start(const char *auth = nullptr)
    {
        std::vector<std::string> args = {
            VESK_PYTHON,   ES_STANDIN,           "--docs",        dir_ / "docs.jsonl",
            "--port-file", dir_ / "port",        "--request-log", dir_ / "requests.jsonl",
            "--faults",    dir_ / "faults.jsonl"};
        if (auth != nullptr) {
            args.push_back("--auth");
            args.push_back(auth);
        }
        // The pointers refer to the strings inside args, so this comes after the last push_back():
        // growing args would move the strings and leave the pointers dangling.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn() does not search PATH, so VESK_PYTHON has to be a path to the interpreter.
        ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The port file is the sign that the server is up. Nothing waits for its content, so the
        // number must be in it by the time the name appears.
        while (!fs::exists(dir_ / "port")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stand-in did not start";
            // With WNOHANG the result is 0 while the child runs; an early exit ends the wait at
            // once rather than after 20 seconds.
            ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "stand-in exited";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream(dir_ / "port") >> port_;
    }

    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/vesk/_search";
    }

    void create(const char *query = "rec:r", size_t size = 10, bool verbose = false)
    {
        // An ASSERT in a helper returns from the helper only; the calling test goes on, though it
        // is marked as failed.
        ASSERT_EQ(vesk_es_json_reader_create(&reader_, url().c_str(), query, size, verbose), 0);
        ASSERT_TRUE(reader_->is_valid());
    }

    void add_ids(std::initializer_list<int> ids)
    {
        // Appends, so documents added earlier keep their place and a running server finds the new
        // ones at a later request.
        std::ofstream out(dir_ / "docs.jsonl", std::ios::app);
        for (int id : ids)
            out << vesk_test::message_text({{"id", std::to_string(id)}}) << "\n";
    }

    void add_line(const std::string &line)
    {
        // Takes the text as it is, for documents whose id is not an integer or whose fields differ
        // from the usual ones.
        std::ofstream(dir_ / "docs.jsonl", std::ios::app) << line << "\n";
    }

    void add_fault(const std::string &fault)
    {
        // Each line spoils one request: in the tests below, the request after the faulty one is
        // answered normally.
        std::ofstream(dir_ / "faults.jsonl", std::ios::app) << fault << "\n";
    }

    // One read: the message's "id", "null", "err N" (native), "curl N",
    // "json error".
    std::string read()
    {
        json_object *obj = nullptr;
        vesk_grc grc = reader_->read(&obj);
        if (grc != 0) {
            // Codes of other libraries sit in ranges of their own and are turned back into the
            // library's number: CURLE_HTTP_RETURNED_ERROR reads as "curl 22". What lies outside
            // both ranges is printed as it is.
            if (vesk_grc_is(&vesk_grc_range_curl, grc))
                return "curl " + std::to_string(vesk_grc_to(&vesk_grc_range_curl, grc));
            if (vesk_grc_is(&vesk_grc_range_json, grc))
                return "json error";
            return "err " + std::to_string(grc);
        }
        if (obj == nullptr)
            return "null";
        // Owns the object until the function returns. The id is only borrowed from it, but its
        // text is copied into the result before the object is released.
        vesk_json_ref held(obj);
        json_object *id = nullptr;
        return json_object_object_get_ex(obj, "id", &id) ? json_object_get_string(id) : "?";
    }

    std::vector<std::string> reads(size_t n)
    {
        // Makes exactly n calls and does not stop at an error or a null, so a test can see what
        // follows one.
        std::vector<std::string> got;
        for (size_t i = 0; i < n; i++)
            got.push_back(read());
        return got;
    }

    // The request log, one parsed object per request.
    std::vector<vesk_json_ref> requests() const
    {
        // Reads the log from its start on each call, so the list covers all readers of the test,
        // not just the current one.
        std::vector<vesk_json_ref> got;
        std::ifstream in(dir_ / "requests.jsonl");
        std::string line;
        while (std::getline(in, line))
            got.push_back(vesk_test::parse(line));
        return got;
    }

    static std::string member(const vesk_json_ref &obj, const char *path)
    {
        json_object *val = nullptr;
        bool found = false;
        vesk_json_object_object_get_path(obj.get(), path, &val, &found);
        // A missing member and a JSON null both give "(none)". An array comes out as json-c prints
        // it, with blanks inside the brackets, hence "[ 2 ]" in the expected values.
        return found && val != nullptr ? json_object_get_string(val) : "(none)";
    }

    void open_after(size_t size, const sigset_t *wait_mask = nullptr)
    {
        vesk_es_json_reader_params params = {};
        // Keeps the URL's text alive while params points to it; the c_str() of a temporary would
        // dangle by the time of the open call.
        std::string base = url();
        params.base_url = base.c_str();
        params.query = "rec:r";
        params.size = size;
        params.paging = vesk_es_paging::after;
        params.wait_mask = wait_mask;
        ASSERT_EQ(vesk_es_json_reader_open(&reader_, &params), 0);
        ASSERT_TRUE(reader_->is_valid());
    }

    // The "search_after" of each request's body ("-" for none).
    std::vector<std::string> afters() const
    {
        std::vector<std::string> got;
        for (const auto &r : requests()) {
            std::string after = member(r, "body.search_after");
            got.push_back(after == "(none)" ? "-" : after);
        }
        return got;
    }

    std::vector<std::string> froms() const
    {
        std::vector<std::string> got;
        for (const auto &r : requests())
            got.push_back(member(r, "params.from"));
        return got;
    }

    fs::path dir_;
    // Stays at -1 until start() has spawned the child.
    pid_t pid_ = -1;
    int port_ = 0;
    vesk_json_reader_ptr reader_;
};

using strings = std::vector<std::string>;

TEST_F(EsTest, PagesThroughMessages)
{
    start();
    for (int id = 1; id <= 25; id++)
        add_ids({id});
    create("rec:r");
    strings want;
    for (int id = 1; id <= 25; id++)
        want.push_back(std::to_string(id));
    want.push_back("null");
    EXPECT_EQ(reads(26), want);
    EXPECT_EQ(reader_->loc_get(), 25u);
    // Pages of 10, 10 and 5 messages, then an empty one at 25 for the final null: a short page is
    // not taken as the end, the reader asks again from the number of messages it has delivered.
    EXPECT_EQ(froms(), (strings{"0", "10", "20", "25"}));
    for (const auto &r : requests()) {
        EXPECT_EQ(member(r, "method"), "GET");
        EXPECT_EQ(member(r, "path"), "/vesk/_search");
        EXPECT_EQ(member(r, "params.q"), "rec:r");
        EXPECT_EQ(member(r, "params.sort"), "id:asc");
        EXPECT_EQ(member(r, "params.size"), "10");
        // The colon of the sort parameter travels percent-encoded.
        EXPECT_NE(member(r, "query").find("&sort=id%3Aasc&size=10&from="), std::string::npos);
    }
}

TEST_F(EsTest, WaitsAtAGapAndResumes)
{
    start();
    add_ids({1, 2, 4});
    create();
    EXPECT_EQ(reads(4), (strings{"1", "2", "null", "null"}));
    add_ids({3});
    EXPECT_EQ(reads(3), (strings{"3", "4", "null"}));
    // The first page holds 1, 2 and 4, but 4 is held back while 3 is missing, so the offset stays
    // at 2. Seven reads make only four requests, as one of the two nulls at the gap costs none.
    EXPECT_EQ(froms(), (strings{"0", "2", "2", "4"}));
}

TEST_F(EsTest, PagesAfterTheLastIdAndWaitsAtAGap)
{
    start();
    add_ids({1, 2, 3, 4, 5, 7});
    open_after(2);
    EXPECT_EQ(reads(7), (strings{"1", "2", "3", "4", "5", "null", "null"}));
    add_ids({6});
    EXPECT_EQ(reads(3), (strings{"6", "7", "null"}));
    // The third page holds 5 and 7. As 7 is not delivered before 6, the next two requests still
    // ask after 5, the last id handed out, and the second of them brings 6 and 7.
    EXPECT_EQ(afters(), (strings{"-", "[ 2 ]", "[ 4 ]", "[ 5 ]", "[ 5 ]", "[ 7 ]"}));
    for (const auto &r : requests()) {
        EXPECT_EQ(member(r, "method"), "POST");
        EXPECT_EQ(member(r, "body.size"), "2");
        EXPECT_EQ(member(r, "body.query.query_string.query"), "rec:r");
    }
}

TEST_F(EsTest, SignalEndsAHungRequestAtOnce)
{
    start();
    add_ids({1});
    add_fault("{\"hang\": true}");
    {
        vesk_test::counted_signal usr2(SIGUSR2);
        open_after(10, &usr2.wait_mask);
        std::thread later([] {
            // Gives the read time to send its request and block in it. The limit of five seconds
            // below is far above this delay, yet a read that ignored the signal would exceed it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            kill(getpid(), SIGUSR2);
        });
        auto started = std::chrono::steady_clock::now();
        json_object *obj = nullptr;
        EXPECT_EQ(reader_->read(&obj), vesk_grc_from_errno(EINTR));
        later.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(usr2.caught, 1);
    }
    // The reader was given a pointer to a mask inside usr2, which is gone by now, so it is dropped
    // without another read.
    reader_.reset();
    // A new reader's request gets the answer the hung one never did.
    open_after(10);
    EXPECT_EQ(reads(2), (strings{"1", "null"}));
}

TEST_F(EsTest, FirstMessageMayCarryAnyId)
{
    start();
    add_ids({1000, 1001});
    create();
    // The gap rule compares a message with the one before it, so the first has nothing to be
    // compared with; 1001 then has to follow 1000.
    EXPECT_EQ(reads(3), (strings{"1000", "1001", "null"}));
}

TEST_F(EsTest, EmptyPageIsAskedForAgain)
{
    start();
    create();
    EXPECT_EQ(read(), "null");
    add_ids({1});
    EXPECT_EQ(read(), "1");
    EXPECT_EQ(froms(), (strings{"0", "0"}));
}

TEST_F(EsTest, QueryIsEscaped)
{
    start();
    // Values are JSON text, hence the quotes inside the raw strings. The second document lacks the
    // host, so it would be returned too if the query were cut at its "&".
    add_line(vesk_test::message_text({{"id", "1"}, {"rec", R"("a b")"}, {"host", R"("h&x=1")"}}));
    add_line(vesk_test::message_text({{"id", "2"}, {"rec", R"("a b")"}}));
    const char *query = "rec:\"a b\" AND host:h&x=1";
    create(query);
    EXPECT_EQ(reads(2), (strings{"1", "null"}));
    EXPECT_EQ(member(requests().at(0), "params.q"), query);
}

TEST_F(EsTest, CredentialsFromTheEnvironment)
{
    start("user:secret");
    add_ids({1});
    create();
    EXPECT_EQ(read(), "curl " + std::to_string(CURLE_HTTP_RETURNED_ERROR));
    reader_.reset();

    setenv("VESK_CURL_USERPWD", "user:wrong", 1);
    // A fresh reader follows each change of the variable, so the test does not depend on when a
    // reader looks it up.
    create();
    EXPECT_EQ(read(), "curl " + std::to_string(CURLE_HTTP_RETURNED_ERROR));
    reader_.reset();

    setenv("VESK_CURL_USERPWD", "user:secret", 1);
    create();
    EXPECT_EQ(read(), "1");
    auto log = requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(member(log.back(), "user"), "user");
    EXPECT_EQ(member(log.back(), "status"), "200");
}

TEST_F(EsTest, VerboseOutputHidesCredentials)
{
    start("user:secret");
    add_ids({1});
    setenv("VESK_CURL_USERPWD", "user:secret", 1);
    create("rec:r", 10, true);
    fs::path err_path = dir_ / "stderr";
    // Flushing before each switch keeps earlier output out of the file and makes sure that the
    // read's own output gets into it. The result is kept in got and checked once stderr is back.
    fflush(stderr);
    int saved = dup(2);
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    std::string got = read();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(got, "1");
    std::stringstream text;
    text << std::ifstream(err_path).rdbuf();
    EXPECT_NE(text.str().find("> GET /vesk/_search?q=rec%3Ar"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("> Authorization: Basic [hidden]"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("dXNlcjpzZWNyZXQ="), std::string::npos) << text.str();
}

// Faulty replies: the fault the stand-in injects, then the reads.
TEST_F(EsTest, FaultyReplies)
{
    // Each first read meets the fault, and the rest show that the reader recovers. An HTML body is
    // a JSON error, but one that breaks off inside a value gives "err 17", like a wrong shape. A
    // bad hit costs one read and does not lose its neighbours: in "hit_with_bad_id" the ids -1 and
    // "1" (a string) fail in turn, then the integer 1 is delivered.
    struct fault_case {
        const char *name;
        const char *fault;
        strings want;
    } cases[] = {
        {"server_error", R"({"status": 503})", {"curl 22", "1"}},
        {"not_found", R"({"status": 404})", {"curl 22", "1"}},
        {"empty_body", R"({"empty": true})", {"null", "1"}},
        {"blank_body", R"({"body": "  \n"})", {"null", "1"}},
        {"not_json", R"({"body": "<html>oops</html>"})", {"json error", "1"}},
        {"json_array", R"({"body": "[]"})", {"err 17", "1"}},
        {"no_hits", R"({"body": "{\"took\":1}"})", {"err 17", "1"}},
        {"hits_not_array", R"({"body": "{\"hits\":{\"hits\":{}}}"})", {"err 17", "1"}},
        {"body_cut_short", R"({"body": "{\"hits\":{\"hits\":[{\"_source\":"})", {"err 17", "1"}},
        {"hit_without_source",
         R"({"body": "{\"hits\":{\"hits\":[{\"_id\":\"x\"},{\"_source\":{\"id\":1}}]}}"})",
         {"err 17", "1", "null"}},
        {"hit_with_bad_id",
         R"({"body": "{\"hits\":{\"hits\":[{\"_source\":{\"id\":-1}},{\"_source\":{\"id\":\"1\"}},{\"_source\":{\"id\":1}}]}}"})",
         {"err 17", "err 17", "1"}},
        {"connection_dropped", R"({"close": true})", {"curl 52", "1"}},
    };
    start();
    add_ids({1});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader starts at offset 0 again, so the same document with id 1 can serve every
        // case.
        create();
        add_fault(c.fault);
        EXPECT_EQ(reads(c.want.size()), c.want);
        reader_.reset();
    }
}

TEST_F(EsTest, BadHitIsReportedAtItsMessageNumber)
{
    start();
    add_ids({1, 2});
    add_line(R"({"id":3.5,"rec":"r"})");  // sorts after 2, but is no integer
    create();
    EXPECT_EQ(reads(2), (strings{"1", "2"}));
    // Taken before the failing read, when it is 2. Messages are counted from 0, so "message #2" is
    // the third one, the bad hit. The null at the end shows that the hit is passed over and not
    // reported twice.
    size_t loc = reader_->loc_get();
    json_object *obj = nullptr;
    EXPECT_STREQ(vesk_grc_strerror(reader_->read(&obj)), "Invalid reply received from HTTP server");
    vesk_cstr text(reader_->loc_fmt(loc));
    EXPECT_STREQ(text.get(), "message #2");
    EXPECT_EQ(read(), "null");
}

TEST_F(EsTest, UnreachableServer)
{
    // No server is started, so the port is set by hand.
    port_ = 1;  // nothing listens there
    create();
    EXPECT_EQ(read(), "curl " + std::to_string(CURLE_COULDNT_CONNECT));
    EXPECT_EQ(reader_->loc_get(), 0u);
}

TEST_F(EsTest, LocationText)
{
    port_ = 1;
    create();
    vesk_cstr text(reader_->loc_fmt(3));
    EXPECT_STREQ(text.get(), "message #3");
}

TEST(EsJsonReader, BaseUrlValidity)
{
    EXPECT_TRUE(vesk_es_json_reader_base_url_is_valid("http://localhost:9200/vesk/_search"));
    // The reader adds its own "?q=..." to the base URL, so a query or a fragment already there is
    // refused.
    EXPECT_FALSE(vesk_es_json_reader_base_url_is_valid("http://localhost:9200/_search?q=x"));
    EXPECT_FALSE(vesk_es_json_reader_base_url_is_valid("http://localhost:9200/_search#top"));
    EXPECT_FALSE(vesk_es_json_reader_base_url_is_valid(nullptr));
}

}  // namespace
