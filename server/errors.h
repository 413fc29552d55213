// The error values of mossgate: what a store call, a setting or the listener can fail with.
#pragma once

#include <string>
#include <variant>

namespace mossgate {

// A system call that failed: its operation ("stat", "open", "read",
// "write", "remove", "bind", ...), the path it was given (may be empty) and
// the errno value.  An environment failure: 500 when a request meets it.
struct FileError {
    std::string op;
    std::string path;
    int errnum = 0;
    // "op path: system error text" ("op: system error text" without a path).
    std::string text() const;
};

// A document that did not decode (a lock document in a request), with the
// decoder's message.
struct DecodeError {
    std::string message;
    std::string text() const { return message; }
};

// A lock held under another ID.  held is the stored lock document, byte for
// byte, so that the refused client can be told who holds it.
struct ConflictError {
    int StatusCode = 409;
    std::string held;
    // "status %d".
    std::string text() const;
};

// No state under the id.
struct NotFoundError {
    std::string what;  // the state's name in the store (a path, say), for messages
    std::string text() const { return what + " not found"; }
};

// A lock is held, but its stored document does not decode (empty after a
// crash, written by hand): nobody can tell whose it is.
struct LockUnreadableError {
    std::string what;     // the lock's name in the store
    std::string message;  // the decoder's message
    std::string text() const { return what + ": " + message; }
};

// The store cannot be reached now (a database that is down); the request
// may be retried later: 503.
struct UnavailableError {
    std::string message;
    std::string text() const { return message; }
};

// A setting or argument that cannot be used, with a message naming it.
struct InvalidError {
    std::string message;
    std::string text() const { return message; }
};

// The result of a call that can fail: no error (monostate) or one of the kinds above.
using Error = std::variant<std::monostate, FileError, DecodeError, ConflictError, NotFoundError,
                           LockUnreadableError, UnavailableError, InvalidError>;

inline bool failed(const Error &e)
{
    return !std::holds_alternative<std::monostate>(e);
}

// The text of the error; "" for no error.
std::string errorText(const Error &e);

}  // namespace mossgate
