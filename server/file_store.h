// The file store of mossgate: one plain file per state and per lock, in one storage directory.
#pragma once

#include <string>
#include <string_view>

#include "server/store.h"

namespace mossgate {

// Every state is "<storage>/<id>.tfstate"; every lock is the storage
// text, the id and ".lock" run together.  A new state is written to a
// temporary file beside its final name (ending in ".tmp"), flushed, renamed
// over the state, and the directory flushed.  A lock is written whole under
// a temporary name and linked into place, so of concurrent lockers exactly
// one links it.  Lock and unlock of one lock file take turns inside the
// process.  Keeps nothing else between calls.
class FileStore final : public Store {
 public:
  explicit FileStore(std::string storageDir) : storageDir_(std::move(storageDir)) {}

  const std::string& storageDir() const { return storageDir_; }

  // storageDir joined with id (plus ".tfstate" unless it ends so), cleaned.
  std::string getTfstateFilename(std::string_view id) const;

  // storageDir, id and ".lock" run together, uncleaned.
  std::string getLockFilename(std::string_view id) const;

  Error openState(std::string_view id, std::unique_ptr<StateReader>& reader) override;
  Error createState(std::string_view id, std::unique_ptr<StateWriter>& writer) override;
  Error deleteState(std::string_view id) override;
  Error lock(std::string_view id, std::string_view lockId, std::string_view document,
             std::string& held) override;
  Error unlock(std::string_view id, std::optional<std::string_view> lockId) override;

 private:
  std::string storageDir_;  // used verbatim, never created
};

}  // namespace mossgate
