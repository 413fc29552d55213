// The store interface of mossgate: where states and locks are kept, whatever keeps them.
//
// The handler reaches states and locks only through a Store.  States travel
// in pieces (a StateWriter takes a new document as it arrives, a
// StateReader gives one out), so the memory a request holds is a few
// buffers whatever the size of its state.
//
// Threads: every call of a Store, a StateReader or a StateWriter may block
// (a disk flush, a database round trip), so callers make them on the disk
// pool, never on an event-loop thread; only a store whose quickCalls() is
// true lets them make its calls other than StateWriter::commit in place.  A Store is used from many threads
// at once; one reader or writer is used by one thread at a time, though
// not always the same one.  No call throws.
//
// Errors: each call returns an Error (server/errors.h); the kinds a call
// may return are listed with it.  Any call may also fail with FileError (an
// environment failure: disk, permissions; the request gets 500) or
// UnavailableError (the store is down for now: 503, to be retried).  A
// store logs what it meets in its own words; the caller only maps the
// error to a status.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/errors.h"

namespace mossgate {

// A new version of one state, taken in pieces.  Nothing of it is visible
// until commit succeeds; a writer destroyed without a successful commit
// changes nothing and leaves nothing behind (no temporary file, no row).
class StateWriter {
public:
    virtual ~StateWriter() = default;

    // Adds the next piece of the document (any size, empty too).  The writer
    // keeps no more than a bounded buffer of its own, never the document.
    // After a failure the writer is spent: later appends and commit fail.
    virtual Error append(std::string_view piece) = 0;

    // Replaces the state with the pieces appended so far: atomically (a
    // reader sees the old or the new document, never a mix) and durably
    // (after a crash too) once it returns no error.  Called at most once.
    virtual Error commit() = 0;
};

// One version of one state, given out in pieces.  It keeps giving the
// version that was current when it was opened, whatever commits or
// deletes happen meanwhile.
class StateReader {
public:
    virtual ~StateReader() = default;

    // The document's length in bytes, known when the reader was opened.
    virtual uint64_t size() const = 0;

    // Copies the next bytes of the document into buffer (not empty) and sets
    // got to their count: 0 only after all size() bytes were given.
    virtual Error read(std::span<char> buffer, size_t &got) = 0;

    // Whether the whole document is held in memory, so that read never
    // blocks and may be called on an event-loop thread.
    virtual bool inMemory() const { return false; }
};

// The end of a store call made on an event loop (Store::openStateOnLoop and
// the like).  again: the store could not make the call there after all (its
// connection to the database broke, a state too large for one piece, a case
// that needs several steps); the caller then makes the usual call on the
// disk pool, which finds whatever this one may have changed.
struct LoopAnswer {
    bool again = false;
    Error error;                          // what the usual call would return
    std::unique_ptr<StateReader> reader;  // openState: the state, held in memory
    std::string held;                     // lock: the held document
};
using LoopDone = std::function<void(LoopAnswer)>;

// States and locks by id.  An id is any text the router lets through (any
// bytes but "/", NUL included: a store refuses what it cannot name with
// FileError or InvalidError, creating nothing).
class Store {
public:
    virtual ~Store() = default;

    // Whether every call but StateWriter::commit returns without waiting for
    // a device flush or a network (local files read from and written to the
    // page cache): the caller may then make those calls on an event-loop
    // thread and spare the hop to the disk pool.  False unless a store says so.
    virtual bool quickCalls() const { return false; }

    // Whether the store overrides the calls below.
    virtual bool loopCalls() const { return false; }

    // Start openState, lock or unlock on the calling event-loop thread (loop
    // is its executor) without blocking it, and answer through done later on
    // that thread, never inside the call; a reader given out holds the whole
    // state, so reading it never blocks either.  False when the store cannot
    // start the call there now (done is then dropped): the caller makes the
    // usual call.  Stores that wait for a network but can do so on the loop
    // override these; the others keep them false.
    virtual bool openStateOnLoop(const boost::asio::any_io_executor & /*loop*/,
                                 std::string_view /*id*/, LoopDone & /*done*/)
    {
        return false;
    }
    virtual bool lockOnLoop(const boost::asio::any_io_executor & /*loop*/, std::string_view /*id*/,
                            std::string_view /*lockId*/, std::string_view /*document*/,
                            LoopDone & /*done*/)
    {
        return false;
    }
    virtual bool unlockOnLoop(const boost::asio::any_io_executor & /*loop*/,
                              std::string_view /*id*/,
                              std::optional<std::string_view> /*lockId*/, LoopDone & /*done*/)
    {
        return false;
    }

    // Opens the current state of id.  NotFoundError when there is none.
    virtual Error openState(std::string_view id, std::unique_ptr<StateReader> &reader) = 0;

    // Starts a new version of the state of id (the state itself changes only
    // when the writer commits).
    virtual Error createState(std::string_view id, std::unique_ptr<StateWriter> &writer) = 0;

    // Removes the state of id; no state is no error.
    virtual Error deleteState(std::string_view id) = 0;

    // Takes the lock of id for lockId (the ids x and x.tfstate name one
    // state, so they take one lock; x.tfstate.tfstate names another), keeping document (the request's lock
    // document, already decoded by the caller: lockId is its ID) as the held
    // document, or confirms it when lockId holds it already.  held is then
    // the held document: document when newly taken, the stored bytes when
    // confirmed.  Of concurrent lockers with different IDs exactly one
    // succeeds.  ConflictError (with the held bytes) when another ID holds
    // it; LockUnreadableError when the held document does not decode.
    virtual Error lock(std::string_view id, std::string_view lockId, std::string_view document,
                       std::string &held) = 0;

    // Releases the lock of id (one for x and x.tfstate, as for lock) held under lockId; with no lockId (a
    // force-unlock), whatever holds it, an unreadable lock too.  A free lock
    // is no error.  ConflictError (with the held bytes) when another ID holds
    // it; LockUnreadableError when lockId is given and the held document does
    // not decode.  Never removes a lock that a concurrent lock call has just
    // taken under another ID.
    virtual Error unlock(std::string_view id, std::optional<std::string_view> lockId) = 0;
};

}  // namespace mossgate
