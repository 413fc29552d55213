// Basic authentication against a file of password hashes.
#include "web/auth.h"

#include <crypt.h>
#include <fstream>
#include <memory>

namespace vesk_web {

namespace {

bool knownMethod(const std::string &hash)
{
    return hash.rfind("$y$", 0) == 0 || hash.rfind("$2b$", 0) == 0 || hash.rfind("$2y$", 0) == 0 ||
           hash.rfind("$2a$", 0) == 0;
}

// Hashed with a setting no password produces, so that an unknown user
// costs what a known one does.
const char dummyHash[] =
    "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$Qq16aU4cdIzj3je7QVwaWq8twCAT3i1UTprlIjHOfB/";

bool sameBytes(const char *a, const std::string &b)
{
    size_t alen = std::char_traits<char>::length(a);
    unsigned diff = alen != b.size();
    for (size_t i = 0; i < b.size(); ++i) {
        diff |= static_cast<unsigned char>(i < alen ? a[i] : 0) ^ static_cast<unsigned char>(b[i]);
    }
    return diff == 0;
}

}  // namespace

bool decodeBase64(std::string_view text, std::string &out)
{
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++pad;
            continue;
        } else
            return false;
        if (pad > 0)
            return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return pad <= 2 && (text.size() % 4 == 0 || pad == 0);
}

bool Passwords::load(const std::string &path, std::string &why)
{
    std::ifstream in(path);
    if (!in) {
        why = "Cannot read the password file \"" + path + "\"";
        return false;
    }
    std::string line;
    size_t number = 0;
    std::map<std::string, std::string, std::less<>> users;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t colon = line.find(':');
        std::string hash = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (colon == std::string::npos || colon == 0 || !knownMethod(hash)) {
            why = "Line " + std::to_string(number) + " of the password file \"" + path +
                  "\" is not \"user:hash\" with a yescrypt or bcrypt hash";
            return false;
        }
        users[line.substr(0, colon)] = hash;
    }
    users_ = std::move(users);
    return true;
}

std::string Passwords::check(std::string_view authorization) const
{
    constexpr std::string_view scheme = "Basic ";
    if (authorization.size() <= scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), authorization.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return "";
    }
    std::string decoded;
    if (!decodeBase64(authorization.substr(scheme.size()), decoded)) {
        return "";
    }
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return "";
    }
    std::string user = decoded.substr(0, colon);
    std::string password = decoded.substr(colon + 1);
    auto it = users_.find(user);
    const std::string &hash = it != users_.end() ? it->second : std::string(dummyHash);
    auto data = std::make_unique<crypt_data>();
    const char *got = crypt_r(password.c_str(), hash.c_str(), data.get());
    bool ok = got != nullptr && got[0] != '*' && sameBytes(got, hash) && it != users_.end();
    return ok ? user : "";
}

}  // namespace vesk_web
