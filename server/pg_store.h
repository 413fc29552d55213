// The PostgreSQL store of mossgate: states and locks as rows, shared by any number of instances.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "server/pg_pipeline.h"
#include "server/pg_pool.h"
#include "server/store.h"

namespace mossgate {

// The schema version this program writes; a database of a newer version is refused.
constexpr int pgSchemaVersion = 1;

// States live in mossgate_states (id, document bytea, updated), locks in
// mossgate_locks (id, holder, document bytea, created); ids are bytea, so
// any bytes but NUL name a state, as with the file store.  A state's row is
// keyed by the name its file would have ("prod" and "prod.tfstate" are one
// state), a lock's by the id without that suffix (so they take one lock).
//
// A state of up to inlineBytes travels in one statement each way.  A larger
// one is streamed: written by COPY inside a transaction that replaces the
// row (never visible before COMMIT), read in slices inside a
// repeatable-read transaction (the version current at open, whatever
// commits meanwhile).  A lock is taken by one INSERT ... ON CONFLICT DO
// NOTHING, released by one compare-and-delete.  Commits are synchronous:
// an answered POST is on the database's disk.
//
// GET, LOCK and UNLOCK may also be served on the event loops: each loop
// thread keeps one connection of its own in pipeline mode, so its requests
// cost no hop to the disk pool and reach the database in batches.  That
// connection is opened in the background the first time a thread asks and
// again after it broke; meanwhile, and for whatever needs more than one
// statement, the calls go the usual way through the pool.
//
// When the database cannot be reached every call fails with
// UnavailableError and changes nothing; broken connections are dropped and
// the next call connects again.
class PgStore final : public Store {
public:
    // Connects once, creates the schema if it is missing and checks its
    // version.  On failure returns nullptr and sets error: UnavailableError
    // naming the host when the database cannot be reached, InvalidError for
    // a URL that does not parse or a schema this program does not know.
    static std::unique_ptr<PgStore> open(const std::string &url, Error &error,
                                         size_t connections = 24);

    ~PgStore() override;

    // The largest state that travels in one statement; larger ones stream.
    static constexpr size_t inlineBytes = 1u << 20;

    // Where the database is, for messages ("host:port", a socket path).
    const std::string &target() const { return target_; }

    Error openState(std::string_view id, std::unique_ptr<StateReader> &reader) override;
    Error createState(std::string_view id, std::unique_ptr<StateWriter> &writer) override;
    Error deleteState(std::string_view id) override;
    Error lock(std::string_view id, std::string_view lockId, std::string_view document,
               std::string &held) override;
    Error unlock(std::string_view id, std::optional<std::string_view> lockId) override;

    bool loopCalls() const override { return true; }
    bool openStateOnLoop(const boost::asio::any_io_executor &loop, std::string_view id,
                         LoopDone &done) override;
    bool lockOnLoop(const boost::asio::any_io_executor &loop, std::string_view id,
                    std::string_view lockId, std::string_view document, LoopDone &done) override;
    bool unlockOnLoop(const boost::asio::any_io_executor &loop, std::string_view id,
                      std::optional<std::string_view> lockId, LoopDone &done) override;

    // The ids of every state, in byte order, as createState and openState
    // take them (the names their files have).
    Error listStates(std::vector<std::string> &ids);

    PgPool &pool() { return pool_; }

private:
    struct LoopLink;

    PgStore(std::string url, size_t connections);

    // The pipeline of the calling loop thread when it is up, else nullptr
    // (and one is being connected, unless an attempt failed just now).
    PgPipeline *pipeline(const boost::asio::any_io_executor &loop);

    PgPool pool_;
    std::string target_;
    const uint64_t serial_;  // tells this store's links from another's in a thread's cache
    std::mutex linksMutex_;
    std::map<std::thread::id, std::unique_ptr<LoopLink>> links_;  // guarded by linksMutex_
    boost::asio::thread_pool connector_{1};  // opens the loops' connections; joined first
};

}  // namespace mossgate
