// Tests of the file store on real files: names, states, locks, failures and concurrency.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "server/file_store.h"
#include "server/lock_document.h"
#include "tests/server/log_capture.h"

namespace mossgate {
namespace {

namespace fs = std::filesystem;

// Exercises a FileStore on a real directory: states go through readers and writers, locks through
// lock and unlock. The fixture owns the directory, the store and a log capture, and its helpers
// turn the piecewise interface into single calls that return an Error. A state is written as
// createState, append and commit, and read as openState followed by read until it gives 0 bytes.
// For locks, the helpers decode the request first and hand its ID to the store. Tests then compare
// errors, files and log text, at the end from several threads at once.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name make the path unique among parallel runs. The same name
        // can only be left over from an earlier run, which the next step clears.
        root_ = fs::temp_directory_path() /
                ("mossgate-store-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "store");
        // The store is opened without a trailing slash, so lock files land beside the directory
        // until a test reopens it with one.
        open((root_ / "store").string());
    }
    void TearDown() override { fs::remove_all(root_); }

    // A file that is missing gives an empty string, not an error.
    static std::string slurp(const fs::path &p)
    {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Sorted because directory iteration has no fixed order. Only the storage directory is listed,
    // not root_, where the lock files of a path without a slash end up.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(root_ / "store")) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // emplace destroys the current store before it builds the new one. The path is taken by value,
    // so a string made from storageDir() is complete before the old store goes away.
    void open(std::string storageDir) { store_.emplace(std::move(storageDir)); }
    // The reference belongs to the current store and must not be kept across a call of open.
    const std::string &storageDir() const { return store_->storageDir(); }

    // The whole state of id through a reader.
    Error get(std::string_view id, std::string &doc) { return readWhole(*store_, id, doc); }

    // A new state of id written in pieces of a few bytes, then committed.
    Error update(std::string_view id, std::string_view doc) { return writeWhole(*store_, id, doc); }

    // LOCK and UNLOCK as the handler makes them: the ID taken from the
    // request's document, which must decode first.
    Error lock(std::string_view id, std::string_view body, std::string &reply)
    {
        LockInfo info;
        if (Error e = decodeLockInfo(body, info); failed(e)) {
            return e;
        }
        // The body is passed on as received, next to the decoded ID, because the lock file and the
        // reply hold the request's exact bytes.
        return store_->lock(id, info.ID, body, reply);
    }
    Error unlock(std::string_view id, std::string_view body)
    {
        LockInfo info;
        if (Error e = decodeLockInfo(body, info); failed(e)) {
            return e;
        }
        // An empty ID is still an ID that has to match. Only nullopt, which this helper never
        // passes, asks for removal without a comparison.
        return store_->unlock(id, std::string_view(info.ID));
    }

    // The parameter is written mossgate::Store because inside the fixture the plain name Store
    // means the fixture itself.
    static Error readWhole(mossgate::Store &store, std::string_view id, std::string &doc)
    {
        std::unique_ptr<StateReader> reader;
        if (Error e = store.openState(id, reader); failed(e)) {
            return e;
        }
        // The bytes gather in a local string, so doc keeps its old value when a read fails half
        // way.
        std::string out;
        char piece[7];  // small, so that a document takes many reads
        // got starts at 1 only to enter the loop, and a read of 0 bytes ends it. With full pieces,
        // a state of 15 bytes arrives as 7, 7, 1 and then 0.
        for (size_t got = 1; got > 0;) {
            if (Error e = reader->read(piece, got); failed(e)) {
                return e;
            }
            out.append(piece, got);
        }
        // The size the reader reports must agree with the bytes it delivered.
        EXPECT_EQ(out.size(), reader->size());
        doc = std::move(out);
        return {};
    }

    static Error writeWhole(mossgate::Store &store, std::string_view id, std::string_view doc)
    {
        std::unique_ptr<StateWriter> writer;
        if (Error e = store.createState(id, writer); failed(e)) {
            return e;
        }
        // substr shortens the last piece by itself: 12 bytes go out as 5, 5 and 2. An empty
        // document makes no append at all, so commit alone has to create the empty state.
        for (size_t at = 0; at < doc.size(); at += 5) {
            if (Error e = writer->append(doc.substr(at, 5)); failed(e)) {
                // Returning here drops the writer without a commit.
                return e;
            }
        }
        return writer->commit();
    }

    fs::path root_;
    std::optional<FileStore> store_;
    LogCapture log_;
};

// The lock name drops one .tfstate suffix before .lock is added, so prod and prod.tfstate, which
// share a state file, also share a lock. Only one suffix goes: prod.tfstate.tfstate keeps the
// other. The bare id .tfstate is left whole, as nothing would remain of it. State paths are
// normalised, while lock paths start with storageDir exactly as given.
TEST(StorePaths, StateAndLockFileNames)
{
    FileStore b{"./store"};
    EXPECT_EQ(b.getTfstateFilename("prod"), "store/prod.tfstate");
    EXPECT_EQ(b.getTfstateFilename("prod.tfstate"), "store/prod.tfstate");
    EXPECT_EQ(b.getTfstateFilename(".tfstate"), "store/.tfstate");
    EXPECT_EQ(b.getTfstateFilename(".."), "store/...tfstate");
    EXPECT_EQ(b.getLockFilename("prod"), "./storeprod.lock");
    EXPECT_EQ(b.getLockFilename("prod.tfstate"), "./storeprod.lock");  // one state, one lock
    EXPECT_EQ(b.getLockFilename("prod.tfstate.tfstate"), "./storeprod.tfstate.lock");
    EXPECT_EQ(b.getLockFilename(".tfstate"), "./store.tfstate.lock");
    EXPECT_EQ(FileStore{"./store/"}.getLockFilename("prod"), "./store/prod.lock");
    EXPECT_EQ(FileStore{"/a//b/./c/../"}.getTfstateFilename("x"), "/a/b/x.tfstate");
    EXPECT_EQ(FileStore{"../up"}.getTfstateFilename("x"), "../up/x.tfstate");
    EXPECT_EQ(FileStore{""}.getTfstateFilename("x"), "x.tfstate");
    EXPECT_EQ(FileStore{"/"}.getTfstateFilename("x"), "/x.tfstate");
}

TEST_F(Store, UpdateGetPurge)
{
    std::string doc;
    Error e = get("prod", doc);
    // A missing state has its own error type here, apart from the FileError of a failed operation.
    ASSERT_TRUE(std::holds_alternative<NotFoundError>(e));
    EXPECT_NE(
        log_.text().find("level=info msg=\"File " + storageDir() + "/prod.tfstate not found\""),
        std::string::npos)
        << log_.text();

    // The NUL in the middle needs the explicit length: 7 bytes of JSON, 1 NUL, 6 letters and 1
    // byte 0xFF make 15.
    std::string state("{\"v\":1}\0binary\xff", 15);
    ASSERT_FALSE(failed(update("prod", state)));
    ASSERT_FALSE(failed(get("prod.tfstate", doc)));  // same file
    EXPECT_EQ(doc, state);
    EXPECT_EQ(names(), std::vector<std::string>{"prod.tfstate"});  // no temporary left
    struct stat st;
    ASSERT_EQ(::stat((root_ / "store/prod.tfstate").c_str(), &st), 0);
    // Only the owner may read or write a state file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Writing nothing replaces the old content with an empty file. The state still exists, so get
    // succeeds.
    ASSERT_FALSE(failed(update("prod", "")));
    ASSERT_FALSE(failed(get("prod", doc)));
    EXPECT_EQ(doc, "");

    ASSERT_FALSE(failed(store_->deleteState("prod")));
    EXPECT_TRUE(names().empty());
    EXPECT_FALSE(failed(store_->deleteState("prod")));  // missing is fine
}

TEST_F(Store, FileErrorsCarryOperationPathAndSystemText)
{
    // A directory with the name of a state file exists, so the result must be a FileError from
    // reading and not a NotFoundError.
    fs::create_directories(root_ / "store/dir.tfstate");
    std::string doc;
    Error e = get("dir", doc);
    const auto *file = std::get_if<FileError>(&e);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->op, "read");
    EXPECT_EQ(errorText(e), "read " + storageDir() + "/dir.tfstate: Is a directory");
    EXPECT_NE(log_.text().find("level=warning msg=\"Can't read file"), std::string::npos);

    // In a storage directory that doesn't exist, a read finds no state, but a write is a real
    // failure and must not create the directory.
    FileStore gone{(root_ / "absent").string()};
    e = readWhole(gone, "x", doc);
    EXPECT_TRUE(std::holds_alternative<NotFoundError>(e));
    e = writeWhole(gone, "x", "doc");
    ASSERT_TRUE(std::holds_alternative<FileError>(e));
    EXPECT_NE(log_.text().find("level=warning msg=\"Can't write file"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "absent"));
}

TEST_F(Store, NulInIdNeverReachesTheSystem)
{
    // The length 3 keeps the NUL and the b. Passed on as a C string, this id would end after the a
    // and reach another state's files.
    std::string id("a\0b", 3);
    std::string doc;
    Error e = get(id, doc);
    ASSERT_TRUE(std::holds_alternative<FileError>(e));
    EXPECT_NE(std::get<FileError>(e).op, "stat");  // not taken for missing
    // The unlock without an ID compares nothing, so it needs its own check that the id is refused.
    EXPECT_TRUE(std::holds_alternative<FileError>(store_->unlock(id, std::nullopt)));
    EXPECT_TRUE(failed(update(id, "x")));
    EXPECT_TRUE(failed(store_->deleteState(id)));
    std::string reply;
    EXPECT_TRUE(std::holds_alternative<FileError>(lock(id, "{}", reply)));
    EXPECT_TRUE(std::holds_alternative<FileError>(unlock(id, "{}")));
    EXPECT_TRUE(names().empty());
    // A lock for the shortened id would lie here, beside the storage directory, where names()
    // doesn't look.
    EXPECT_FALSE(fs::exists(storageDir() + "a.lock"));
}

TEST_F(Store, LockLifecycle)
{
    // From here on, lock files are created inside the storage directory, so names() at the end can
    // show that none is left.
    open(storageDir() + "/");
    std::string reply;
    const std::string first = R"({"ID":"x","Who":"one"})";
    ASSERT_FALSE(failed(lock("prod", first, reply)));
    EXPECT_EQ(reply, first);
    EXPECT_EQ(slurp(root_ / "store/prod.lock"), first);

    // An old reply would hide a second lock call that returns no document.
    reply.clear();
    ASSERT_FALSE(failed(lock("prod", R"({"ID":"x","Who":"two"})", reply)));
    EXPECT_EQ(reply, first);  // the stored document, not rewritten
    EXPECT_EQ(slurp(root_ / "store/prod.lock"), first);

    Error e = lock("prod", R"({"ID":"y"})", reply);
    ASSERT_TRUE(std::holds_alternative<ConflictError>(e));
    EXPECT_EQ(std::get<ConflictError>(e).StatusCode, 409);
    // The conflict carries the stored document itself, so the caller can see who holds the lock.
    EXPECT_EQ(std::get<ConflictError>(e).held, first);  // the holder's bytes
    EXPECT_EQ(errorText(e), "status 409");
    EXPECT_NE(log_.text().find("state is locked with diffrend id x, but follow id requestd lock y"),
              std::string::npos);

    // An unlock with a different ID fails and leaves the file, and so does one whose document does
    // not decode.
    EXPECT_TRUE(std::holds_alternative<ConflictError>(unlock("prod", R"({"ID":"y"})")));
    EXPECT_TRUE(fs::exists(root_ / "store/prod.lock"));
    EXPECT_TRUE(std::holds_alternative<DecodeError>(unlock("prod", "[]")));
    EXPECT_FALSE(failed(unlock("prod", R"({"id":"x"})")));
    EXPECT_FALSE(fs::exists(root_ / "store/prod.lock"));
    EXPECT_FALSE(failed(unlock("prod", "null")));  // free: nothing to do
    EXPECT_NE(log_.text().find("is deleted so notting to do."), std::string::npos);
    EXPECT_TRUE(names().empty());
}

// The stored document is null and the request is {}. Both decode to an empty ID, so they match.
TEST_F(Store, LockFileBesideDirectoryWithoutSeparator)
{
    std::string reply;
    ASSERT_FALSE(failed(lock("prod", "null", reply)));
    EXPECT_TRUE(fs::exists(root_ / "storeprod.lock"));
    ASSERT_FALSE(failed(unlock("prod", "{}")));
    EXPECT_FALSE(fs::exists(root_ / "storeprod.lock"));
}

// Separates two failures: a bad request gives DecodeError and creates nothing, while a bad stored
// lock gives LockUnreadableError and is left as it is.
TEST_F(Store, BadDocumentsTouchNothing)
{
    open(storageDir() + "/");
    std::string reply;
    for (const char *body : {"", "[]", R"({"ID":5})", R"({"Created":"now"})"}) {
        EXPECT_TRUE(std::holds_alternative<DecodeError>(lock("p", body, reply))) << body;
    }
    EXPECT_TRUE(names().empty());

    // A stored lock that does not decode blocks lock and unlock alike, until
    // an unlock without an ID removes it.
    std::ofstream(root_ / "store/p.lock") << "garbage";
    EXPECT_TRUE(std::holds_alternative<LockUnreadableError>(lock("p", "{}", reply)));
    EXPECT_TRUE(std::holds_alternative<LockUnreadableError>(unlock("p", "{}")));
    EXPECT_EQ(slurp(root_ / "store/p.lock"), "garbage");
    EXPECT_NE(log_.text().find("level=warning msg=\"Lock file " + storageDir() +
                               "p.lock is unreadable (json: "),
              std::string::npos)
        << log_.text();
    // With nullopt there is no ID to compare, so even a lock that can't be decoded can be removed.
    EXPECT_FALSE(failed(store_->unlock("p", std::nullopt)));
    EXPECT_TRUE(names().empty());
}

// In each of the 20 rounds, 16 threads with different IDs race for one lock that is free at the
// start.
TEST_F(Store, ConcurrentLockersExactlyOneWins)
{
    open(storageDir() + "/");
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> winners{0};
        std::atomic<int> conflicts{0};
        std::vector<std::thread> lockers;
        for (int i = 0; i < 16; ++i) {
            // i is copied into the lambda because the loop moves on while the thread starts. The
            // counters are shared by reference and atomic.
            lockers.emplace_back([&, i] {
                std::string reply;
                Error e = lock("race", "{\"ID\":\"" + std::to_string(i) + "\"}", reply);
                if (!failed(e))
                    ++winners;
                // Only a ConflictError counts, so a loser that fails in another way makes the
                // total fall short of 15.
                if (std::holds_alternative<ConflictError>(e))
                    ++conflicts;
            });
        }
        // Joining comes before the assertions, because a failed ASSERT leaves the function and a
        // std::thread destroyed while joinable ends the program.
        for (auto &t : lockers)
            t.join();
        ASSERT_EQ(winners, 1) << "round " << round;
        ASSERT_EQ(conflicts, 15);
        // The lock file tells which ID won, and unlocking with it leaves the lock free for the
        // next round.
        LockInfo held;
        ASSERT_FALSE(failed(decodeLockInfo(slurp(root_ / "store/race.lock"), held)));
        ASSERT_FALSE(failed(unlock("race", "{\"ID\":\"" + held.ID + "\"}")));
    }
    EXPECT_TRUE(names().empty());
}

TEST_F(Store, ConcurrentWritersNeverTearTheState)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            // One letter for each writer makes mixed content visible, and the fixed size of 65536
            // bytes shows a cut-off one.
            std::string doc(64 * 1024, static_cast<char>('a' + w));
            while (!stop)
                update("s", doc);
        });
    }
    int reads = 0;
    std::string torn;  // the first document that was not one whole write
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
         torn.empty() && std::chrono::steady_clock::now() < until;) {
        std::string doc;
        // Until the first commit there is no state, so a failed read is skipped and not counted.
        if (failed(get("s", doc)))
            continue;  // not written yet
        ++reads;
        if (doc.size() != 64u * 1024 || doc.find_first_not_of(doc[0]) != std::string::npos) {
            torn = doc.empty() ? "(empty)" : doc.substr(0, 16);
        }
    }
    // Must be set before the joins, since the writers run until they see it.
    stop = true;
    for (auto &t : writers)
        t.join();
    EXPECT_EQ(torn, "");
    // Proves that the loop compared at least one document. Otherwise an empty torn would mean
    // nothing.
    EXPECT_GT(reads, 0);
    // Each write ends in the same file, and no temporary file may remain after the writers have
    // finished.
    EXPECT_EQ(names(), std::vector<std::string>{"s.tfstate"});
}

}  // namespace
}  // namespace mossgate
