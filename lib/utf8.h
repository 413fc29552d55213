// UTF-8 sequence accumulator, buffer validation and JSON string escaping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Allowed range of one byte of a sequence. A range with last == 0 ends an
// entry (no real range ends at 0x00: the one-byte range is 0x00-0x7F).
struct vesk_utf8_range {
    uint8_t first;
    uint8_t last;
};

// The well-formed UTF-8 byte sequences (Unicode Table 3-7): nine entries of
// one to four ranges, each entry closed by an ending range, the list closed
// by an entry whose first range is an ending range. Overlong forms,
// surrogates and values above U+10FFFF are not in it.
inline constexpr size_t VESK_UTF8_SEQ_LIST_LEN = 10;  // nine entries + the end
extern const vesk_utf8_range vesk_utf8_seq_list[VESK_UTF8_SEQ_LIST_LEN][5];

// Accumulator of one sequence. Plain value: copy it to save its state.
// All fields zero (vesk_utf8_reset) before first use and after each sequence.
struct vesk_utf8 {
    uint8_t buf[4];                // bytes accepted so far
    const vesk_utf8_range *range;  // allowed range of the next byte; an
                                   // ending range once complete
    size_t len;                    // bytes in buf, 0 to 4
    bool ended;                    // complete, or a byte was refused
};

// Clears all fields.
void vesk_utf8_reset(vesk_utf8 *utf8);

// Offers one byte. Returns true if it was taken into the sequence (ended is
// then set if that completed it), false if refused (ended is set, the byte is
// not taken and len is unchanged: a byte that cannot start a sequence leaves
// len 0). A refused byte is to be offered again after a reset.
bool vesk_utf8_add(vesk_utf8 *utf8, uint8_t byte);

inline bool vesk_utf8_is_started(const vesk_utf8 *utf8)
{
    return utf8->len != 0;
}
inline bool vesk_utf8_is_empty(const vesk_utf8 *utf8)
{
    return utf8->len == 0;
}
inline bool vesk_utf8_is_ended(const vesk_utf8 *utf8)
{
    return utf8->ended;
}

// len != 0 and no further byte expected: one whole well-formed character.
inline bool vesk_utf8_is_complete(const vesk_utf8 *utf8)
{
    return utf8->len != 0 && utf8->range->last == 0;
}

// The invariant: utf8 exists, len <= 4, and range is set when len != 0.
bool vesk_utf8_is_valid(const vesk_utf8 *utf8);

// True when buf[0..len) is a sequence of whole well-formed characters (an
// empty buffer is; a zero byte is a valid character). buf may be null when
// len is 0. No allocation; ASCII runs are checked a word at a time.
bool vesk_utf8_buf_is_valid(const void *buf, size_t len);

// False for a null text, else vesk_utf8_buf_is_valid of its bytes up to the
// terminating zero.
bool vesk_utf8_str_is_valid(const char *str);

// Writes the JSON-escaped input into out, as far as whole pieces fit while
// one byte stays free, and terminates it with a zero byte when out_size is
// not 0 (out may be null when out_size is 0). Returns the size needed for the
// whole escaped input, terminating zero included; the output is complete
// exactly when the result <= out_size. Escapes: \b \t \n \f \r, \" and \\,
// \u00XX (lower-case hex) for other bytes below 0x20 and for 0x7F; "/" and
// characters above 0x7F are copied. The input should be valid UTF-8; a byte
// that cannot be part of a whole character is copied as a piece of its own
// (the output is then not valid UTF-8 either). No allocation.
size_t vesk_json_esc_buf(char *out, size_t out_size, const void *in, size_t in_len);

// A newly allocated (malloc), zero-terminated escaped copy of the input,
// owned by the caller (free()); null when memory runs out (errno is set).
char *vesk_json_aesc_buf(const void *in, size_t in_len);

// vesk_json_aesc_buf of the text's bytes up to its terminating zero.
char *vesk_json_aesc_str(const char *str);

// The lower-case hexadecimal digit of a value 0 to 15.
constexpr char vesk_nibble_digit(uint8_t value)
{
    return "0123456789abcdef"[value & 0xf];
}

// How a one-byte character is written into a JSON string: \" \\ \b \t \n
// \f \r, \u00XX (lower-case hex) for the other bytes below 0x20 and for
// 0x7F, and any other byte as itself. The one escape table of the tools:
// the header texts and the recorded text of a log message use it alike.
struct vesk_json_esc_piece {
    char text[6];
    uint8_t len;  // 1 for a byte written as itself
};

inline constexpr std::array<vesk_json_esc_piece, 128> vesk_json_esc_pieces = [] {
    std::array<vesk_json_esc_piece, 128> t{};
    for (unsigned b = 0; b < 128; b++) {
        char short_esc = 0;
        switch (b) {
        case '"': short_esc = '"'; break;
        case '\\': short_esc = '\\'; break;
        case '\b': short_esc = 'b'; break;
        case '\t': short_esc = 't'; break;
        case '\n': short_esc = 'n'; break;
        case '\f': short_esc = 'f'; break;
        case '\r': short_esc = 'r'; break;
        default: break;
        }
        if (short_esc != 0)
            t[b] = {{'\\', short_esc}, 2};
        else if (b < 0x20 || b == 0x7F)
            t[b] = {{'\\', 'u', '0', '0', vesk_nibble_digit(static_cast<uint8_t>(b >> 4)),
                     vesk_nibble_digit(static_cast<uint8_t>(b))},
                    6};
        else
            t[b] = {{static_cast<char>(b)}, 1};
    }
    return t;
}();
