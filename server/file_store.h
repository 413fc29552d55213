// The file store of mossgate: one plain file per state and per lock, in one storage directory.
#pragma once

#include <string>
#include <string_view>

#include "server/store.h"

namespace mossgate {

// Every state is "<storage>/<id>.tfstate"; every lock is the storage
// text, the id without that suffix and ".lock" run together.  A new state is written to a
// temporary file beside its final name (a name temporaryName gives, which
// the next start clears away after a crash), flushed, renamed over the
// state, and the directory flushed.  A lock is written whole under a
// temporary name in the storage directory and linked into place, so of
// concurrent lockers exactly one links it.  Files are created mode 0600
// whatever the umask.  Lock and unlock of one lock file take turns inside
// the process; one process owns the directory (StorageDirectory).  A file
// that another request removed between two steps is taken as gone, not as
// a failure.  Keeps nothing else between calls.
class FileStore final : public Store {
public:
    explicit FileStore(std::string storageDir) : storageDir_(std::move(storageDir)) {}

    const std::string &storageDir() const { return storageDir_; }

    // storageDir joined with id (plus ".tfstate" unless it ends so), cleaned.
    std::string getTfstateFilename(std::string_view id) const;

    // storageDir, id (less a final ".tfstate" when something precedes it) and
    // ".lock" run together, uncleaned: one lock file per state file.
    std::string getLockFilename(std::string_view id) const;

    // Only a commit flushes; the other calls are a few file-system calls each.
    bool quickCalls() const override { return true; }

    Error openState(std::string_view id, std::unique_ptr<StateReader> &reader) override;
    Error createState(std::string_view id, std::unique_ptr<StateWriter> &writer) override;
    Error deleteState(std::string_view id) override;
    Error lock(std::string_view id, std::string_view lockId, std::string_view document,
               std::string &held) override;
    Error unlock(std::string_view id, std::optional<std::string_view> lockId) override;

private:
    std::string storageDir_;  // used verbatim; made at start-up, not by the store
};

}  // namespace mossgate
