// A small RAII layer over libpq: one connection, its results and its prepared statements.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate {

// Why a database call failed.
enum class PgFailure {
    none,
    unavailable,  // the server cannot be reached, or went away: try again later
    query,        // the server refused the statement (a constraint, a bug)
};

// A failed database call: the kind and a message fit for the log.  The
// message never holds a password.
struct PgError {
    PgFailure kind = PgFailure::none;
    std::string message;
    explicit operator bool() const { return kind != PgFailure::none; }
};

// One owned PGresult.
class PgResult {
public:
    PgResult() = default;
    explicit PgResult(PGresult *r) : r_(r) {}
    PGresult *get() const { return r_.get(); }
    int rows() const { return PQntuples(r_.get()); }
    bool null(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
    // The bytes of a field (binary or text, as the statement asked).
    std::string_view field(int row, int col) const
    {
        return {PQgetvalue(r_.get(), row, col),
                static_cast<size_t>(PQgetlength(r_.get(), row, col))};
    }

private:
    struct Clear {
        void operator()(PGresult *r) const { PQclear(r); }
    };
    std::unique_ptr<PGresult, Clear> r_;
};

// A statement to prepare on every connection: its name and SQL text, with
// $1, $2... for parameters.  Every parameter is sent as binary bytes (bytea
// or int8 in network order), every result column comes back binary.
struct PgStatement {
    const char *name;
    const char *sql;
};

// One parameter of a prepared statement: bytes sent as they are.
struct PgParam {
    std::string_view bytes;
};

// The target of a connection string as an operator names it: "host:port"
// or the socket directory, never the password.  A string that does not
// parse gives "(TF_DATABASE_URL does not parse)".
std::string pgTarget(const std::string &url);

// One open connection with its statements prepared.  Not shared between
// threads; a pool hands it to one request at a time.
class PgConnection {
public:
    // Connects to url (a libpq connection string or URI), runs the SQL text
    // setup (skipped when empty) and prepares the statements.  On failure
    // returns nullptr and sets error (unavailable when the server cannot be
    // reached).
    static std::unique_ptr<PgConnection> open(const std::string &url, const std::string &setup,
                                              const std::vector<PgStatement> &statements,
                                              PgError &error);

    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;
    ~PgConnection();

    // Runs a prepared statement.  On failure sets error and returns an
    // empty result.
    PgResult run(const char *name, std::initializer_list<PgParam> params, PgError &error);

    // Sends a prepared statement without waiting for its result (pipeline
    // mode); false when it could not be queued.
    bool sendPrepared(const char *name, std::initializer_list<PgParam> params);

    // Runs SQL text without parameters (BEGIN, COMMIT, schema set-up).
    PgResult exec(const char *sql, PgError &error);

    // Whether the connection can still be used; a broken one is dropped by the pool.
    bool healthy() const;

    PGconn *raw() const { return conn_; }

    // The error of a failed call on this connection, classified.
    PgError failure(const PGresult *result, std::string_view what) const;

private:
    explicit PgConnection(PGconn *conn, std::string target)
        : conn_(conn), target_(std::move(target))
    {}
    PgResult check(PGresult *r, std::string_view what, PgError &error);

    PGconn *conn_;
    std::string target_;
};

// A 64-bit integer as the 8 bytes of an int8 parameter (network order).
std::string pgInt8(int64_t value);

// The int8 of a binary result field.
int64_t pgReadInt8(std::string_view field);

}  // namespace mossgate
