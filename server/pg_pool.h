// A bounded pool of PostgreSQL connections shared by the threads that serve requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/pg_connection.h"

namespace mossgate {

class PgPool;

// One connection lent by the pool; given back when the lease ends.  A
// connection that broke, or was left inside a transaction, is closed
// instead, so the next lease connects anew.
class PgLease {
public:
    PgLease() = default;
    PgLease(PgPool *pool, std::unique_ptr<PgConnection> conn, bool fresh)
        : pool_(pool), conn_(std::move(conn)), fresh_(fresh)
    {}
    PgLease(PgLease &&) noexcept = default;
    PgLease &operator=(PgLease &&other) noexcept;
    ~PgLease();
    PgConnection *operator->() const { return conn_.get(); }
    PgConnection &operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // Whether the connection was opened for this lease rather than kept from before.
    bool fresh() const { return fresh_; }

private:
    void giveBack();
    PgPool *pool_ = nullptr;
    std::unique_ptr<PgConnection> conn_;
    bool fresh_ = false;
};

// At most `size` connections to url, opened when first needed and kept
// open.  Safe to use from many threads.  When the database goes away the
// broken connections are dropped and the next requests connect again, so
// the pool recovers by itself once the server is back.
class PgPool {
public:
    // Each new connection runs setup (SQL text) and prepares statements.
    PgPool(std::string url, std::vector<PgStatement> statements, size_t size,
           std::string setup = "", std::chrono::milliseconds wait = std::chrono::seconds(10));

    // Lends a connection, connecting when none is idle and the pool is not
    // full, else waiting up to the pool's wait for one to come back.  On
    // failure returns an empty lease and sets error (unavailable when the
    // server cannot be reached or no connection came back in time).
    PgLease acquire(PgError &error);

    // Closes every idle connection: after one failed as unavailable, the
    // others (from before a restart of the server) are broken too.
    void dropIdle();

    const std::string &url() const { return url_; }

private:
    friend class PgLease;
    void release(std::unique_ptr<PgConnection> conn);

    std::string url_;
    std::vector<PgStatement> statements_;
    size_t size_;
    std::string setup_;
    std::chrono::milliseconds wait_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<PgConnection>> idle_;  // guarded by mutex_
    size_t open_ = 0;                                  // lent and idle; guarded by mutex_
};

}  // namespace mossgate
