// Fuzz target: the lock-document decoder never crashes, and a decoded ID survives re-encoding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/lock_document.h"

namespace {

std::string encodeString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace mossgate;
    LockInfo info;
    Error e = decodeLockInfo(std::string_view(reinterpret_cast<const char *>(data), size), info);
    if (failed(e)) {
        if (!std::holds_alternative<DecodeError>(e) || errorText(e).empty())
            std::abort();
        return 0;
    }
    const auto &t = info.Created;
    if (t.set && (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 ||
                  t.minute > 59 || t.second > 59 || t.nanosecond < 0 || t.nanosecond > 999999999)) {
        std::abort();
    }
    std::string doc =
        "{\"ID\":" + encodeString(info.ID) + ",\"who\":" + encodeString(info.Who) + "}";
    LockInfo again;
    if (failed(decodeLockInfo(doc, again)) || again.ID != info.ID || again.Who != info.Who) {
        std::abort();
    }
    return 0;
}
