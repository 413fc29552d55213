// The storage directory's ownership: one process per directory, created private when missing,
// cleared at start of the temporary files that crashes left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/errors.h"

namespace mossgate {

// The file in the storage directory whose exclusive flock marks the owner;
// it holds the owner's pid.  Its name ends neither in ".tfstate" nor in
// ".lock" nor in ".tmp", so no state, lock or temporary file can take it.
inline constexpr std::string_view ownerFileName = ".mossgate.pid";

// The name of a temporary file for final, unique within the process for
// counter: final, ".", the pid, ".", counter and ".tmp".
std::string temporaryName(std::string_view final, uint64_t counter);

// Whether a directory entry's name is one temporaryName gives: a non-empty
// rest, then ".<digits>.<digits>.tmp".  No state or lock file has such a
// name (they end in ".tfstate" and ".lock").
bool isTemporaryName(std::string_view name);

// An owned storage directory; the ownership ends when it is destroyed (or
// with the process).
class StorageDirectory {
public:
    StorageDirectory(StorageDirectory &&other) noexcept;
    StorageDirectory &operator=(StorageDirectory &&) = delete;
    StorageDirectory(const StorageDirectory &) = delete;
    ~StorageDirectory();

    // Takes the directory at path ("" is the working directory): creates it
    // mode 0700 when it does not exist (its parent must), takes the exclusive
    // flock on its owner file (created mode 0600) without waiting, and writes
    // the pid there, then stores the ownership in out.  On failure leaves out
    // untouched and returns an error whose text is for the operator:
    // InvalidError "... is held by another mossgate (pid N)" when another
    // process owns it, or "... is not a directory"; FileError with the
    // failing call, the path and the system's reason otherwise.
    static Error claim(const std::string &path, std::optional<StorageDirectory> &out);

    // Removes the directory's temporary files (isTemporaryName), which only a
    // process that ended while writing can have left, since this one owns the
    // directory and has not written yet.  Returns how many it removed; an
    // entry that cannot be removed is logged at warning level and skipped.
    size_t removeLeftovers() const;

private:
    StorageDirectory(std::string path, int ownerFd) : path_(std::move(path)), ownerFd_(ownerFd) {}

    std::string path_;  // as configured, "" made "."
    int ownerFd_;       // owned; holds the flock
};

}  // namespace mossgate
