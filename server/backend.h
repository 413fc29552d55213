// The state and lock store of mossgate: one plain file per state and per lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace mossgate {

// A file-system call that failed: its operation ("stat", "open", "read",
// "write" or "remove"), the path and the errno value.
struct FileError {
  std::string op;
  std::string path;
  int errnum = 0;
  // "op path: system error text".
  std::string text() const;
};

// A lock document that did not decode, with the decoder's message.
struct DecodeError {
  std::string message;
  std::string text() const { return message; }
};

// A lock held under another ID.
struct ConflictError {
  int StatusCode = 409;
  // "status %d".
  std::string text() const;
};

// The result of a store call: no error (monostate) or one of the three kinds.
using Error = std::variant<std::monostate, FileError, DecodeError, ConflictError>;

inline bool failed(const Error& e) { return !std::holds_alternative<std::monostate>(e); }
std::string errorText(const Error& e);

// An RFC 3339 date-time as written: the local fields and the zone offset.
struct Timestamp {
  bool set = false;  // false for a missing or null member
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanosecond = 0;
  int offsetMinutes = 0;  // east of UTC
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with real
// calendar dates; false when text is not such a time.
bool parseRfc3339(std::string_view text, Timestamp& out);

// The lock document.
struct LockInfo {
  std::string ID;
  std::string Operation;
  std::string Info;
  std::string Who;
  std::string Version;
  Timestamp Created;
  std::string Path;
};

// Decodes body, which must be exactly one JSON value with optional white
// space around it: null (all fields empty) or an object whose members
// (names matched without regard to case; others ignored) are strings or
// null, Created an RFC 3339 time.  Returns a DecodeError otherwise; out is
// then unspecified.
Error decodeLockInfo(std::string_view body, LockInfo& out);

// The store.  Keeps nothing between calls; safe to call from many threads.
struct Backend {
  std::string storageDir;  // used verbatim, never created

  // storageDir joined with id (plus ".tfstate" unless it ends so), cleaned.
  std::string getTfstateFilename(std::string_view id) const;

  // storageDir, id and ".lock" run together, uncleaned.
  std::string getLockFilename(std::string_view id) const;

  // Reads the state into doc.  A missing state gives the FileError of the
  // existence check (op "stat", ENOENT).
  Error get(std::string_view id, std::string& doc) const;

  // Replaces the state with doc atomically and durably: a reader sees the
  // old or the new document, never a mix, also after a crash.
  Error update(std::string_view id, std::string_view doc) const;

  // Removes the state; a missing state is no error.
  Error purge(std::string_view id) const;

  // Takes the lock for the ID in body, or confirms it when already held
  // under that ID; reply is then the body, or the stored document.  Of
  // concurrent lockers with different IDs exactly one succeeds; the others
  // get ConflictError.
  Error lock(std::string_view id, std::string_view body, std::string& reply) const;

  // Releases a lock held under the ID in body; a free lock is no error.
  Error unlock(std::string_view id, std::string_view body) const;
};

}  // namespace mossgate
