// The request log line: time stamp, request, client, status, size and duration.
#include "server/request_log.h"

#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "server/logger.h"

namespace mossgate {

// Picks the unit by magnitude: 850 gives "850ns", 1200000 gives "1.2ms". From one second on,
// hours, minutes and seconds are combined, and zero minutes are kept once there are hours, so 3600
// s reads "1h0m0s".
std::string formatDuration(std::chrono::nanoseconds d)
{
    int64_t ns = d.count();
    if (ns == 0) {
        return "0s";
    }
    std::string sign = ns < 0 ? "-" : "";
    // Negated as unsigned, because the most negative int64_t has no positive counterpart and -ns
    // would overflow.
    uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    // Integer part and fraction of u in a unit of 10^digits nanoseconds.
    auto fixed = [](uint64_t v, int digits) {
        uint64_t scale = 1;
        for (int k = 0; k < digits; ++k)
            scale *= 10;
        std::string out = std::to_string(v / scale);
        std::string frac = std::to_string(v % scale);
        // Restores the leading zeros to_string drops: 1050000 with 6 digits splits into 1 and
        // "50000", padded to "050000" and trimmed to "1.05". The remainder is below scale, so the
        // subtraction can't wrap.
        frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
        while (!frac.empty() && frac.back() == '0')
            frac.pop_back();
        if (!frac.empty())
            out += "." + frac;
        return out;
    };
    if (u < 1000)
        return sign + std::to_string(u) + "ns";
    if (u < 1000000)
        return sign + fixed(u, 3) + "µs";
    if (u < 1000000000)
        return sign + fixed(u, 6) + "ms";
    uint64_t seconds = u / 1000000000;
    std::string out = sign;
    if (seconds >= 3600)
        out += std::to_string(seconds / 3600) + "h";
    if (seconds >= 60)
        out += std::to_string(seconds / 60 % 60) + "m";
    // The remainder below one minute keeps its fraction: 3723500000000 ns becomes "1h", "2m" and
    // 3500000000 ns, printed as "3.5s".
    return out + fixed(u % 60000000000, 9) + "s";
}

std::string escapeLogField(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative; unsigned, they compare correctly
        // and give hex indexes of 0 to 15.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string requestLogLine(std::chrono::system_clock::time_point when, std::string_view method,
                           std::string_view scheme, std::string_view host, std::string_view target,
                           unsigned version, std::string_view from, unsigned status, size_t bytes,
                           std::chrono::nanoseconds took, bool colour)
{
    // Wraps text that is already escaped; escaping afterwards would turn these colour sequences
    // into visible \x1b text.
    auto paint = [colour](const char *code, std::string_view text) {
        return colour ? std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m"
                      : std::string(text);
    };
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // Fills a caller-owned struct, so threads logging at once don't share localtime's static
    // result.
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    const char *statusColour = status >= 500   ? "31"
                               : status >= 400 ? "33"
                               : status >= 300 ? "36"
                                               : "32";
    // Green below 500 ms, yellow from exactly 500 ms, red from exactly 5 s.
    const char *timeColour = took < std::chrono::milliseconds(500) ? "32"
                             : took < std::chrono::seconds(5)      ? "33"
                                                                   : "31";
    // The version is major times ten plus minor: 11 becomes "HTTP/1.1".
    std::string proto = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
    std::string line = stamp;
    line += "\"" + paint("1;35", escapeLogField(method)) + " " +
            paint("36", std::string(scheme) + "://" + escapeLogField(host) +
                            escapeLogField(target) + " " + proto) +
            "\" from " + std::string(from) + " - " + paint(statusColour, std::to_string(status)) +
            " " + std::to_string(bytes) + "B in " + paint(timeColour, formatDuration(took));
    return line;
}

void writeRequestLogLine(std::string line)
{
    // Joined before the write, so the text and its line end go out in one call and no other line
    // can land between them.
    line += '\n';
    writeSerialised(STDOUT_FILENO, line);
}

}  // namespace mossgate
