// Tests of the lock-document decoder and of the state and lock store on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "server/backend.h"
#include "tests/server/log_capture.h"

namespace mossgate {
namespace {

namespace fs = std::filesystem;

// Feeds lock documents to decodeLockInfo, then drives a Backend against a real directory through
// the calls get, update, purge, lock and unlock. The decoder tests need nothing but text and a
// LockInfo. The Store tests share a fixture that gives them a new directory, a Backend pointed at
// it and a log capture, and they check three things: the returned Error, the files left on disk
// and the logged text. The last two tests run the same calls from several threads, to show that
// one locker wins and that a reader sees whole states.
TEST(LockDocument, DecodesWellFormedDocuments) {
  struct Case {
    const char* body;
    const char* id;
  } cases[] = {
      {R"({"ID":"a"})", "a"},
      {"  \n{\"ID\" : \"a\"}\t\r\n", "a"},
      {"null", ""},
      {" null ", ""},
      {"{}", ""},
      {R"({"id":"lower"})", "lower"},
      {R"({"iD":"mixed","Other":[1,{"x":null}],"n":-1.5e3})", "mixed"},
      {R"({"ID":"first","id":"second"})", "second"},
      {R"({"ID":"kept","ID":null})", "kept"},
      {R"({"ID":"\u00e9\ud83d\ude00\n\"\/"})", "\xC3\xA9\xF0\x9F\x98\x80\n\"/"},
      {R"({"ID":"\ud800x"})", "\xEF\xBF\xBDx"},
      {"{\"ID\":\"\xff\"}", "\xEF\xBF\xBD"},
      {R"({"ID":"x","Operation":"OperationTypeApply","Info":"","Who":"u@h","Version":"1.6.0",)"
       R"("Created":"2024-02-29T23:59:59.123456789+05:30","Path":""})",
       "x"},
      {R"({"Created":"2024-01-01T00:00:00Z"})", ""},
      {R"({"Created":null})", ""},
  };
  for (const auto& c : cases) {
    // A new LockInfo for each case matters, because documents such as null and {} set no field and
    // would otherwise show the ID of the case before.
    LockInfo info;
    Error e = decodeLockInfo(c.body, info);
    EXPECT_FALSE(failed(e)) << c.body << ": " << errorText(e);
    EXPECT_EQ(info.ID, c.id) << c.body;
  }
}

// Each field is read back from a key whose case may differ from the member name, such as
// OPERATION, info and path.
TEST(LockDocument, FieldsAndTime) {
  LockInfo info;
  ASSERT_FALSE(failed(decodeLockInfo(
      R"({"ID":"i","OPERATION":"o","info":"n","Who":"w","Version":"v","path":"p",)"
      R"("Created":"2021-03-04T05:06:07.5-01:30"})",
      info)));
  EXPECT_EQ(info.Operation, "o");
  EXPECT_EQ(info.Info, "n");
  EXPECT_EQ(info.Who, "w");
  EXPECT_EQ(info.Version, "v");
  EXPECT_EQ(info.Path, "p");
  EXPECT_TRUE(info.Created.set);
  EXPECT_EQ(info.Created.year, 2021);
  EXPECT_EQ(info.Created.second, 7);
  // The fraction is scaled to nanoseconds by its position, not read as an integer: .5 is
  // 500000000, not 5.
  EXPECT_EQ(info.Created.nanosecond, 500000000);
  // The sign covers hours and minutes together: -01:30 is -(1 * 60 + 30) = -90.
  EXPECT_EQ(info.Created.offsetMinutes, -90);
}

// The top level must be an object or null, known fields must have the right type, and nothing but
// blanks may follow the document. Numbers under unknown keys are still checked, so n with 01 or 1.
// fails. Times need the T, the seconds, an upper-case Z or an offset with a colon, and a real
// calendar date: 29 February fails in 2021 but decodes for 2024 above.
TEST(LockDocument, RejectsEverythingElse) {
  const char* cases[] = {
      "", "   ", "[]", "[{\"ID\":\"a\"}]", "\"ID\"", "1", "true", "nul", "nullx",
      R"({"ID":1})", R"({"ID":true})", R"({"ID":{}})", R"({"Who":["x"]})",
      R"({"ID":"a"} x)", R"({"ID":"a"}{})", R"({"ID":"a",})", R"({"ID" "a"})", R"({ID:"a"})",
      R"({"ID":"a)", "{\"ID\":\"a\nb\"}", R"({"ID":"\x"})", R"({"ID":"\u12"})", R"({"n":01})",
      R"({"n":1.})", R"({"n":-})", R"({"n":1e})",
      R"({"Created":"yesterday"})", R"({"Created":"2021-02-29T00:00:00Z"})",
      R"({"Created":"2021-01-01 00:00:00Z"})", R"({"Created":"2021-01-01T24:00:00Z"})",
      R"({"Created":"2021-01-01T00:00:60Z"})", R"({"Created":"2021-01-01T00:00:00"})",
      R"({"Created":"2021-01-01T00:00:00+0100"})", R"({"Created":"2021-01-01T00:00:00z"})",
      R"({"Created":"2021-01-01T00:00:00.Z"})", R"({"Created":"2021-01-01T00:00:00+24:00"})",
      R"({"Created":12})",
  };
  for (const char* body : cases) {
    LockInfo info;
    // The check names DecodeError, so a failure of another kind does not pass for a rejected
    // document.
    EXPECT_TRUE(std::holds_alternative<DecodeError>(decodeLockInfo(body, info))) << body;
  }
}

// The brackets balance, so depth is the only thing wrong with this document. Recursion without a
// limit would use a stack frame for each of the 200000 levels and could overflow the stack instead
// of returning an error.
TEST(LockDocument, DeepNestingFailsWithoutCrashing) {
  std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  LockInfo info;
  EXPECT_TRUE(failed(decodeLockInfo(deep, info)));
}

// Gives each test its own directory tree, with the storage directory one level below root_. The
// extra level leaves room for lock files that land beside the storage directory and lets TearDown
// remove those too.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and different tests out of each other's
    // files.
    root_ = fs::temp_directory_path() /
            ("mossgate-store-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left the same path behind, and old files would upset the
    // checks on directory contents.
    fs::remove_all(root_);
    fs::create_directories(root_ / "store");
    // There is no trailing slash here, and that decides where lock files go: the lock for prod
    // becomes storeprod.lock next to the directory. Tests that want locks inside it append "/"
    // first.
    backend_.storageDir = (root_ / "store").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file that can't be opened reads as an empty string, so a comparison with non-empty text also
  // proves that the file exists.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Directory iteration has no fixed order, so the names are sorted to be comparable. Files beside
  // the storage directory are not listed.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "store")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  Backend backend_;
  LogCapture log_;
};

TEST(StorePaths, StateAndLockFileNames) {
  Backend b{"./store"};
  EXPECT_EQ(b.getTfstateFilename("prod"), "store/prod.tfstate");
  EXPECT_EQ(b.getTfstateFilename("prod.tfstate"), "store/prod.tfstate");
  EXPECT_EQ(b.getTfstateFilename(".tfstate"), "store/.tfstate");
  EXPECT_EQ(b.getTfstateFilename(".."), "store/...tfstate");
  EXPECT_EQ(b.getLockFilename("prod"), "./storeprod.lock");
  EXPECT_EQ(b.getLockFilename("prod.tfstate"), "./storeprod.tfstate.lock");
  EXPECT_EQ(Backend{"./store/"}.getLockFilename("prod"), "./store/prod.lock");
  EXPECT_EQ(Backend{"/a//b/./c/../"}.getTfstateFilename("x"), "/a/b/x.tfstate");
  EXPECT_EQ(Backend{"../up"}.getTfstateFilename("x"), "../up/x.tfstate");
  EXPECT_EQ(Backend{""}.getTfstateFilename("x"), "x.tfstate");
  EXPECT_EQ(Backend{"/"}.getTfstateFilename("x"), "/x.tfstate");
}

// Follows one state from missing, through written, read and emptied, to removed.
TEST_F(Store, UpdateGetPurge) {
  std::string doc;
  Error e = backend_.get("prod", doc);
  // The pointer refers into e, so it is valid only until e is assigned again.
  const auto* missing = std::get_if<FileError>(&e);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->op, "stat");
  // A missing state is recognised by the pair of op "stat" and ENOENT, since it arrives as a
  // FileError like other file failures.
  EXPECT_EQ(missing->errnum, ENOENT);
  EXPECT_NE(log_.text().find("level=info msg=\"File " + backend_.storageDir + "/prod.tfstate not found\""),
            std::string::npos)
      << log_.text();

  // The length is passed because the text holds a NUL, where a plain C string would end. It counts
  // 7 bytes of JSON, the NUL, 6 letters and the 0xFF byte: 15.
  std::string state("{\"v\":1}\0binary\xff", 15);
  ASSERT_FALSE(failed(backend_.update("prod", state)));
  ASSERT_FALSE(failed(backend_.get("prod.tfstate", doc)));  // same file
  EXPECT_EQ(doc, state);
  EXPECT_EQ(names(), std::vector<std::string>{"prod.tfstate"});  // no temporary left
  struct stat st;
  ASSERT_EQ(::stat((root_ / "store/prod.tfstate").c_str(), &st), 0);
  // The mask 0022 clears write permission for group and others, which 0644 does not grant, so the
  // expected mode is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~0022u);

  // An empty document is a state of its own: the file stays and get succeeds, unlike after purge.
  ASSERT_FALSE(failed(backend_.update("prod", "")));
  ASSERT_FALSE(failed(backend_.get("prod", doc)));
  EXPECT_EQ(doc, "");

  ASSERT_FALSE(failed(backend_.purge("prod")));
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(failed(backend_.purge("prod")));  // missing is fine
}

TEST_F(Store, FileErrorsCarryOperationPathAndSystemText) {
  // A directory in place of the state file gets past the stat step and fails only when it is read,
  // which sets it apart from a missing state.
  fs::create_directories(root_ / "store/dir.tfstate");
  std::string doc;
  Error e = backend_.get("dir", doc);
  const auto* file = std::get_if<FileError>(&e);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->op, "read");
  EXPECT_EQ(errorText(e), "read " + backend_.storageDir + "/dir.tfstate: Is a directory");
  EXPECT_NE(log_.text().find("level=warning msg=\"Can't read file"), std::string::npos);

  // The storage directory itself is absent here. Reading reports it as a failed stat, and writing
  // must fail without creating the directory.
  Backend gone{(root_ / "absent").string()};
  e = gone.get("x", doc);
  EXPECT_EQ(std::get<FileError>(e).op, "stat");
  e = gone.update("x", "doc");
  ASSERT_TRUE(std::holds_alternative<FileError>(e));
  EXPECT_NE(log_.text().find("level=warning msg=\"Can't write file"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

TEST_F(Store, NulInIdNeverReachesTheSystem) {
  // The explicit length keeps the NUL inside the id. Cut at the NUL, as a C string would be, this
  // id would name the files of "a".
  std::string id("a\0b", 3);
  std::string doc;
  Error e = backend_.get(id, doc);
  ASSERT_TRUE(std::holds_alternative<FileError>(e));
  EXPECT_NE(std::get<FileError>(e).op, "stat");  // not taken for missing
  EXPECT_TRUE(failed(backend_.update(id, "x")));
  EXPECT_TRUE(failed(backend_.purge(id)));
  std::string reply;
  EXPECT_TRUE(std::holds_alternative<FileError>(backend_.lock(id, "{}", reply)));
  EXPECT_TRUE(std::holds_alternative<FileError>(backend_.unlock(id, "{}")));
  EXPECT_TRUE(names().empty());
  // This is the path the lock would get if the id were cut at the NUL. It lies beside the storage
  // directory, so names() can't show it.
  EXPECT_FALSE(fs::exists(backend_.storageDir + "a.lock"));
}

// Walks one lock through taking, taking again, conflict, refused unlock, release and release when
// already free.
TEST_F(Store, LockLifecycle) {
  // With the slash, lock files land inside the directory, where names() sees them.
  backend_.storageDir += "/";
  std::string reply;
  const std::string first = R"({"ID":"x","Who":"one"})";
  ASSERT_FALSE(failed(backend_.lock("prod", first, reply)));
  EXPECT_EQ(reply, first);
  EXPECT_EQ(slurp(root_ / "store/prod.lock"), first);

  // Without the clear, the reply of the first call would still be there and would satisfy the
  // check below.
  reply.clear();
  ASSERT_FALSE(failed(backend_.lock("prod", R"({"ID":"x","Who":"two"})", reply)));
  EXPECT_EQ(reply, first);  // the stored document, not rewritten
  EXPECT_EQ(slurp(root_ / "store/prod.lock"), first);

  Error e = backend_.lock("prod", R"({"ID":"y"})", reply);
  ASSERT_TRUE(std::holds_alternative<ConflictError>(e));
  EXPECT_EQ(std::get<ConflictError>(e).StatusCode, 409);
  EXPECT_EQ(errorText(e), "status 409");
  EXPECT_NE(log_.text().find("state is locked with diffrend id x, but follow id requestd lock y"),
            std::string::npos);

  // A wrong ID is refused and must leave the lock file in place.
  EXPECT_TRUE(std::holds_alternative<ConflictError>(backend_.unlock("prod", R"({"ID":"y"})")));
  EXPECT_TRUE(fs::exists(root_ / "store/prod.lock"));
  EXPECT_TRUE(std::holds_alternative<DecodeError>(backend_.unlock("prod", "[]")));
  // The key is lower-case here, and the ID still matches the stored one.
  EXPECT_FALSE(failed(backend_.unlock("prod", R"({"id":"x"})")));
  EXPECT_FALSE(fs::exists(root_ / "store/prod.lock"));
  EXPECT_FALSE(failed(backend_.unlock("prod", "null")));  // free: nothing to do
  EXPECT_NE(log_.text().find("is deleted so notting to do."), std::string::npos);
  EXPECT_TRUE(names().empty());
}

// Both null and {} decode to an empty ID, so the unlock matches the lock although the two
// documents differ.
TEST_F(Store, LockFileBesideDirectoryWithoutSeparator) {
  std::string reply;
  ASSERT_FALSE(failed(backend_.lock("prod", "null", reply)));
  EXPECT_TRUE(fs::exists(root_ / "storeprod.lock"));
  ASSERT_FALSE(failed(backend_.unlock("prod", "{}")));
  EXPECT_FALSE(fs::exists(root_ / "storeprod.lock"));
}

// Documents that fail to decode must leave no lock file behind, and a stored lock that fails to
// decode must not be overwritten or removed.
TEST_F(Store, BadDocumentsTouchNothing) {
  backend_.storageDir += "/";
  std::string reply;
  for (const char* body : {"", "[]", R"({"ID":5})", R"({"Created":"now"})"}) {
    EXPECT_TRUE(std::holds_alternative<DecodeError>(backend_.lock("p", body, reply))) << body;
  }
  EXPECT_TRUE(names().empty());
  EXPECT_NE(log_.text().find("level=error msg=\"unexpected decoding json error"), std::string::npos);

  // A stored lock that does not decode blocks lock and unlock alike.
  std::ofstream(root_ / "store/p.lock") << "garbage";
  EXPECT_TRUE(std::holds_alternative<DecodeError>(backend_.lock("p", "{}", reply)));
  EXPECT_TRUE(std::holds_alternative<DecodeError>(backend_.unlock("p", "{}")));
  EXPECT_EQ(slurp(root_ / "store/p.lock"), "garbage");
}

// Sixteen threads ask for the same lock with the IDs "0" to "15". As the IDs differ, none can
// succeed by repeating the winner's request.
TEST_F(Store, ConcurrentLockersExactlyOneWins) {
  backend_.storageDir += "/";
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> winners{0};
    std::atomic<int> conflicts{0};
    std::vector<std::thread> lockers;
    for (int i = 0; i < 16; ++i) {
      // i is captured by value because the loop changes it while the threads run.
      lockers.emplace_back([&, i] {
        std::string reply;
        Error e = backend_.lock("race", "{\"ID\":\"" + std::to_string(i) + "\"}", reply);
        if (!failed(e)) ++winners;
        // Conflicts are counted apart from other failures, so a file error in a loser shows up as
        // fewer than 15.
        if (std::holds_alternative<ConflictError>(e)) ++conflicts;
      });
    }
    // The threads are joined before the assertions: a failed ASSERT returns at once, and
    // destroying a joinable std::thread ends the program.
    for (auto& t : lockers) t.join();
    ASSERT_EQ(winners, 1) << "round " << round;
    ASSERT_EQ(conflicts, 15);
    // Which thread wins is unknown, so the ID is taken from the lock file. This unlock also frees
    // the lock for the next round.
    LockInfo held;
    ASSERT_FALSE(failed(decodeLockInfo(slurp(root_ / "store/race.lock"), held)));
    ASSERT_FALSE(failed(backend_.unlock("race", "{\"ID\":\"" + held.ID + "\"}")));
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(Store, ConcurrentWritersNeverTearTheState) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Each writer fills its document with a single letter, so a mix of two writes shows as a
      // second letter and a partial write as a wrong size.
      std::string doc(64 * 1024, static_cast<char>('a' + w));
      while (!stop) backend_.update("s", doc);
    });
  }
  int reads = 0;
  std::string torn;  // the first document that was not one whole write
  // Reads for half a second, or until the first damaged document.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
       torn.empty() && std::chrono::steady_clock::now() < until;) {
    std::string doc;
    if (failed(backend_.get("s", doc))) continue;  // not written yet
    ++reads;
    if (doc.size() != 64u * 1024 || doc.find_first_not_of(doc[0]) != std::string::npos) {
      torn = doc.empty() ? "(empty)" : doc.substr(0, 16);
    }
  }
  // The writers loop until this flag is set, so joining before it would wait forever.
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(torn, "");
  // Without a successful read the check on torn would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(names(), std::vector<std::string>{"s.tfstate"});
}

}  // namespace
}  // namespace mossgate
