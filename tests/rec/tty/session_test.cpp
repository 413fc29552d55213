// Tests of the recording identity (recording ID, audit session ID, host name) and the session lock.
#include "rec/session.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/misc.h"
#include "tty_helpers.h"

namespace {

// A status line whose field 22 (start time) is start, with the given name.
std::string stat_line(const std::string &comm, const std::string &start)
{
    // Fields 1 to 3 are the PID, the name in parentheses and the state. The loop gives fields 4 to
    // 21 their own number as value, so start lands in field 22. A reader that is off by one field
    // gets 21 or 23, not the wanted value.
    std::string line = "4660 (" + comm + ") S";
    for (int field = 4; field < 22; field++)
        line += " " + std::to_string(field);
    return line + " " + start + " 23 24 25\n";
}

TEST(RecordingId, FromFiles)
{
    // When grc is not 0, result is compared with the whole error stack, and the ID must have
    // stayed null.
    struct Case {
        const char *name;
        std::string boot;
        std::string stat;
        vesk_grc grc;
        std::string result;  // the ID, or the error stack
    };
    // The ID drops the dashes and the newline, which leaves 32 hex digits.
    const std::string boot = "01234567-89ab-cdef-0123-456789abcdef\n";
    TempDir dir;
    const std::string b = dir.file("boot_id"), s = dir.file("stat");
    // PID 4660 is 1234 in hex, and so are the start times: 255 gives ff, 4096 gives 1000. In "a b)
    // c" the name ends at the last parenthesis; stopping at the first would shift the fields by
    // one and give 21, or 15 in hex, instead of 10. The 255 letters grow to 262 characters with
    // "-1234-1" and are refused.
    const Case cases[] = {
        {"example", boot, stat_line("vesk-rec", "255"), 0,
         "0123456789abcdef0123456789abcdef-1234-ff"},
        {"letters kept as in the file", "ABCDEF-12\n", stat_line("x", "4096"), 0,
         "ABCDEF12-1234-1000"},
        {"name with spaces and parentheses", boot, stat_line("a b) c", "16"), 0,
         "0123456789abcdef0123456789abcdef-1234-10"},
        {"empty boot ID", "", stat_line("x", "1"), 1, "Failure\nBoot ID file " + b + " is empty\n"},
        {"empty status", boot, "", 1, "Failure\nProcess status file " + s + " is empty\n"},
        {"short status", boot, "4660 (x) S 1 2\n", 1,
         "Failure\nInvalid format of process status file " + s + "\n"},
        {"start time not a number", boot, stat_line("x", "abc"), 1,
         "Failure\nInvalid format of process status file " + s + "\n"},
        {"too long", std::string(255, 'a'), stat_line("x", "1"), 1,
         "Failure\nGenerated recording ID is too long\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(b, c.boot);
        write_file(s, c.stat);
        vesk_errs *errs = nullptr;
        char *id = nullptr;
        vesk_grc grc = vesk_rec_format_id(&errs, &id, b.c_str(), 4660, s.c_str());
        EXPECT_EQ(grc, c.grc);
        if (grc == 0) {
            ASSERT_NE(id, nullptr);
            EXPECT_EQ(std::string(id), c.result);
            EXPECT_EQ(errs, nullptr);
        } else {
            EXPECT_EQ(id, nullptr);
            EXPECT_EQ(errs_text(errs), c.result);
        }
        // Freeing the null ID of a failed case is a no-op, so both outcomes share this clean-up.
        free(id);
        vesk_errs_destroy(&errs);
    }
}

TEST(RecordingId, MissingFilesNameThePath)
{
    TempDir dir;
    const std::string b = dir.file("boot_id"), s = dir.file("stat");
    vesk_errs *errs = nullptr;
    // Neither file exists yet, and the boot ID file is the one named: it is opened first. The null
    // ID pointer is fine here because the call fails before it has an ID to store.
    EXPECT_EQ(vesk_rec_format_id(&errs, nullptr, b.c_str(), 1, s.c_str()),
              vesk_grc_from_errno(ENOENT));
    EXPECT_EQ(errs_text(errs),
              "No such file or directory\nFailed opening boot ID file " + b + "\n");
    vesk_errs_destroy(&errs);

    // With a readable boot ID the call gets as far as the status file. The same errs is used again
    // after being destroyed, so the stack must hold just this second failure.
    write_file(b, "abc\n");
    EXPECT_EQ(vesk_rec_format_id(&errs, nullptr, b.c_str(), 1, s.c_str()),
              vesk_grc_from_errno(ENOENT));
    EXPECT_EQ(errs_text(errs),
              "No such file or directory\nFailed opening process status file " + s + "\n");
    vesk_errs_destroy(&errs);
}

TEST(RecordingId, OfThisProcessIsStable)
{
    vesk_errs *errs = nullptr;
    char *first = nullptr, *second = nullptr;
    // An assertion, because a null ID must not reach the std::string and regex calls below.
    ASSERT_EQ(vesk_rec_get_id(&errs, &first), 0) << errs_text(errs);
    ASSERT_EQ(vesk_rec_get_id(&errs, &second), 0);
    EXPECT_STREQ(first, second);
    char pid_hex[32];
    // The middle part is the PID in lower-case hex without padding: PID 4660 gives "-1234-".
    snprintf(pid_hex, sizeof(pid_hex), "-%x-", (unsigned)getpid());
    // The match covers the whole string. Capitals are allowed in the boot part alone, since its
    // letters are kept as the file has them, while the PID and start time are printed in lower
    // case.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-fA-F]{32}-[0-9a-f]+-[0-9a-f]+")))
        << first;
    EXPECT_NE(std::string(first).find(pid_hex), std::string::npos);
    free(first);
    free(second);
}

TEST(SessionId, FromFile)
{
    struct Case {
        const char *text;
        vesk_grc grc;
        uint32_t id;
    };
    // 4294967295 is the largest uint32_t and must be read as a valid ID, not as an overflow. The
    // trailing newline is optional. Text without digits and an empty file both give EINVAL and
    // leave id at 0.
    const Case cases[] = {
        {"4294967295", 0, 4294967295u},
        {"17\n", 0, 17},
        {"abc", vesk_grc_from_errno(EINVAL), 0},
        {"", vesk_grc_from_errno(EINVAL), 0},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        write_file(dir.file("sessionid"), c.text);
        uint32_t id = 0;
        EXPECT_EQ(vesk_session_get_id_from(dir.file("sessionid").c_str(), &id), c.grc);
        EXPECT_EQ(id, c.id);
    }
    uint32_t id = 0;
    // A missing file gives the general failure code 1, not the code made from ENOENT.
    EXPECT_EQ(vesk_session_get_id_from(dir.file("missing").c_str(), &id), 1);
    // This call takes no path, so its result depends on the machine running the test; just the
    // return code is checked.
    EXPECT_EQ(vesk_session_get_id(&id), 0);
}

TEST(SessionLock, PathOfTheLargestId)
{
    char *path = nullptr;
    // The ID has to be printed as unsigned: as a signed int this value would come out as -1. The
    // path is allocated for the caller, who frees it.
    ASSERT_EQ(vesk_session_format_lock_path(&path, VESK_SESSION_LOCK_PATH_FMT, 4294967295u), 0);
    EXPECT_STREQ(path, "/usr/var/run/vesk/session.4294967295.lock");
    free(path);
}

TEST(SessionLock, TakenOnceThenReleased)
{
    TempDir dir;
    // The whole path serves as the format, with %u replaced by the session ID, so the directory
    // name must not contain a percent sign.
    const std::string fmt = dir.file("session.%u.lock");
    const std::string path = dir.file("session.42.lock");
    vesk_errs *errs = nullptr;
    bool acquired = false;
    int fd = -1;
    ASSERT_EQ(vesk_session_lock_at(&errs, fmt.c_str(), 42, geteuid(), getegid(), &acquired, &fd),
              0);
    EXPECT_TRUE(acquired);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(errs, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file stays empty, so its content says nothing about who holds the lock.
    EXPECT_EQ(st.st_size, 0);

    // A second recorder in the same session finds it taken; nothing pushed.
    int other = -1;
    // Both attempts come from this one process, so the lock must conflict between two opens of the
    // file. A classic fcntl record lock belongs to the process and would let the second attempt
    // through. acquired is still true from the first call, so the check below shows that it was
    // overwritten.
    ASSERT_EQ(vesk_session_lock_at(&errs, fmt.c_str(), 42, geteuid(), getegid(), &acquired, &other),
              0);
    EXPECT_FALSE(acquired);
    EXPECT_EQ(other, -1);
    EXPECT_EQ(errs, nullptr);

    // Unlocking takes the descriptor from the first call and also removes the file.
    ASSERT_EQ(vesk_session_unlock_at(&errs, fmt.c_str(), 42, geteuid(), getegid(), fd), 0);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    EXPECT_EQ(errs, nullptr);
}

// A lock file whose holder is gone (left behind, planted, or held by a
// process killed with SIGKILL) does not stop the next recording; a live
// holder in another process does.
TEST(SessionLock, OnlyALiveHolderCounts)
{
    TempDir dir;
    const std::string fmt = dir.file("session.%u.lock");
    const std::string path = dir.file("session.9.lock");
    // The cases share one path, so each has to leave no file behind for the next.
    struct Case {
        const char *what;
        bool holder_lives;
    } cases[] = {{"planted file", false}, {"holder killed", false}, {"live holder", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = -1;
        // The branch is chosen by the text of what, so renaming this case would send it to the
        // fork below.
        if (std::string(c.what) == "planted file") {
            int planted = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(planted, 0);
            close(planted);
        } else {
            holder = fork();
            ASSERT_GE(holder, 0);
            // The child leaves through _exit on every path, so it never runs the TempDir
            // destructor, which would act on the directory the parent still uses.
            if (holder == 0) {
                vesk_errs *child_errs = nullptr;
                bool got = false;
                int fd = -1;
                vesk_session_lock_at(&child_errs, fmt.c_str(), 9, geteuid(), getegid(), &got, &fd);
                char byte = got ? 'y' : 'n';
                if (write(ready[1], &byte, 1) != 1)
                    _exit(1);
                // Keeps the process, and with it the descriptor of the lock, alive until the
                // parent kills it.
                pause();
                _exit(0);
            }
            char byte = 0;
            // Blocks until the child has tried the lock, so the parent's own attempt cannot come
            // first.
            ASSERT_EQ(read(ready[0], &byte, 1), 1);
            ASSERT_EQ(byte, 'y');
            if (!c.holder_lives) {
                kill(holder, SIGKILL);
                // Once the wait returns the process is gone and its descriptors are closed;
                // without it the lock might still be held below.
                waitpid(holder, nullptr, 0);
            }
        }
        close(ready[0]);
        close(ready[1]);
        vesk_errs *errs = nullptr;
        bool acquired = !c.holder_lives;
        int fd = -1;
        ASSERT_EQ(vesk_session_lock_at(&errs, fmt.c_str(), 9, geteuid(), getegid(), &acquired, &fd),
                  0);
        EXPECT_EQ(acquired, !c.holder_lives);
        EXPECT_EQ(errs, nullptr);
        if (acquired)
            EXPECT_EQ(vesk_session_unlock_at(&errs, fmt.c_str(), 9, geteuid(), getegid(), fd), 0);
        if (c.holder_lives) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            // A killed holder never unlocks, so its file has to be removed by hand.
            unlink(path.c_str());
        }
        EXPECT_EQ(access(path.c_str(), F_OK), -1);
        vesk_errs_destroy(&errs);
    }
}

TEST(SessionLock, MissingDirectoryOnlyWarns)
{
    TempDir dir;
    const std::string fmt = dir.file("absent/session.%u.lock");
    const std::string path = dir.file("absent/session.7.lock");
    vesk_errs *errs = nullptr;
    bool acquired = false;
    // Starts at 0 so that the -1 expected below must have been stored by the call.
    int fd = 0;
    ASSERT_EQ(vesk_session_lock_at(&errs, fmt.c_str(), 7, geteuid(), getegid(), &acquired, &fd), 0);
    EXPECT_TRUE(acquired);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errs_text(errs), "No such file or directory\nFailed creating lock file " + path +
                                   "\nAssuming session was unlocked\n");
    vesk_errs_destroy(&errs);

    // Unlocking accepts the -1 left by the tolerated failure, and a file that is already absent is
    // again just a warning.
    ASSERT_EQ(vesk_session_unlock_at(&errs, fmt.c_str(), 7, geteuid(), getegid(), fd), 0);
    EXPECT_EQ(errs_text(errs), "No such file or directory\nFailed removing lock file " + path +
                                   "\nIgnoring non-existent lock file\n");
    vesk_errs_destroy(&errs);
}

TEST(SessionLock, OtherCreationErrorsFail)
{
    TempDir dir;
    // A name of over 300 characters exceeds the 255-byte limit of common Linux file systems, so
    // creation fails with something other than ENOENT.
    const std::string fmt = dir.file(std::string(300, 'n') + ".%u");
    vesk_errs *errs = nullptr;
    bool acquired = false;
    int fd = -1;
    EXPECT_EQ(vesk_session_lock_at(&errs, fmt.c_str(), 1, geteuid(), getegid(), &acquired, &fd),
              vesk_grc_from_errno(ENAMETOOLONG));
    EXPECT_NE(errs_text(errs).find("Failed creating lock file "), std::string::npos);
    // This line belongs to the tolerated case, so it must be absent when the call fails.
    EXPECT_EQ(errs_text(errs).find("Assuming"), std::string::npos);
    vesk_errs_destroy(&errs);
}

TEST(HostName, IsCanonicalOrEmptyWithWarnings)
{
    vesk_errs *errs = nullptr;
    char *fqdn = nullptr;
    ASSERT_EQ(vesk_rec_get_fqdn(&errs, &fqdn), 0);
    ASSERT_NE(fqdn, nullptr);
    // Whether the name resolves depends on the machine, so both outcomes pass. A failed lookup
    // gives an empty string, never null.
    if (fqdn[0] == '\0')
        EXPECT_EQ(errs_text(errs),
                  "Host FQDN resolution failure\nFalling back to empty hostname value\n");
    else
        EXPECT_EQ(errs, nullptr);
    free(fqdn);
    vesk_errs_destroy(&errs);
}

TEST(HostName, UnknownToTheResolverIsEmptyWithTwoWarnings)
{
    // A private host name and a resolver that only reads /etc/hosts, in
    // namespaces of a child process (needs root).
    TempDir dir;
    write_file(dir.file("nsswitch.conf"), "hosts: files\n");
    write_file(dir.file("hosts"), "127.0.0.1 localhost\n");
    Pipe result;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit code 77 tells the parent that the set-up was not permitted, which skips the test
        // instead of failing it.
        if (unshare(CLONE_NEWUTS | CLONE_NEWNS) < 0)
            _exit(77);
        const char name[] = "vesk-unknown-host";
        // The mounts are made private first; otherwise the bind mounts over /etc could spread to
        // the namespace the child came from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount(dir.file("nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND,
                  nullptr) < 0 ||
            mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) < 0 ||
            sethostname(name, sizeof(name) - 1) < 0)
            _exit(77);
        vesk_errs *errs = nullptr;
        char *fqdn = nullptr;
        vesk_grc grc = vesk_rec_get_fqdn(&errs, &fqdn);
        std::string text =
            std::to_string(grc) + "|" + (fqdn ? fqdn : "(null)") + "|" + errs_text(errs);
        if (write(result.wr, text.data(), text.size()) < 0)
            _exit(1);
        _exit(0);
    }
    // The parent's copy of the write end has to go, or read_all would never see the end of the
    // pipe.
    result.close_wr();
    std::string text = read_all(result.rd);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no permission for private namespaces";
    // The text reads as return code 0, an empty name between the bars, then the two warnings.
    EXPECT_EQ(text, "0||Host FQDN resolution failure\nFalling back to empty hostname value\n");
}

}  // namespace
