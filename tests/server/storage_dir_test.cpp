// Tests of the storage directory's ownership: creation, the owner's flock, temporary names.
#include "server/storage_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace mossgate {
namespace {

namespace fs = std::filesystem;

class StorageDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() /
                ("mossgate-storage-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string path(const std::string &name) const { return (root_ / name).string(); }
    static unsigned mode(const std::string &p)
    {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    fs::path root_;
};

TEST(TemporaryNames, OnlyNamesOfTemporaryFiles)
{
    const std::pair<const char *, bool> cases[] = {
        {"prod.tfstate.12.3.tmp", true},
        {"storeprod.lock.1.99.tmp", true},
        {"x.1.1.tmp", true},
        {".1.1.tmp", false},
        {"a.tmp", false},
        {"b.1.tmp", false},
        {"c.x.1.tmp", false},
        {"d.1.x.tmp", false},
        {"e.1..tmp", false},
        {"f.1.1.tmp.tfstate", false},
        {"g.1.1.tmp.lock", false},
        {".mossgate.pid", false},
        {"h.1.1.TMP", false},
        {"", false},
    };
    for (const auto &[name, temporary] : cases) {
        EXPECT_EQ(isTemporaryName(name), temporary) << name;
    }
    std::string made = temporaryName("prod.tfstate", 7);
    EXPECT_EQ(made, "prod.tfstate." + std::to_string(::getpid()) + ".7.tmp");
    EXPECT_TRUE(isTemporaryName(made));
}

TEST_F(StorageDir, CreatesAMissingDirectoryPrivate)
{
    mode_t old = ::umask(0);
    std::optional<StorageDirectory> dir;
    Error e = StorageDirectory::claim(path("store"), dir);
    ::umask(old);
    ASSERT_FALSE(failed(e)) << errorText(e);
    ASSERT_TRUE(dir);
    EXPECT_EQ(mode(path("store")), 0700u);
    EXPECT_EQ(mode(path("store/.mossgate.pid")), 0600u);
    std::ifstream owner(path("store/.mossgate.pid"));
    long pid = 0;
    owner >> pid;
    EXPECT_EQ(pid, ::getpid());
}

TEST_F(StorageDir, OneOwnerAtATime)
{
    std::optional<StorageDirectory> first;
    Error e = StorageDirectory::claim(path("store"), first);
    ASSERT_FALSE(failed(e)) << errorText(e);
    ASSERT_TRUE(first);
    std::optional<StorageDirectory> second;
    e = StorageDirectory::claim(path("store"), second);
    EXPECT_TRUE(std::holds_alternative<InvalidError>(e));
    EXPECT_FALSE(second);
    EXPECT_EQ(errorText(e), path("store") + " is held by another mossgate (pid " +
                                std::to_string(::getpid()) + ")");
    StorageDirectory moved = std::move(*first);
    first.reset();  // a moved-from owner gives nothing up
    EXPECT_TRUE(failed(StorageDirectory::claim(path("store"), second)));
    EXPECT_FALSE(second);
    {
        StorageDirectory gone = std::move(moved);
    }
    e = StorageDirectory::claim(path("store"), second);
    EXPECT_FALSE(failed(e)) << errorText(e);
    EXPECT_TRUE(second);
}

TEST_F(StorageDir, RefusesWhatCannotBeADirectory)
{
    std::ofstream(path("file")) << "x";
    const std::pair<std::string, std::string> cases[] = {
        {path("file"), path("file") + " is not a directory"},
        {path("file/store"), "stat " + path("file/store") + ": Not a directory"},
        {path("missing/store"), "mkdir " + path("missing/store") + ": No such file or directory"},
    };
    for (const auto &[dir, reason] : cases) {
        std::optional<StorageDirectory> claimed;
        Error e = StorageDirectory::claim(dir, claimed);
        EXPECT_TRUE(failed(e)) << dir;
        EXPECT_FALSE(claimed) << dir;
        EXPECT_EQ(errorText(e), reason);
    }
}

TEST_F(StorageDir, RemovesOnlyTemporaryFiles)
{
    fs::create_directories(path("store"));
    for (const char *name :
         {"a.tfstate.1.2.tmp", "b.lock.3.4.tmp", "a.tfstate", "b.1.tmp", "notes"}) {
        std::ofstream(path(std::string("store/") + name)) << "x";
    }
    fs::create_directories(path("store/sub.1.1.tmp"));  // not a file: left, with a warning
    std::optional<StorageDirectory> dir;
    Error e = StorageDirectory::claim(path("store"), dir);
    ASSERT_FALSE(failed(e)) << errorText(e);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->removeLeftovers(), 2u);
    std::set<std::string> left;
    for (const auto &entry : fs::directory_iterator(path("store"))) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{".mossgate.pid", "a.tfstate", "b.1.tmp", "notes",
                                           "sub.1.1.tmp"}));
    EXPECT_EQ(dir->removeLeftovers(), 0u);
}

}  // namespace
}  // namespace mossgate
