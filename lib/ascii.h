// Small ASCII helpers shared by the HTTP servers' parsers and the terminal
// tools: hex digits and case-folding compares.  Header only, so a program
// that takes these links nothing more.
#pragma once

#include <string_view>

// The value of a hexadecimal digit of either case, or -1.
constexpr int vesk_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr char vesk_ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal texts when ASCII letters are compared without regard to case (other
// bytes, UTF-8 included, compare as they are; no locale is consulted).
constexpr bool vesk_ascii_equal_fold(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (vesk_ascii_lower(a[i]) != vesk_ascii_lower(b[i]))
            return false;
    }
    return true;
}
