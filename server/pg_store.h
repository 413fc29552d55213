// The PostgreSQL store of mossgate: states and locks as rows, shared by any number of instances.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

    // The ids of every state, in byte order, as createState and openState
    // take them (the names their files have).
    Error listStates(std::vector<std::string> &ids);

    PgPool &pool() { return pool_; }

private:
    PgStore(std::string url, size_t connections);

    PgPool pool_;
    std::string target_;
};

}  // namespace mossgate
