// Time strings: "h:m:s.frac" points in a recording, parsed one character at a time.
#include "play/timestr.h"

#include <cstring>

namespace {

// Multipliers of the components counted from the last one.
constexpr int64_t mul_list[3] = {1, 60, 3600};

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

void vesk_timestr_parser_reset(vesk_timestr_parser *parser)
{
    *parser = vesk_timestr_parser{};
}

bool vesk_timestr_parser_is_valid(const vesk_timestr_parser *parser)
{
    return parser != nullptr && parser->part_count <= 3 &&
           (!parser->has_fraction ||
            (parser->fraction_digits <= 9 && parser->fraction <= 999999999));
}

bool vesk_timestr_parser_feed(vesk_timestr_parser *parser, char c)
{
    if (c >= '0' && c <= '9') {
        int digit = c - '0';
        if (parser->has_fraction) {
            if (parser->fraction_digits >= 9)
                return false;
            parser->fraction = parser->fraction * 10 + digit;
            parser->fraction_digits++;
            return true;
        }
        size_t last = parser->part_count == 0 ? 0 : parser->part_count - 1;
        int64_t value = parser->part_count == 0 ? 0 : parser->parts[last];
        if (value > (INT64_MAX - digit) / 10)
            return false;
        parser->parts[last] = value * 10 + digit;
        parser->part_count = last + 1;
        return true;
    }
    if (c == ':') {
        if (parser->has_fraction || parser->part_count >= 3)
            return false;
        parser->parts[parser->part_count++] = 0;
        return true;
    }
    if (c == '.') {
        if (parser->has_fraction)
            return false;
        parser->has_fraction = true;
        parser->fraction_digits = 0;
        parser->fraction = 0;
        return true;
    }
    return false;
}

bool vesk_timestr_parser_yield(const vesk_timestr_parser *parser, struct timespec *ts)
{
    int64_t sec = 0;
    for (size_t i = 0; i < parser->part_count; i++) {
        int64_t mul = mul_list[parser->part_count - 1 - i];
        int64_t part = parser->parts[i];
        if (part > INT64_MAX / mul)
            return false;
        if (part * mul > INT64_MAX - sec)
            return false;
        sec += part * mul;
    }
    long nsec = 0;
    if (parser->has_fraction) {
        nsec = static_cast<long>(parser->fraction);
        for (size_t d = parser->fraction_digits; d < 9; d++)
            nsec *= 10;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = nsec;
    return true;
}

bool vesk_timestr_to_timespec(const char *text, struct timespec *ts)
{
    vesk_timestr_parser parser;
    vesk_timestr_parser_reset(&parser);
    const char *p = text;
    while (is_space(*p))
        p++;
    while (*p != '\0' && vesk_timestr_parser_feed(&parser, *p))
        p++;
    while (is_space(*p))
        p++;
    if (*p != '\0')
        return false;
    return vesk_timestr_parser_yield(&parser, ts);
}
