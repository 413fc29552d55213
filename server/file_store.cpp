// The file store: states and locks as plain files, written through temporary files.
#include "server/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "server/lock_document.h"
#include "server/logger.h"
#include "server/storage_dir.h"

namespace mossgate {

namespace {

// Owns one descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    void reset(int fd)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Closes now and reports the failure, which a write may only show here.
    int close()
    {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// The system refuses paths with a NUL; so do we, before a call could see a shorter one.
bool badPath(const std::string &path)
{
    return path.find('\0') != std::string::npos;
}

// 0 when path exists, else the errno of the check.
int statPath(const std::string &path)
{
    if (badPath(path)) {
        return EINVAL;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

bool missing(const std::string &path)
{
    return statPath(path) == ENOENT;
}

Error readWhole(const std::string &path, std::string &out)
{
    if (badPath(path)) {
        return FileError{"open", path, EINVAL};
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return FileError{"open", path, errno};
    }
    struct stat st;
    size_t size =
        ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    std::string data;
    data.resize(size + 1);  // one spare byte sees the end without a second read
    size_t used = 0;
    while (true) {
        if (used == data.size()) {
            data.resize(data.size() * 2);
        }
        ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return FileError{"read", path, errno};
        }
        if (n == 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    data.resize(used);
    out = std::move(data);
    return {};
}

int writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

std::string directoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::atomic<uint64_t> tempCounter{0};

// Whether the umask clears a bit of 0600, so that a file created 0600 comes
// out short of it and needs a chmod.  Read once: mossgate never changes its
// umask.  Unknown (no /proc) counts as clearing, so the chmod is kept.
bool umaskClearsOwnerBits()
{
    static const bool clears = [] {
        Fd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
        if (status.get() < 0) {
            return true;
        }
        std::string text(4096, '\0');
        ssize_t n = ::read(status.get(), text.data(), text.size());
        if (n <= 0) {
            return true;
        }
        text.resize(static_cast<size_t>(n));
        size_t at = text.find("\nUmask:");
        if (at == std::string::npos) {
            return true;
        }
        unsigned long mask = std::strtoul(text.c_str() + at + 7, nullptr, 8);
        return (mask & 0600) != 0;
    }();
    return clears;
}

// A new temporary file for path (its name ends in ".tmp", so it is never
// taken for a state or a lock), removed again unless it was placed.  It is
// private (0600, whatever the umask): states and locks hold credentials.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile()
    {
        if (fd_.get() >= 0 || !name_.empty()) {
            discard();
        }
    }

    // Creates the file in the directory dir, or beside path when dir is empty.
    Error create(const std::string &path, const std::string &dir = "")
    {
        if (badPath(path)) {
            return FileError{"open", path, EINVAL};
        }
        path_ = path;
        std::string stem =
            dir.empty() ? path : dir + (dir.back() == '/' ? "" : "/") + baseName(path);
        while (true) {
            std::string name = temporaryName(stem, ++tempCounter);
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                fd_.reset(fd);
                name_ = std::move(name);
                if (umaskClearsOwnerBits() && ::fchmod(fd, 0600) != 0) {
                    int err = errno;
                    discard();
                    return FileError{"open", path, err};
                }
                return {};
            }
            if (errno != EEXIST) {
                return FileError{"open", path, errno};
            }
        }
    }

    Error write(std::string_view data)
    {
        if (int err = writeAll(fd_.get(), data); err != 0) {
            return FileError{"write", path_, err};
        }
        return {};
    }

    // Flushes (when durable) and closes the file, which a write may only
    // report here; on failure the file is removed.
    Error finish(bool durable)
    {
        int err = 0;
        if (durable && ::fdatasync(fd_.get()) != 0) {
            err = errno;
        }
        if (fd_.close() != 0 && err == 0) {
            err = errno;
        }
        if (err != 0) {
            discard();
            return FileError{"write", path_, err};
        }
        return {};
    }

    // Puts the finished file at path: renamed over it (replace), or linked
    // to it, failing with EEXIST when path exists (create).  The temporary
    // name is gone afterwards either way.
    Error place(bool replace)
    {
        int rc =
            replace ? ::rename(name_.c_str(), path_.c_str()) : ::link(name_.c_str(), path_.c_str());
        int err = rc == 0 ? 0 : errno;
        if (replace && err == 0) {
            name_.clear();
        } else {
            discard();
        }
        if (err != 0) {
            return FileError{"write", path_, err};
        }
        return {};
    }

private:
    void discard()
    {
        if (fd_.get() >= 0) {
            fd_.close();
        }
        if (!name_.empty()) {
            ::unlink(name_.c_str());
            name_.clear();
        }
    }

    Fd fd_{-1};
    std::string path_;  // the final name
    std::string name_;  // the temporary name; empty once placed or removed
};

// Flushes the directory that holds path, so that a rename in it survives a crash.
Error flushDirectoryOf(const std::string &path)
{
    Fd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0 && ::fsync(dir.get()) != 0) {
        return FileError{"write", path, errno};
    }
    return {};
}

// Creates path with data, whole or not at all; EEXIST when path exists.
// The temporary file is made in dir, where the next start clears what a
// crash left, unless path is on another file system (dir a mount point):
// then beside path.
Error createFile(const std::string &path, std::string_view data, const std::string &dir)
{
    Error e;
    for (const std::string &where : {dir, std::string()}) {
        TempFile temp;
        e = temp.create(path, where);
        if (!failed(e))
            e = temp.write(data);
        if (!failed(e))
            e = temp.finish(false);
        if (!failed(e))
            e = temp.place(false);
        const auto *file = std::get_if<FileError>(&e);
        if (file == nullptr || file->errnum != EXDEV) {
            break;
        }
    }
    return e;
}

// Removes path; one that is gone already (removed meanwhile by another
// request) is no error.
Error removeFile(const std::string &path)
{
    if (badPath(path)) {
        return FileError{"remove", path, EINVAL};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return FileError{"remove", path, errno};
    }
    return {};
}

// Lexical clean: repeated separators collapsed, "." dropped, "x/.." removed.
std::string cleanPath(std::string_view path)
{
    if (path.empty()) {
        return ".";
    }
    bool rooted = path[0] == '/';
    std::string out;
    size_t dotdot = 0;  // out is never shortened below this
    if (rooted) {
        out = "/";
        dotdot = 1;
    }
    size_t r = rooted ? 1 : 0;
    size_t n = path.size();
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') {
                    --w;
                }
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) {
                    out += '/';
                }
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
                out += '/';
            }
            for (; r < n && path[r] != '/'; ++r) {
                out += path[r];
            }
        }
    }
    return out.empty() ? "." : out;
}

// Lock and unlock of one lock file take turns, so that unlock's compare and
// remove cannot interleave with a lock of the same id.
std::mutex &lockStripe(const std::string &lockPath)
{
    static std::array<std::mutex, 64> stripes;
    return stripes[std::hash<std::string>{}(lockPath) % stripes.size()];
}

const char *conflictFormat = "state is locked with diffrend id ";

void logConflict(const std::string &held, const std::string &requested)
{
    logInfo(conflictFormat + held + ", but follow id requestd lock " + requested);
}

// Whether e says that the file was not there (removed between two steps).
bool vanished(const Error &e)
{
    const auto *file = std::get_if<FileError>(&e);
    return file != nullptr && file->errnum == ENOENT;
}

// Reads and decodes the held lock at path, logging a failure other than a
// lock file that is gone (vanished).
Error readHeldLock(const std::string &path, std::string &stored, LockInfo &held)
{
    if (Error e = readWhole(path, stored); failed(e)) {
        if (!vanished(e)) {
            logError("Can't read file " + path + ". With follow error " + errorText(e));
        }
        return e;
    }
    if (Error e = decodeLockInfo(stored, held); failed(e)) {
        logWarning("Lock file " + path + " is unreadable (" + errorText(e) +
                   "); an UNLOCK without a body removes it");
        return LockUnreadableError{path, errorText(e)};
    }
    return {};
}

// A state file opened for reading: the version that was current at open,
// since a new version replaces the name, never the file.
class FileStateReader final : public StateReader {
public:
    FileStateReader(int fd, uint64_t size, std::string path)
        : fd_(fd), size_(size), path_(std::move(path))
    {}

    uint64_t size() const override { return size_; }

    Error read(std::span<char> buffer, size_t &got) override
    {
        got = 0;
        uint64_t left = size_ - given_;
        if (left == 0) {
            return {};
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        while (true) {
            ssize_t n = ::read(fd_.get(), buffer.data(), want);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return FileError{"read", path_, errno};
            }
            if (n == 0) {
                // Shorter than it was at open: cut by hand, never by this store.
                return FileError{"read", path_, EIO};
            }
            got = static_cast<size_t>(n);
            given_ += got;
            return {};
        }
    }

private:
    Fd fd_;
    uint64_t size_;
    uint64_t given_ = 0;
    std::string path_;
};

void logWriteFailure(const std::string &path, const Error &e)
{
    logWarning("Can't write file " + path + ". Got follow error " + errorText(e));
}

// A new version of a state: a temporary file until commit renames it into place.
class FileStateWriter final : public StateWriter {
public:
    explicit FileStateWriter(std::string path) : path_(std::move(path)) {}

    Error open() { return temp_.create(path_); }

    Error append(std::string_view piece) override
    {
        if (spent_) {
            return FileError{"write", path_, EBADF};
        }
        Error e = temp_.write(piece);
        if (failed(e)) {
            spent_ = true;
            logWriteFailure(path_, e);
        }
        return e;
    }

    Error commit() override
    {
        if (spent_) {
            return FileError{"write", path_, EBADF};
        }
        spent_ = true;
        Error e = temp_.finish(true);
        if (!failed(e))
            e = temp_.place(true);
        if (!failed(e))
            e = flushDirectoryOf(path_);
        if (failed(e)) {
            logWriteFailure(path_, e);
        }
        return e;
    }

private:
    std::string path_;
    TempFile temp_;
    bool spent_ = false;  // failed or committed: nothing more is taken
};

}  // namespace

// ---------------------------------------------------------------- the store

namespace {

constexpr std::string_view stateSuffix = ".tfstate";

bool endsWithStateSuffix(std::string_view id)
{
    return id.size() >= stateSuffix.size() &&
           id.substr(id.size() - stateSuffix.size()) == stateSuffix;
}

}  // namespace

std::string FileStore::getTfstateFilename(std::string_view id) const
{
    std::string name(id);
    if (!endsWithStateSuffix(id)) {
        name += stateSuffix;
    }
    if (storageDir_.empty()) {
        return cleanPath(name);
    }
    return cleanPath(storageDir_ + "/" + name);
}

std::string FileStore::getLockFilename(std::string_view id) const
{
    // One state, one lock: x.tfstate takes the lock of x, whose state file it
    // names.  .tfstate alone names the file of that name, and keeps its id.
    if (id.size() > stateSuffix.size() && endsWithStateSuffix(id)) {
        id.remove_suffix(stateSuffix.size());
    }
    return storageDir_ + std::string(id) + ".lock";
}

Error FileStore::openState(std::string_view id, std::unique_ptr<StateReader> &reader)
{
    std::string path = getTfstateFilename(id);
    Error e;
    int fd = -1;
    struct stat st;
    if (badPath(path)) {
        e = FileError{"open", path, EINVAL};
    } else if ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        if (errno == ENOENT) {
            logInfo("File " + path + " not found");
            return NotFoundError{path};
        }
        e = FileError{"open", path, errno};
    } else if (::fstat(fd, &st) != 0) {
        e = FileError{"read", path, errno};
    } else if (S_ISDIR(st.st_mode)) {
        e = FileError{"read", path, EISDIR};
    }
    if (failed(e)) {
        if (fd >= 0) {
            ::close(fd);
        }
        logWarning("Can't read file " + path + ". With follow error " + errorText(e));
        return e;
    }
    reader = std::make_unique<FileStateReader>(fd, static_cast<uint64_t>(st.st_size), path);
    return {};
}

Error FileStore::createState(std::string_view id, std::unique_ptr<StateWriter> &writer)
{
    std::string path = getTfstateFilename(id);
    auto file = std::make_unique<FileStateWriter>(path);
    if (Error e = file->open(); failed(e)) {
        logWriteFailure(path, e);
        return e;
    }
    writer = std::move(file);
    return {};
}

Error FileStore::deleteState(std::string_view id)
{
    std::string path = getTfstateFilename(id);
    if (missing(path)) {
        logInfo("File " + path + " not found");
        return {};
    }
    if (Error e = removeFile(path); failed(e)) {
        logWarning("Can't delete file " + path + ". Got follow error " + errorText(e));
        return e;
    }
    return {};
}

Error FileStore::lock(std::string_view id, std::string_view lockId, std::string_view document,
                      std::string &held)
{
    std::string path = getLockFilename(id);
    if (badPath(path)) {
        return FileError{"open", path, EINVAL};
    }
    std::lock_guard turn(lockStripe(path));
    std::string stored;
    LockInfo holder;
    // A lock file removed by hand between the check and the read is a free
    // lock: try again to take it, a few times.
    for (int attempt = 0;; ++attempt) {
        if (missing(path)) {
            Error e = createFile(path, document, storageDir_.empty() ? "." : storageDir_);
            auto *file = std::get_if<FileError>(&e);
            if (!failed(e)) {
                held.assign(document);
                return {};
            }
            if (file == nullptr || file->errnum != EEXIST) {
                logError("Can't write lock file " + path + ". Got follow error " + errorText(e));
                return e;
            }
            // Taken between the check and the link: compare with its lock.
        }
        Error e = readHeldLock(path, stored, holder);
        if (!failed(e)) {
            break;
        }
        if (!vanished(e) || attempt == 3) {
            return e;
        }
    }
    if (holder.ID != lockId) {
        logConflict(holder.ID, std::string(lockId));
        return ConflictError{409, std::move(stored)};
    }
    held = std::move(stored);
    return {};
}

Error FileStore::unlock(std::string_view id, std::optional<std::string_view> lockId)
{
    std::string path = getLockFilename(id);
    if (badPath(path)) {
        return FileError{"remove", path, EINVAL};
    }
    std::lock_guard turn(lockStripe(path));
    if (missing(path)) {
        logInfo("lock file " + path + " is deleted so notting to do.");
        return {};
    }
    if (lockId) {
        std::string stored;
        LockInfo holder;
        if (Error e = readHeldLock(path, stored, holder); vanished(e)) {
            logInfo("lock file " + path + " is deleted so notting to do.");
            return {};
        } else if (failed(e)) {
            return e;
        }
        if (holder.ID != *lockId) {
            logConflict(holder.ID, std::string(*lockId));
            return ConflictError{409, std::move(stored)};
        }
    }
    if (Error e = removeFile(path); failed(e)) {
        logWarning("Can't delete file " + path + ". Got follow error " + errorText(e));
        return e;
    }
    if (!lockId) {
        logInfo("Lock file " + path + " removed by a force-unlock");
    }
    return {};
}

}  // namespace mossgate
