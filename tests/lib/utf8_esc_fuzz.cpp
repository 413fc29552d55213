// Fuzz target: UTF-8 validation and JSON escaping against simple reference
// implementations, and escaped text parsed back by json-c.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <string>

#include "lib/utf8.h"

namespace {

// Validity by decoding code points: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated characters.
bool ref_is_valid(const uint8_t *p, size_t len)
{
    // Each turn starts at a lead byte and moves past one whole character, so a continuation byte
    // met here matches no lead pattern and is refused. An empty input is valid.
    size_t i = 0;
    while (i < len) {
        uint8_t b = p[i];
        size_t n;
        uint32_t cp;
        if (b < 0x80) {
            i++;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        // A character cut off by the end of the input is refused before its other bytes are read,
        // which keeps the loop below inside the buffer. E2 82 with len 2 gives n = 3, and 0 + 3 >
        // 2.
        if (i + n > len)
            return false;
        for (size_t k = 1; k < n; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds its low six bits: C3 A9 starts as 0x03 and becomes (0x03
            // << 6) | 0x29 = 0xE9.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Smallest code point that needs n bytes, indexed by n; entries 0 and 1 are never used. C0
        // 80 decodes to 0, which is below 0x80, and so is refused as overlong.
        static const uint32_t min_cp[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// Validity through the byte accumulator, as the stream encoder uses it.
bool acc_is_valid(const uint8_t *p, size_t len)
{
    vesk_utf8 utf8;
    vesk_utf8_reset(&utf8);
    for (size_t i = 0; i < len; i++) {
        if (!vesk_utf8_add(&utf8, p[i]))
            return false;
        // A complete character takes no further byte, so the accumulator has to be emptied before
        // the next one can start.
        if (vesk_utf8_is_ended(&utf8))
            vesk_utf8_reset(&utf8);
    }
    // Bytes still held here belong to a character that the end of the input cut short.
    return !vesk_utf8_is_started(&utf8);
}

// Escaping of valid input, one character at a time.
std::string ref_escape(const uint8_t *p, size_t len)
{
    std::string out;
    for (size_t i = 0; i < len; i++) {
        uint8_t b = p[i];
        switch (b) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            // DEL gets a numeric escape like the control characters, while bytes from 0x80 up are
            // copied, so multi-byte characters pass through unchanged.
            if (b < 0x20 || b == 0x7F) {
                char piece[7];
                snprintf(piece, sizeof(piece), "\\u%04x", b);
                out += piece;
            } else {
                out += static_cast<char>(b);
            }
        }
    }
    return out;
}

void check(bool cond, const char *what)
{
    if (!cond) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks an output budget; the rest is the input.
    size_t budget = size > 0 ? data[0] : 0;
    const uint8_t *in = size > 0 ? data + 1 : data;
    size_t len = size > 0 ? size - 1 : 0;

    bool valid = vesk_utf8_buf_is_valid(in, len);
    check(valid == ref_is_valid(in, len), "buf_is_valid matches the reference");
    check(valid == acc_is_valid(in, len), "buf_is_valid matches the accumulator");

    // With no output the call only measures. The result counts the terminating zero, so it is at
    // least 1 and need - 1 below cannot wrap.
    size_t need = vesk_json_esc_buf(nullptr, 0, in, len);
    std::string full(need, '\x5A');
    check(vesk_json_esc_buf(full.data(), need, in, len) == need, "same size when filling");
    // The terminator is tested first, so strlen runs only once a zero is known to lie inside the
    // string.
    check(full[need - 1] == '\0' && strlen(full.c_str()) <= need - 1, "terminated");
    full.resize(need - 1);

    // A short output holds a prefix of the whole text, and nothing more.
    std::string part(budget + 1, '\x5A');
    check(vesk_json_esc_buf(part.data(), budget, in, len) == need, "size independent of budget");
    check(part[budget] == '\x5A', "nothing written past the budget");
    if (budget > 0) {
        // The search is bounded by the budget, so a missing terminator shows up as written ==
        // budget instead of a read past the end.
        size_t written = strnlen(part.c_str(), budget);
        check(written < budget, "room kept for the terminating zero");
        check(full.compare(0, written, part.c_str(), written) == 0, "output is a prefix");
        check(need <= budget || written < need - 1, "overflow leaves the text short");
        if (need <= budget)
            check(written == need - 1, "whole text when it fits");
    }

    // The size and budget rules above hold for any bytes; the comparisons below are made for valid
    // UTF-8 only.
    if (!valid)
        return 0;
    check(full == ref_escape(in, len), "escaping matches the reference");
    std::string doc = "\"" + full + "\"";
    json_tokener_error error = json_tokener_success;
    json_object *back = json_tokener_parse_verbose(doc.c_str(), &error);
    check(back != nullptr && error == json_tokener_success, "escaped text parses");
    // Lengths are compared before the bytes, and memcmp is used because the input may itself
    // contain zero bytes.
    check(json_object_get_string_len(back) == static_cast<int>(len) &&
              memcmp(json_object_get_string(back), in, len) == 0,
          "parses back to the input");
    json_object_put(back);
    return 0;
}
