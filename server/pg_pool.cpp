// A bounded pool of PostgreSQL connections shared by the threads that serve requests.
#include "server/pg_pool.h"

namespace mossgate {

PgLease &PgLease::operator=(PgLease &&other) noexcept
{
    // Without this test, self-assignment would hand the lease's own connection back to the pool
    // and leave the lease empty.
    if (this != &other) {
        giveBack();
        pool_ = other.pool_;
        conn_ = std::move(other.conn_);
        fresh_ = other.fresh_;
    }
    return *this;
}

PgLease::~PgLease()
{
    giveBack();
}

void PgLease::giveBack()
{
    // A moved-from lease keeps pool_ but has a null conn_, so only the last owner returns the
    // connection.
    if (conn_ != nullptr && pool_ != nullptr) {
        pool_->release(std::move(conn_));
    }
}

PgPool::PgPool(std::string url, std::vector<PgStatement> statements, size_t size, std::string setup,
               std::chrono::milliseconds wait)
    : url_(std::move(url)), statements_(std::move(statements)), size_(size),
      setup_(std::move(setup)), wait_(wait)
{}

PgLease PgPool::acquire(PgError &error)
{
    {
        std::unique_lock lock(mutex_);
        // With size_ 4, three lent and none idle, open_ is 3 and the wait ends at once; with four
        // lent it lasts until a release, a failed connect or the timeout.
        bool ready =
            returned_.wait_for(lock, wait_, [&] { return !idle_.empty() || open_ < size_; });
        if (!ready) {
            error = {PgFailure::unavailable, "no database connection came free in time"};
            return {};
        }
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return {this, std::move(conn), false};
        }
        // Counted before the lock is dropped, so threads connecting at the same time cannot
        // together pass size_.
        ++open_;  // this slot is ours while we connect
    }
    auto conn = PgConnection::open(url_, setup_, statements_, error);
    if (conn == nullptr) {
        std::lock_guard lock(mutex_);
        // A failed connect gives its slot back and wakes a waiter, which may now try itself.
        --open_;
        returned_.notify_one();
        return {};
    }
    return {this, std::move(conn), true};
}

void PgPool::dropIdle()
{
    std::vector<std::unique_ptr<PgConnection>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(idle_);
        // Lent connections stay counted: five open with two idle leaves three.
        open_ -= dropped.size();
        returned_.notify_all();
    }
    // closed here, outside the lock
}

void PgPool::release(std::unique_ptr<PgConnection> conn)
{
    bool keep = conn->healthy();
    if (!keep) {
        conn.reset();  // closed outside the lock
    }
    std::lock_guard lock(mutex_);
    if (keep) {
        idle_.push_back(std::move(conn));
    } else {
        --open_;
    }
    returned_.notify_one();
}

}  // namespace mossgate
