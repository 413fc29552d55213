// Small ASCII helpers shared by mossgate's parsers: hex digits and case-folding compares.
#pragma once

#include <string_view>

namespace mossgate {

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal texts when ASCII letters are compared without regard to case (other
// bytes, UTF-8 included, compare as they are; no locale is consulted).
constexpr bool equalFold(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace mossgate
