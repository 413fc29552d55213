// Basic authentication against a file of user names and password hashes.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vesk_web {

// The password file: one "user:hash" per line, the hash as crypt(3) writes
// it with yescrypt ("$y$...") or bcrypt ("$2b$...", "$2y$", "$2a$"); blank
// lines and lines starting with "#" are skipped.
class Passwords {
public:
    // Reads path; false with why naming the file and line for a file that
    // cannot be read, a line without ":" or a hash of another method.
    bool load(const std::string &path, std::string &why);

    // The user name when the Authorization header value holds Basic
    // credentials of a listed user with the right password, else empty.  The
    // password is hashed (crypt_r) even for an unknown user, and the hashes
    // are compared in constant time.
    std::string check(std::string_view authorization) const;

    bool empty() const { return users_.empty(); }

private:
    std::map<std::string, std::string, std::less<>> users_;
};

// Decodes standard base64; false for malformed text.
bool decodeBase64(std::string_view text, std::string &out);

}  // namespace vesk_web
