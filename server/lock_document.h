// The lock document of the state protocol and its strict decoder.
#pragma once

#include <string>
#include <string_view>

#include "server/errors.h"
#include "server/rfc3339.h"

namespace mossgate {

// The largest lock document a request may carry, and a store keeps.
constexpr size_t maxLockDocumentBytes = 1u << 20;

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
// (names matched without regard to case, an exact match first; others
// ignored) are strings or null, Created an RFC 3339 time.  Returns a
// DecodeError otherwise; out is then unspecified.
Error decodeLockInfo(std::string_view body, LockInfo &out);

}  // namespace mossgate
