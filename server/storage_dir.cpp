// The storage directory's ownership: one process per directory, created private when missing,
// cleared at start of the temporary files that crashes left.
#include "server/storage_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "server/logger.h"

namespace mossgate {

namespace {

// Makes one process the owner of a storage directory by holding an exclusive flock on a pid file
// inside it, and sweeps out temporary files recognised by the shape of their names. A claim makes
// or checks the directory, opens the owner file, takes the lock and only then writes the pid; the
// open descriptor is the ownership, moved along with the object and closed with it. The sweep
// relies on that ownership, so it belongs after a claim and before this process writes. The code
// that builds temporary names and the code that recognises them must agree on the form.
std::string systemError(int errnum)
{
    char buffer[256];
    // This is the GNU strerror_r, which may return a fixed string and leave buffer untouched, so
    // the result is what must be used.
    return strerror_r(errnum, buffer, sizeof buffer);
}

bool allDigits(std::string_view s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The pid written in the owner file at fd, or 0 when it holds none.
long ownerPid(int fd)
{
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string_view pid(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!pid.empty() && pid.back() == '\n') {
        pid.remove_suffix(1);
    }
    // At most 18 digits pass, which fit a 64-bit long, so stol cannot throw on a damaged file.
    return allDigits(pid) && pid.size() < 19 ? std::stol(std::string(pid)) : 0;
}

}  // namespace

std::string temporaryName(std::string_view final, uint64_t counter)
{
    return std::string(final) + "." + std::to_string(::getpid()) + "." + std::to_string(counter) +
           ".tmp";
}

bool isTemporaryName(std::string_view name)
{
    constexpr std::string_view suffix = ".tmp";
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
        return false;
    }
    name.remove_suffix(suffix.size());
    // "a.tfstate.812.3.tmp" has lost ".tmp" here; the rounds drop ".3" and ".812" and leave
    // "a.tfstate".
    for (int group = 0; group < 2; ++group) {  // the counter, then the pid
        size_t dot = name.rfind('.');
        if (dot == std::string_view::npos || !allDigits(name.substr(dot + 1))) {
            return false;
        }
        name = name.substr(0, dot);
    }
    return !name.empty();
}

StorageDirectory::StorageDirectory(StorageDirectory &&other) noexcept
    : path_(std::move(other.path_)), ownerFd_(other.ownerFd_)
{
    // Otherwise the destructor of other would close the descriptor and end the ownership just
    // moved.
    other.ownerFd_ = -1;
}

StorageDirectory::~StorageDirectory()
{
    if (ownerFd_ >= 0) {
        ::close(ownerFd_);
    }
}

Error StorageDirectory::claim(const std::string &configured, std::optional<StorageDirectory> &out)
{
    std::string path = configured.empty() ? "." : configured;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return FileError{"stat", path, errno};
        }
        // Created private: states hold credentials.  chmod undoes the umask.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return FileError{"mkdir", path, errno};
        }
        if (::chmod(path.c_str(), 0700) != 0) {
            return FileError{"chmod", path, errno};
        }
        logInfo("created the storage directory " + path);
    } else if (!S_ISDIR(st.st_mode)) {
        return InvalidError{path + " is not a directory"};
    }
    std::string owner = path + (path.back() == '/' ? "" : "/") + std::string(ownerFileName);
    // There is no O_TRUNC because the lock is not held yet: truncating here would wipe the pid of
    // a running owner.
    int fd = ::open(owner.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return FileError{"open", owner, errno};
    }
    // From here dir owns fd, so each failing return below closes it.
    StorageDirectory dir(path, fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return FileError{"flock", owner, errno};
        }
        long pid = ownerPid(fd);
        return InvalidError{path + " is held by another mossgate" +
                            (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string())};
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first matters when the new pid is shorter: "99\n" written over "12345\n" would
    // leave "99\n45\n".
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        return FileError{"write", owner, errno};
    }
    out.emplace(std::move(dir));
    return {};
}

size_t StorageDirectory::removeLeftovers() const
{
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(path_.c_str()), ::closedir);
    if (!dir) {
        logWarning("Can't list the storage directory " + path_ + ": " + systemError(errno));
        return 0;
    }
    size_t removed = 0;
    while (const dirent *entry = ::readdir(dir.get())) {
        if (!isTemporaryName(entry->d_name)) {
            continue;
        }
        if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0) {
            // A file that is already gone is neither counted nor logged.
            ++removed;
        } else if (errno != ENOENT) {
            logWarning("Can't remove the temporary file " + path_ + "/" + entry->d_name + ": " +
                       systemError(errno));
        }
    }
    return removed;
}

}  // namespace mossgate
