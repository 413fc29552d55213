// The PostgreSQL store of mossgate: states and locks as rows, shared by any number of instances.
#include "server/pg_store.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/lock_document.h"
#include "server/logger.h"

namespace mossgate {

namespace {

// Run on the first connection, inside one transaction that waits for any
// other instance doing the same (the advisory lock), so that instances
// started together create the tables once.
constexpr const char *schemaLock = "SELECT pg_advisory_xact_lock(7306086941413527345)";
constexpr const char *schemaTables = R"sql(
CREATE TABLE IF NOT EXISTS mossgate_schema (version integer NOT NULL);
CREATE TABLE IF NOT EXISTS mossgate_states (
  id bytea PRIMARY KEY,
  document bytea NOT NULL,
  updated timestamptz NOT NULL DEFAULT now());
ALTER TABLE mossgate_states ALTER COLUMN document SET STORAGE EXTERNAL;
CREATE TABLE IF NOT EXISTS mossgate_locks (
  id bytea PRIMARY KEY,
  holder bytea NOT NULL,
  document bytea NOT NULL,
  created timestamptz NOT NULL DEFAULT now());
INSERT INTO mossgate_schema (version) SELECT 1 WHERE NOT EXISTS (SELECT FROM mossgate_schema);
)sql";

// Every connection of the pool: durable commits whatever the server's
// default, and a private table that collects the pieces of a large state
// until its transaction ends.
constexpr const char *connectionSetup = R"sql(
SET synchronous_commit TO on;
CREATE TEMP TABLE mossgate_pieces (seq int4 NOT NULL, piece bytea NOT NULL) ON COMMIT DELETE ROWS;
)sql";

const std::vector<PgStatement> statements = {
    {"state_get",
     "SELECT length(document)::int8, CASE WHEN length(document) <= $2::int8 THEN document END "
     "FROM mossgate_states WHERE id = $1::bytea"},
    {"state_slice", "SELECT substring(document FROM $2::int4 FOR $3::int4) FROM mossgate_states "
                    "WHERE id = $1::bytea"},
    {"state_put",
     "INSERT INTO mossgate_states (id, document, updated) VALUES ($1::bytea, $2::bytea, now()) "
     "ON CONFLICT (id) DO UPDATE SET document = EXCLUDED.document, updated = EXCLUDED.updated"},
    {"state_piece", "INSERT INTO mossgate_pieces (seq, piece) VALUES ($1::int4, $2::bytea)"},
    {"state_put_pieces",
     "INSERT INTO mossgate_states (id, document, updated) "
     "SELECT $1::bytea, coalesce(string_agg(piece, ''::bytea ORDER BY seq), ''::bytea), now() "
     "FROM mossgate_pieces "
     "ON CONFLICT (id) DO UPDATE SET document = EXCLUDED.document, updated = EXCLUDED.updated"},
    {"state_delete", "DELETE FROM mossgate_states WHERE id = $1::bytea RETURNING true"},
    {"state_list", "SELECT id FROM mossgate_states ORDER BY id"},
    // Locks commit without waiting for the disk: set_config(..., true) holds
    // for the statement's own transaction only.  Taking and releasing answer
    // in one row whether they did it and, when not, the held document as the
    // statement found it (every part of one statement sees the same
    // snapshot, which the change itself is not in): one round trip each.
    {"lock_take",
     "WITH lazy AS (SELECT set_config('synchronous_commit', 'off', true)), "
     "taken AS (INSERT INTO mossgate_locks (id, holder, document, created) "
     "SELECT $1::bytea, $2::bytea, $3::bytea, now() FROM lazy "
     "ON CONFLICT (id) DO NOTHING RETURNING true) "
     "SELECT EXISTS (SELECT FROM taken), (SELECT document FROM mossgate_locks WHERE id = $1::bytea)"},
    {"unlock_holder",
     "WITH lazy AS (SELECT set_config('synchronous_commit', 'off', true)), "
     "gone AS (DELETE FROM mossgate_locks USING lazy "
     "WHERE id = $1::bytea AND holder = $2::bytea RETURNING true) "
     "SELECT EXISTS (SELECT FROM gone), (SELECT document FROM mossgate_locks WHERE id = $1::bytea)"},
    {"unlock_exact", "DELETE FROM mossgate_locks USING (SELECT set_config('synchronous_commit', "
                     "'off', true)) AS lazy "
                     "WHERE id = $1::bytea AND document = $2::bytea RETURNING true"},
    {"unlock_any", "DELETE FROM mossgate_locks USING (SELECT set_config('synchronous_commit', "
                   "'off', true)) AS lazy "
                   "WHERE id = $1::bytea RETURNING true"},
};

// What the loops' connections run: single statements that need no set-up.
std::vector<PgStatement> loopStatements()
{
    std::vector<PgStatement> some;
    for (const auto &s : statements) {
        for (std::string_view name : {"state_get", "lock_take", "unlock_holder", "unlock_any"}) {
            if (name == s.name) {
                some.push_back(s);
            }
        }
    }
    return some;
}

constexpr std::string_view suffix = ".tfstate";

bool endsWithSuffix(std::string_view id)
{
    return id.size() >= suffix.size() && id.substr(id.size() - suffix.size()) == suffix;
}

// The row of a state: the name its file would have.
std::string stateKey(std::string_view id)
{
    std::string key(id);
    if (!endsWithSuffix(id)) {
        key += suffix;
    }
    return key;
}

// The row of a lock: the id without the state suffix.
std::string lockKey(std::string_view id)
{
    return std::string(endsWithSuffix(id) ? id.substr(0, id.size() - suffix.size()) : id);
}

std::string int4(int32_t value)
{
    uint32_t u = static_cast<uint32_t>(value);
    return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
            static_cast<char>(u)};
}

// The error a caller sees for a database failure: 503 for unavailable,
// else an I/O failure of the named row (500).
Error toError(const PgError &e, std::string_view op, const std::string &name)
{
    if (e.kind == PgFailure::unavailable) {
        return UnavailableError{e.message};
    }
    return FileError{std::string(op), name, EIO};
}

// The text a log line gives for a database failure: the server's own words.
std::string logText(const PgError &e)
{
    return e.message;
}

// Runs fn(connection) -> PgError with a lent connection; when a connection
// kept from before fails as unavailable, the idle ones are dropped (a
// restarted server breaks them all at once) and fn runs once more on a new
// one.  Every statement fn runs must be safe to run twice.
template <class Fn>
PgError withConnection(PgPool &pool, Fn &&fn)
{
    for (int attempt = 0;; ++attempt) {
        PgError error;
        PgLease lease = pool.acquire(error);
        if (!lease) {
            return error;
        }
        bool reused = !lease.fresh();
        error = fn(*lease);
        if (error.kind != PgFailure::unavailable) {
            return error;
        }
        pool.dropIdle();
        if (!reused || attempt > 0) {
            return error;
        }
    }
}

// Lends a connection and starts a transaction on it with begin; like
// withConnection, once more on a new connection after a kept one failed.
PgError beginTransaction(PgPool &pool, const char *begin, PgLease &lease)
{
    for (int attempt = 0;; ++attempt) {
        PgError error;
        lease = pool.acquire(error);
        if (!lease) {
            return error;
        }
        bool reused = !lease.fresh();
        lease->exec(begin, error);
        if (!error) {
            return error;
        }
        lease = {};
        if (error.kind != PgFailure::unavailable) {
            return error;
        }
        pool.dropIdle();
        if (!reused || attempt > 0) {
            return error;
        }
    }
}

void logConflict(std::string_view held, std::string_view requested)
{
    logInfo("state is locked with diffrend id " + std::string(held) +
            ", but follow id requestd lock " + std::string(requested));
}

// Whether the held lock document bytes belongs to lockId: LockUnreadableError
// when it does not decode, ConflictError (with the bytes) for another ID.
Error judgeHolder(std::string_view bytes, std::string_view lockId, const std::string &name)
{
    LockInfo holder;
    if (Error e = decodeLockInfo(bytes, holder); failed(e)) {
        logWarning("Lock file " + name + " is unreadable (" + errorText(e) +
                   "); an UNLOCK without a body removes it");
        return LockUnreadableError{name, errorText(e)};
    }
    if (holder.ID != lockId) {
        logConflict(holder.ID, lockId);
        return ConflictError{409, std::string(bytes)};
    }
    return {};
}

// The answer of lock_take or unlock_holder: whether the change was made.
bool changed(const PgResult &r)
{
    return r.rows() == 1 && r.field(0, 0) == std::string_view("\1", 1);
}

// What a lock_take answer settles.  True with error and held set when it
// settles the call; false when the holder let go between the insert and the
// look (the caller goes round again).
bool judgeTake(const PgResult &r, std::string_view lockId, std::string_view document,
               const std::string &name, Error &error, std::string &held)
{
    if (changed(r)) {
        held.assign(document);
        error = {};
        return true;
    }
    if (r.rows() != 1 || r.null(0, 1)) {
        return false;
    }
    std::string_view bytes = r.field(0, 1);
    error = judgeHolder(bytes, lockId, name);
    if (!failed(error)) {
        held.assign(bytes);
    }
    return true;
}

// What an unlock_holder or unlock_any answer settles.  True with error set
// when it settles the call; false when the lock is held under lockId by a
// row whose holder column says otherwise, which only a compare of the held
// bytes removes.
bool judgeRelease(const PgResult &r, std::optional<std::string_view> lockId,
                  const std::string &name, Error &error)
{
    error = {};
    if (!lockId ? r.rows() == 1 : changed(r)) {
        return true;
    }
    if (!lockId || r.rows() != 1 || r.null(0, 1)) {
        logInfo("lock file " + name + " is deleted so notting to do.");
        return true;
    }
    error = judgeHolder(r.field(0, 1), *lockId, name);
    return failed(error);
}

// The error of a failed state read, logged.
Error readFailed(const std::string &key, const PgError &error)
{
    logWarning("Can't read file " + key + ". With follow error " + logText(error));
    return toError(error, "read", key);
}

Error lockFailed(const std::string &name, const PgError &error)
{
    logError("Can't write lock file " + name + ". Got follow error " + logText(error));
    return toError(error, "write", name);
}

Error unlockFailed(const std::string &name, const PgError &error)
{
    logWarning("Can't delete file " + name + ". Got follow error " + logText(error));
    return toError(error, "remove", name);
}

bool hasNul(std::string_view id)
{
    return id.find('\0') != std::string_view::npos;
}

InvalidError nulId(std::string_view name)
{
    return InvalidError{"the id " + std::string(name.substr(0, name.find('\0'))) +
                        "... holds a NUL byte"};
}

// A state given out from one row.  A small one was fetched whole with the
// opening query; a large one is read in slices inside a repeatable-read
// transaction that the reader's connection keeps open until the end.
class PgStateReader final : public StateReader {
public:
    // A document fetched whole: field 1 of row 0 of result.
    PgStateReader(PgResult whole, uint64_t size) : slice_(std::move(whole)), size_(size)
    {
        sliceField_ = 1;
        sliceSize_ = size;
    }

    // A large document read through lease, which is inside its transaction.
    PgStateReader(PgLease lease, std::string key, std::string name, uint64_t size)
        : lease_(std::move(lease)), key_(std::move(key)), name_(std::move(name)), size_(size)
    {}

    ~PgStateReader() override
    {
        if (lease_) {
            PgError ignored;
            lease_->exec("ROLLBACK", ignored);  // read only: nothing to keep
        }
    }

    uint64_t size() const override { return size_; }

    bool inMemory() const override { return !lease_; }

    Error read(std::span<char> buffer, size_t &got) override
    {
        got = 0;
        if (pos_ == size_) {
            finish();
            return {};
        }
        if (sliceUsed_ == sliceSize_) {
            if (Error e = fetch(); failed(e)) {
                return e;
            }
        }
        std::string_view rest = slice_.field(0, sliceField_).substr(sliceUsed_);
        got = std::min(buffer.size(), rest.size());
        std::memcpy(buffer.data(), rest.data(), got);
        sliceUsed_ += got;
        pos_ += got;
        if (pos_ == size_) {
            finish();
        }
        return {};
    }

private:
    // The next slice after pos_.
    Error fetch()
    {
        if (!lease_) {
            return FileError{"read", name_, EIO};
        }
        uint64_t want = std::min<uint64_t>(PgStore::inlineBytes, size_ - pos_);
        PgError error;
        std::string key = key_;
        std::string from = int4(static_cast<int32_t>(pos_ + 1));
        std::string count = int4(static_cast<int32_t>(want));
        PgResult r = lease_->run("state_slice", {{key}, {from}, {count}}, error);
        if (!error && (r.rows() != 1 || r.field(0, 0).size() != want)) {
            error = {PgFailure::query, "the state changed inside its snapshot"};
        }
        if (error) {
            logWarning("Can't read file " + name_ + ". With follow error " + logText(error));
            lease_ = {};
            return toError(error, "read", name_);
        }
        slice_ = std::move(r);
        sliceField_ = 0;
        sliceSize_ = want;
        sliceUsed_ = 0;
        return {};
    }

    // Ends the transaction so the connection goes back to the pool in use.
    void finish()
    {
        if (lease_) {
            PgError ignored;
            lease_->exec("COMMIT", ignored);
            lease_ = {};
        }
    }

    PgLease lease_;     // large documents only, inside the snapshot's transaction
    std::string key_;   // the row
    std::string name_;  // the state's name, for messages
    PgResult slice_;    // the bytes given out now
    int sliceField_ = 0;
    uint64_t sliceSize_ = 0;
    uint64_t sliceUsed_ = 0;
    uint64_t size_;
    uint64_t pos_ = 0;
};

// The reader of the state_get answer row: NotFoundError when it has no row;
// read through lease when it is inside its snapshot, else from the row.
Error foundState(const std::string &key, PgResult &row, PgLease lease,
                 std::unique_ptr<StateReader> &reader)
{
    if (row.rows() == 0) {
        logInfo("File " + key + " not found");
        return NotFoundError{key};
    }
    uint64_t size = static_cast<uint64_t>(pgReadInt8(row.field(0, 0)));
    if (lease) {
        reader = std::make_unique<PgStateReader>(std::move(lease), key, key, size);
    } else {
        reader = std::make_unique<PgStateReader>(std::move(row), size);
    }
    return {};
}

// A new version of a state.  Up to inlineBytes are kept here and written by
// one upsert at commit; beyond that each full buffer becomes one row of the
// connection's private piece table inside a transaction, and commit joins
// the pieces into the state's row in the same transaction.
class PgStateWriter final : public StateWriter {
public:
    PgStateWriter(PgStore &store, std::string key, std::string name)
        : store_(store), key_(std::move(key)), name_(std::move(name))
    {}

    // Destroyed without a commit: the lease's connection is still inside its
    // transaction, so the pool closes it, and the server forgets the pieces.
    ~PgStateWriter() override = default;

    Error append(std::string_view piece) override
    {
        if (spent_) {
            return FileError{"write", name_, EIO};
        }
        while (!piece.empty()) {
            if (buffer_.size() == PgStore::inlineBytes) {
                if (Error e = flush(); failed(e)) {
                    return e;
                }
            }
            if (buffer_.capacity() == 0) {
                buffer_.reserve(std::min(PgStore::inlineBytes, piece.size()));
            }
            size_t take = std::min(PgStore::inlineBytes - buffer_.size(), piece.size());
            buffer_.append(piece.substr(0, take));
            piece.remove_prefix(take);
        }
        return {};
    }

    Error commit() override
    {
        if (spent_) {
            return FileError{"write", name_, EIO};
        }
        spent_ = true;
        PgError error;
        if (!lease_) {
            error = withConnection(store_.pool(), [&](PgConnection &c) {
                PgError e;
                c.run("state_put", {{key_}, {buffer_}}, e);
                return e;
            });
        } else {
            if (!buffer_.empty()) {
                lease_->run("state_piece", {{int4(seq_++)}, {buffer_}}, error);
            }
            if (!error) {
                lease_->run("state_put_pieces", {{key_}}, error);
            }
            if (!error) {
                lease_->exec("COMMIT", error);
            }
            lease_ = {};
        }
        if (error) {
            logWarning("Can't write file " + name_ + ". Got follow error " + logText(error));
            return toError(error, "write", name_);
        }
        return {};
    }

private:
    // Writes the full buffer as the next piece, opening the transaction first.
    Error flush()
    {
        PgError error;
        if (!lease_) {
            error = beginTransaction(store_.pool(), "BEGIN", lease_);
        }
        if (!error) {
            lease_->run("state_piece", {{int4(seq_++)}, {buffer_}}, error);
        }
        if (error) {
            spent_ = true;
            lease_ = {};
            logWarning("Can't write file " + name_ + ". Got follow error " + logText(error));
            return toError(error, "write", name_);
        }
        buffer_.clear();
        return {};
    }

    PgStore &store_;
    std::string key_;
    std::string name_;
    std::string buffer_;  // at most inlineBytes
    PgLease lease_;       // once the state outgrew the buffer: inside its transaction
    int32_t seq_ = 0;
    bool spent_ = false;
};

}  // namespace

// The loop connection of one thread, touched by that thread only.
struct PgStore::LoopLink {
    std::shared_ptr<PgPipeline> pipe;
    bool connecting = false;
    std::chrono::steady_clock::time_point retryAt{};  // no new attempt before
};

namespace {
std::atomic<uint64_t> storeSerials{0};
}  // namespace

PgStore::PgStore(std::string url, size_t connections)
    : pool_(url, statements, connections, connectionSetup), target_(pgTarget(url)),
      serial_(++storeSerials)
{}

PgStore::~PgStore()
{
    connector_.join();
}

PgPipeline *PgStore::pipeline(const boost::asio::any_io_executor &loop)
{
    thread_local struct {
        uint64_t serial = 0;
        LoopLink *link = nullptr;
    } cached;
    if (cached.serial != serial_) {
        std::lock_guard lock(linksMutex_);
        auto &slot = links_[std::this_thread::get_id()];
        if (!slot) {
            slot = std::make_unique<LoopLink>();
        }
        cached.serial = serial_;
        cached.link = slot.get();
    }
    LoopLink &link = *cached.link;
    if (link.pipe && !link.pipe->broken()) {
        return link.pipe.get();
    }
    link.pipe.reset();
    auto now = std::chrono::steady_clock::now();
    if (link.connecting || now < link.retryAt) {
        return nullptr;
    }
    // Connecting may wait for a name lookup or a slow server: not on the loop.
    link.connecting = true;
    boost::asio::post(connector_, [this, &link, loop] {
        PgError error;
        static const std::vector<PgStatement> prepared = loopStatements();
        auto conn = PgConnection::open(pool_.url(), "", prepared, error);
        boost::asio::post(loop, [&link, loop, conn = std::move(conn)]() mutable {
            link.connecting = false;
            if (conn) {
                link.pipe = PgPipeline::start(loop, std::move(conn));
            } else {
                link.retryAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            }
        });
    });
    return nullptr;
}

bool PgStore::openStateOnLoop(const boost::asio::any_io_executor &loop, std::string_view id,
                              LoopDone &done)
{
    std::string key = stateKey(id);
    PgPipeline *pipe = hasNul(key) ? nullptr : pipeline(loop);
    if (pipe == nullptr) {
        return false;
    }
    std::string limit = pgInt8(static_cast<int64_t>(inlineBytes));
    return pipe->send("state_get", {{key}, {limit}}, true,
                      [key, done = std::move(done)](PgResult row, PgError error) {
                          LoopAnswer answer;
                          if (error.kind == PgFailure::unavailable ||
                              (!error && row.rows() == 1 && row.null(0, 1))) {
                              answer.again = true;  // a broken connection, or a large state
                          } else if (error) {
                              answer.error = readFailed(key, error);
                          } else {
                              answer.error = foundState(key, row, {}, answer.reader);
                          }
                          done(std::move(answer));
                      });
}

bool PgStore::lockOnLoop(const boost::asio::any_io_executor &loop, std::string_view id,
                         std::string_view lockId, std::string_view document, LoopDone &done)
{
    std::string key = lockKey(id);
    PgPipeline *pipe = hasNul(key) ? nullptr : pipeline(loop);
    if (pipe == nullptr) {
        return false;
    }
    return pipe->send("lock_take", {{key}, {lockId}, {document}}, false,
                      [name = key + ".lock", lockId = std::string(lockId),
                       document = std::string(document),
                       done = std::move(done)](PgResult r, PgError error) {
                          LoopAnswer answer;
                          if (error.kind == PgFailure::unavailable) {
                              answer.again = true;
                          } else if (error) {
                              answer.error = lockFailed(name, error);
                          } else {
                              answer.again = !judgeTake(r, lockId, document, name, answer.error,
                                                        answer.held);
                          }
                          done(std::move(answer));
                      });
}

bool PgStore::unlockOnLoop(const boost::asio::any_io_executor &loop, std::string_view id,
                           std::optional<std::string_view> lockId, LoopDone &done)
{
    std::string key = lockKey(id);
    PgPipeline *pipe = hasNul(key) ? nullptr : pipeline(loop);
    if (pipe == nullptr) {
        return false;
    }
    auto answered = [name = key + ".lock",
                   lockId = lockId ? std::optional<std::string>(*lockId) : std::nullopt,
                   done = std::move(done)](PgResult r, PgError error) {
        LoopAnswer answer;
        if (error.kind == PgFailure::unavailable) {
            answer.again = true;
        } else if (error) {
            answer.error = unlockFailed(name, error);
        } else {
            answer.again = !judgeRelease(r, lockId, name, answer.error);
        }
        done(std::move(answer));
    };
    return lockId ? pipe->send("unlock_holder", {{key}, {*lockId}}, false, std::move(answered))
                  : pipe->send("unlock_any", {{key}}, false, std::move(answered));
}

std::unique_ptr<PgStore> PgStore::open(const std::string &url, Error &error, size_t connections)
{
    PgError e;
    auto conn = PgConnection::open(url, "", {}, e);
    if (conn == nullptr) {
        if (e.kind == PgFailure::unavailable) {
            error = UnavailableError{e.message};
        } else {
            error = InvalidError{e.message};
        }
        return nullptr;
    }
    conn->exec("BEGIN", e);
    if (!e)
        conn->exec(schemaLock, e);
    PgResult exists;
    if (!e)
        exists = conn->exec("SELECT to_regclass('mossgate_schema') IS NOT NULL", e);
    if (!e && exists.field(0, 0) != "t")
        conn->exec(schemaTables, e);
    PgResult version;
    if (!e)
        version = conn->exec("SELECT max(version) FROM mossgate_schema", e);
    if (!e)
        conn->exec("COMMIT", e);
    if (e) {
        error = e.kind == PgFailure::unavailable
                    ? Error(UnavailableError{e.message})
                    : Error(InvalidError{"setting up the schema: " + e.message});
        return nullptr;
    }
    int found = version.null(0, 0) ? 0 : std::atoi(std::string(version.field(0, 0)).c_str());
    if (found != pgSchemaVersion) {
        error = InvalidError{"the database at " + pgTarget(url) + " has mossgate schema version " +
                             std::to_string(found) + ", this mossgate knows version " +
                             std::to_string(pgSchemaVersion)};
        return nullptr;
    }
    return std::unique_ptr<PgStore>(new PgStore(url, connections));
}

Error PgStore::openState(std::string_view id, std::unique_ptr<StateReader> &reader)
{
    std::string key = stateKey(id);
    if (hasNul(key)) {
        Error e = nulId(key);
        logWarning("Can't read file " + key + ". With follow error " + errorText(e));
        return e;
    }
    PgResult row;
    std::string limit = pgInt8(static_cast<int64_t>(inlineBytes));
    PgError error = withConnection(pool_, [&](PgConnection &c) {
        PgError e;
        row = c.run("state_get", {{key}, {limit}}, e);
        return e;
    });
    PgLease lease;
    if (!error && row.rows() == 1 && row.null(0, 1)) {
        // Too large for one piece: read it in slices inside one snapshot.
        error = beginTransaction(pool_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", lease);
        std::string none = pgInt8(0);
        if (!error)
            row = lease->run("state_get", {{key}, {none}}, error);
    }
    if (error) {
        return readFailed(key, error);
    }
    return foundState(key, row, std::move(lease), reader);
}

Error PgStore::createState(std::string_view id, std::unique_ptr<StateWriter> &writer)
{
    std::string key = stateKey(id);
    if (hasNul(key)) {
        Error e = nulId(key);
        logWarning("Can't write file " + key + ". Got follow error " + errorText(e));
        return e;
    }
    writer = std::make_unique<PgStateWriter>(*this, key, key);
    return {};
}

Error PgStore::deleteState(std::string_view id)
{
    std::string key = stateKey(id);
    if (hasNul(key)) {
        Error e = nulId(key);
        logWarning("Can't delete file " + key + ". Got follow error " + errorText(e));
        return e;
    }
    PgResult r;
    PgError error = withConnection(pool_, [&](PgConnection &c) {
        PgError e;
        r = c.run("state_delete", {{key}}, e);
        return e;
    });
    if (error) {
        logWarning("Can't delete file " + key + ". Got follow error " + logText(error));
        return toError(error, "remove", key);
    }
    if (r.rows() == 0) {
        logInfo("File " + key + " not found");
    }
    return {};
}

Error PgStore::lock(std::string_view id, std::string_view lockId, std::string_view document,
                    std::string &held)
{
    std::string key = lockKey(id);
    std::string name = key + ".lock";
    if (hasNul(key)) {
        Error e = nulId(name);
        logError("Can't write lock file " + name + ". Got follow error " + errorText(e));
        return e;
    }
    // Taken, or held: then the holder is compared.  A holder that lets go
    // between the insert and the look sends us round again.
    for (int round = 0; round < 100; ++round) {
        PgResult r;
        PgError error = withConnection(pool_, [&](PgConnection &c) {
            PgError e;
            r = c.run("lock_take", {{key}, {lockId}, {document}}, e);
            return e;
        });
        if (error) {
            return lockFailed(name, error);
        }
        if (Error e; judgeTake(r, lockId, document, name, e, held)) {
            return e;
        }
    }
    return UnavailableError{"the lock " + name + " changed hands too often to be taken"};
}

Error PgStore::unlock(std::string_view id, std::optional<std::string_view> lockId)
{
    std::string key = lockKey(id);
    std::string name = key + ".lock";
    if (hasNul(key)) {
        Error e = nulId(name);
        logWarning("Can't delete file " + name + ". Got follow error " + errorText(e));
        return e;
    }
    for (int round = 0; round < 100; ++round) {
        PgResult stored;
        PgError error = withConnection(pool_, [&](PgConnection &c) {
            PgError e;
            stored = lockId ? c.run("unlock_holder", {{key}, {*lockId}}, e)
                            : c.run("unlock_any", {{key}}, e);
            return e;
        });
        if (error) {
            return unlockFailed(name, error);
        }
        if (Error e; judgeRelease(stored, lockId, name, e)) {
            return e;
        }
        std::string_view bytes = stored.field(0, 1);
        // Held under this ID by a row whose holder column says otherwise (put
        // there by hand): removed only while it still holds these very bytes.
        PgResult r;
        error = withConnection(pool_, [&](PgConnection &c) {
            PgError e;
            std::string copy(bytes);
            r = c.run("unlock_exact", {{key}, {copy}}, e);
            return e;
        });
        if (error) {
            return unlockFailed(name, error);
        }
        if (r.rows() == 1) {
            return {};
        }
    }
    return UnavailableError{"the lock " + name + " changed hands too often to be released"};
}

Error PgStore::listStates(std::vector<std::string> &ids)
{
    PgResult r;
    PgError error = withConnection(pool_, [&](PgConnection &c) {
        PgError e;
        r = c.run("state_list", {}, e);
        return e;
    });
    if (error) {
        return toError(error, "read", "mossgate_states");
    }
    ids.clear();
    for (int i = 0; i < r.rows(); ++i) {
        ids.emplace_back(r.field(i, 0));
    }
    return {};
}

}  // namespace mossgate
