// Time strings: "h:m:s.frac" points in a recording, parsed one character at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Incremental parser of a time string such as "1:02:03.5", "62:03.5" or
// "3723.5": up to three colon-separated components (hours, minutes,
// seconds, counted from the last one) and an optional fraction of up to
// nine digits.  A zero-filled record is the reset state.
struct vesk_timestr_parser {
    int64_t parts[3];        // components in the order typed, each >= 0
    size_t part_count;       // components started, 0 to 3
    bool has_fraction;       // a "." has been seen
    size_t fraction_digits;  // digits after the ".", 0 to 9
    size_t fraction;         // value of those digits, 0 to 999999999
};

// Clear the parser to its reset state (nothing fed; yields zero).
void vesk_timestr_parser_reset(vesk_timestr_parser *parser);

// True when the parser is not null and its fields are in range.
bool vesk_timestr_parser_is_valid(const vesk_timestr_parser *parser);

// Offer one character.  Returns true when it was accepted (the parser
// changed); false when it was refused, leaving the parser unchanged.
// Digits, ":" (at most two) and one "." are accepted; a digit that would
// take a component above INT64_MAX, a tenth fraction digit, a ":" after the
// "." and every other character are refused.
bool vesk_timestr_parser_feed(vesk_timestr_parser *parser, char c);

// Take the value fed so far without changing the parser.  Returns true and
// stores a non-negative normal time value in *ts; returns false, leaving
// *ts untouched, when the seconds do not fit into 64 signed bits.
bool vesk_timestr_parser_yield(const vesk_timestr_parser *parser, struct timespec *ts);

// Convert a whole zero-terminated text, optionally surrounded by white
// space, to a time value.  Returns true and stores it in *ts when the text
// is one time string (an empty or blank text gives zero); false, leaving
// *ts untouched, otherwise.
bool vesk_timestr_to_timespec(const char *text, struct timespec *ts);
