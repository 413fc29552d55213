// Tests of the libpq layer that need no server: targets named for messages, failures that
// never show a password, the binary integers of parameters.
#include "server/pg_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace mossgate {
namespace {

TEST(PgTarget, NamesTheHostNeverThePassword)
{
    struct Case {
        const char *url;
        const char *target;
    } cases[] = {
        {"postgresql://u:secret@db.example:6543/states", "db.example:6543"},
        {"postgresql://u:secret@db.example/states", "db.example:5432"},
        {"host=10.0.0.7 port=5433 dbname=x password=secret", "10.0.0.7:5433"},
        {"hostaddr=10.0.0.8 dbname=x", "10.0.0.8:5432"},
        {"host=/run/pg dbname=x", "socket /run/pg/.s.PGSQL.5432"},
        {"dbname=x", "socket /var/run/postgresql/.s.PGSQL.5432"},
        // libpq's own parse messages quote the whole string, password and all.
        {"postgresql://u:secret@[::1/x", "(TF_DATABASE_URL does not parse)"},
        {"postgresql://u:secret@h/x?bogus=1", "(TF_DATABASE_URL does not parse)"},
        {"host='unterminated password=secret", "(TF_DATABASE_URL does not parse)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pgTarget(c.url), c.target) << c.url;
    }
}

TEST(PgConnection, FailuresNameTheTargetAndHideThePassword)
{
    std::string missing = "/nonexistent-" + std::to_string(::getpid());
    struct Case {
        std::string url;
        PgFailure kind;
        std::string named;
    } cases[] = {
        {"host=" + missing + " dbname=x user=u password=secret-word connect_timeout=2",
         PgFailure::unavailable, "socket " + missing + "/.s.PGSQL.5432"},
        {"postgresql://u:secret-word@127.0.0.1:1/x?connect_timeout=2", PgFailure::unavailable,
         "127.0.0.1:1"},
        {"postgresql://u:secret-word@[::1/x", PgFailure::query, "TF_DATABASE_URL"},
        {"postgresql://u:secret-word@localhost:0x/x", PgFailure::unavailable, "localhost:0x"},
    };
    for (const auto &c : cases) {
        PgError error;
        auto conn = PgConnection::open(c.url, "", {}, error);
        EXPECT_EQ(conn, nullptr) << c.url;
        EXPECT_EQ(error.kind, c.kind) << c.url;
        EXPECT_NE(error.message.find(c.named), std::string::npos) << error.message;
        EXPECT_EQ(error.message.find("secret-word"), std::string::npos) << error.message;
        EXPECT_EQ(error.message.find('\n'), std::string::npos) << error.message;
    }
}

TEST(PgParams, Int8InNetworkOrder)
{
    for (int64_t v :
         {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1} << 40, INT64_MIN, INT64_MAX}) {
        std::string bytes = pgInt8(v);
        ASSERT_EQ(bytes.size(), 8u);
        EXPECT_EQ(pgReadInt8(bytes), v);
    }
    EXPECT_EQ(pgInt8(0x0102030405060708), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

}  // namespace
}  // namespace mossgate
