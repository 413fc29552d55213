// A small RAII layer over libpq: one connection, its results and its prepared statements.
#include "server/pg_connection.h"

#include <cstring>

namespace mossgate {

namespace {

struct ConninfoFree {
    void operator()(PQconninfoOption *o) const { PQconninfoFree(o); }
};
using Conninfo = std::unique_ptr<PQconninfoOption, ConninfoFree>;

// The parsed options of url, or nullptr when it does not parse.  libpq's
// own parse message may quote the whole string, password and all, so it is
// never shown.
Conninfo parseConninfo(const std::string &url)
{
    char *ignored = nullptr;
    Conninfo options(PQconninfoParse(url.c_str(), &ignored));
    PQfreemem(ignored);
    return options;
}

std::string option(const PQconninfoOption *options, const char *keyword)
{
    for (const PQconninfoOption *o = options; o != nullptr && o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, keyword) == 0 && o->val != nullptr) {
            return o->val;
        }
    }
    return "";
}

// libpq's message as one line, with any occurrence of the password masked.
std::string oneLine(std::string text, const std::string &password)
{
    if (!password.empty()) {
        for (size_t at = text.find(password); at != std::string::npos;
             at = text.find(password, at + 3)) {
            text.replace(at, password.size(), "***");
        }
    }
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !out.empty()) {
            out += ' ';
        }
        space = false;
        out += c;
    }
    return out;
}

bool unavailableState(const char *sqlstate)
{
    if (sqlstate == nullptr) {
        return true;  // no answer from the server at all
    }
    std::string_view s(sqlstate);
    return s.substr(0, 2) == "08"  // connection exception
           || s == "57P01"         // admin shutdown
           || s == "57P02"         // crash shutdown
           || s == "57P03"         // cannot connect now (starting up)
           || s == "53300"         // too many connections
           || s == "25006";        // read-only transaction: a standby after a fail-over
}

// "host:port", or the socket a directory and a port name.
std::string describeTarget(std::string host, std::string port)
{
    if (port.empty()) {
        port = "5432";
    }
    if (host.empty()) {
        host = "/var/run/postgresql";  // Debian's libpq default
    }
    if (host[0] == '/' || host[0] == '@') {
        return "socket " + host + "/.s.PGSQL." + port;
    }
    return host + ":" + port;
}

}  // namespace

std::string pgTarget(const std::string &url)
{
    Conninfo options = parseConninfo(url);
    if (!options) {
        return "(TF_DATABASE_URL does not parse)";
    }
    std::string host = option(options.get(), "host");
    if (host.empty()) {
        host = option(options.get(), "hostaddr");
    }
    return describeTarget(host, option(options.get(), "port"));
}

std::unique_ptr<PgConnection> PgConnection::open(const std::string &url, const std::string &setup,
                                                 const std::vector<PgStatement> &statements,
                                                 PgError &error)
{
    Conninfo options = parseConninfo(url);
    if (!options) {
        error = {PgFailure::query, "TF_DATABASE_URL is not a libpq connection string or URI"};
        return nullptr;
    }
    std::string password = option(options.get(), "password");
    std::string target = pgTarget(url);
    // Later entries win over the expanded string, earlier ones give way to it:
    // the string may set its own connect_timeout.
    const char *keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char *values[] = {"10", "mossgate", url.c_str(), nullptr};
    PGconn *raw = PQconnectdbParams(keywords, values, 1);
    if (raw == nullptr) {
        error = {PgFailure::unavailable,
                 "cannot connect to the database at " + target + ": out of memory"};
        return nullptr;
    }
    if (const char *host = PQhost(raw); host != nullptr && host[0] != '\0') {
        // What libpq tried, environment defaults (PGHOST, PGPORT) included.
        const char *port = PQport(raw);
        target = describeTarget(host, port != nullptr ? port : "");
    }
    std::unique_ptr<PgConnection> conn(new PgConnection(raw, target));
    if (PQstatus(raw) != CONNECTION_OK) {
        error = {PgFailure::unavailable, "cannot connect to the database at " + target + ": " +
                                             oneLine(PQerrorMessage(raw), password)};
        return nullptr;
    }
    if (!setup.empty()) {
        conn->exec(setup.c_str(), error);
        if (error) {
            return nullptr;
        }
    }
    for (const auto &s : statements) {
        PgResult r(PQprepare(raw, s.name, s.sql, 0, nullptr));
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
            error = conn->failure(r.get(), std::string("preparing ") + s.name);
            return nullptr;
        }
    }
    return conn;
}

PgConnection::~PgConnection()
{
    PQfinish(conn_);
}

bool PgConnection::healthy() const
{
    return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

PgError PgConnection::failure(const PGresult *result, std::string_view what) const
{
    const char *sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    bool down = PQstatus(conn_) != CONNECTION_OK || unavailableState(sqlstate);
    std::string text = result && PQresultErrorMessage(result)[0] != '\0'
                           ? PQresultErrorMessage(result)
                           : PQerrorMessage(conn_);
    return {down ? PgFailure::unavailable : PgFailure::query,
            std::string(what) + " at " + target_ + ": " + oneLine(text, "")};
}

PgResult PgConnection::check(PGresult *r, std::string_view what, PgError &error)
{
    PgResult result(r);
    ExecStatusType got = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (got == PGRES_TUPLES_OK || got == PGRES_COMMAND_OK) {
        return result;
    }
    error = failure(r, what);
    return {};
}

namespace {

// The parameters of a prepared statement as libpq takes them: every one binary.
struct Params {
    static constexpr size_t most = 8;
    const char *values[most];
    int lengths[most];
    int formats[most];
    int count = 0;

    explicit Params(std::initializer_list<PgParam> params)
    {
        for (const auto &p : params) {
            values[count] = p.bytes.data();
            lengths[count] = static_cast<int>(p.bytes.size());
            formats[count] = 1;
            ++count;
        }
    }
};

}  // namespace

PgResult PgConnection::run(const char *name, std::initializer_list<PgParam> params, PgError &error)
{
    Params p(params);
    return check(PQexecPrepared(conn_, name, p.count, p.values, p.lengths, p.formats, 1), name,
                 error);
}

bool PgConnection::sendPrepared(const char *name, std::initializer_list<PgParam> params)
{
    Params p(params);
    return PQsendQueryPrepared(conn_, name, p.count, p.values, p.lengths, p.formats, 1) == 1;
}

PgResult PgConnection::exec(const char *sql, PgError &error)
{
    return check(PQexec(conn_, sql), "statement", error);
}

std::string pgInt8(int64_t value)
{
    uint64_t u = static_cast<uint64_t>(value);
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<size_t>(i)] = static_cast<char>(u & 0xFF);
        u >>= 8;
    }
    return out;
}

int64_t pgReadInt8(std::string_view field)
{
    uint64_t u = 0;
    for (size_t i = 0; i < 8 && i < field.size(); ++i) {
        u = (u << 8) | static_cast<unsigned char>(field[i]);
    }
    return static_cast<int64_t>(u);
}

}  // namespace mossgate
