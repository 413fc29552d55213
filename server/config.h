// Settings of mossgate: the dotenv parser, the layered settings registry and `Config`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/errors.h"

namespace mossgate {

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string &)>;

// The process environment (getenv).
std::optional<std::string> processEnv(const std::string &name);

// One assignment of a dotenv file: the name as written and the final value.
using DotenvEntry = std::pair<std::string, std::string>;

// Parses dotenv text.  On success stores the assignments in out in file
// order (a name assigned twice appears twice); on the first bad line returns
// DecodeError naming the line and leaves out untouched.  "$NAME" and
// "${NAME}" outside single quotes are replaced by an earlier value of the
// same text, else by env(NAME), else by nothing.
Error parseDotenv(std::string_view text, const EnvLookup &env, std::vector<DotenvEntry> &out);

// A value read as a boolean: true only for 1, t, T, TRUE, true and True.
bool parseBool(std::string_view text);

// A value read strictly as a boolean: true for the true words above, false
// for 0, f, F, FALSE, false and False, nullopt for anything else.
std::optional<bool> readBool(std::string_view text);

// A value read as a signed 64-bit integer with an optional base prefix
// (0x, 0o or a leading 0, 0b) and "_" between digits; 0 when it does not
// parse or does not fit.
int64_t parseInt64(std::string_view text);

// The same, nullopt when the text does not parse or does not fit.
std::optional<int64_t> readInt64(std::string_view text);

// A deadline written in seconds, with at most three decimals ("30",
// "0.25"); nullopt unless it is such a number above zero.
std::optional<std::chrono::milliseconds> readSeconds(std::string_view text);

// The layered settings registry: built-in defaults, below a file layer
// (settings files merged in order), below the environment variable named
// by the key in upper case.  Keys are lower-case.
class Settings {
public:
    explicit Settings(EnvLookup env = processEnv) : env_(std::move(env)) {}

    void setDefault(const std::string &key, std::string value);

    // Replaces the file layer with the file at path.  On failure leaves the
    // layer as it was and returns FileError (unreadable: "open path: reason")
    // or DecodeError (malformed: "path: the parser's message").
    Error readFile(const std::string &path);

    // Merges the file at path over the file layer: its keys replace those of
    // the same name, the others stay.  Fails like readFile.
    Error mergeFile(const std::string &path);

    // The value of key from the highest layer that has it ("" if none does).
    // An environment variable that is set but empty counts as unset.
    // Conversions are the caller's, through readBool and readInt64, which
    // tell a value that does not convert from false or 0, so that a setting
    // can refuse the start instead of falling back.
    std::string getString(const std::string &key) const;

private:
    // The file's values by lower-case name, merged into out (which a
    // failure may leave partly filled).
    Error loadFile(const std::string &path, std::map<std::string, std::string> &out) const;

    EnvLookup env_;
    std::map<std::string, std::string> defaults_;
    std::map<std::string, std::string> file_;
};

// The settings of the server, read once at start-up.
struct Config {
    std::string storageDir = "./store";              // tf_storage_dir
    bool authEnabled = false;                        // tf_auth_enabled
    std::string username = "admin";                  // tf_username
    std::string password;                            // tf_password: no built-in value
    int64_t port = 8080;                             // tf_port
    std::string ip = "127.0.0.1";                    // tf_ip
    std::string databaseUrl;                         // tf_database_url: empty for the file store
    std::optional<uint64_t> maxBodyBytes;            // tf_max_body_bytes: unset, no limit
    std::chrono::milliseconds headerTimeout{30000};  // tf_header_timeout, seconds
    std::chrono::milliseconds bodyTimeout{60000};    // tf_body_timeout, seconds
    std::chrono::milliseconds idleTimeout{120000};   // tf_idle_timeout, seconds
    std::string tlsCertFile;                         // tf_tls_cert_file: empty, plain HTTP
    std::string tlsKeyFile;                          // tf_tls_key_file

    // Fills the fields from the defaults, ".env.dist", the override file name
    // (skipped when empty) and the environment, in rising precedence.  A
    // missing or malformed file is skipped.  Returns no error on success;
    // when a setting does not convert (tf_auth_enabled neither a true nor a
    // false word, tf_port not an integer, a limit not a count of bytes, a
    // deadline not a positive number of seconds, one of the two TLS files
    // without the other) returns InvalidError with a message naming the
    // setting and its value, and the server must not start: the fields are
    // then unspecified.
    [[nodiscard]] Error loadConfig(const std::string &name, const EnvLookup &env = processEnv);

    // The credentials: the user name mapped to the password.
    std::map<std::string, std::string> getAuthMap() const;

    // "ip:port", no brackets added.
    std::string getAddr() const;
};

}  // namespace mossgate
