// Tests of the UTF-8 accumulator, buffer validation and JSON escaping.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/utf8.h"

namespace {

struct AddCase {
    const char *name;
    std::vector<uint8_t> bytes;
    // For a refusal at the second byte this is 1: E0 80, ED A0, F0 8F and F4 90 all start with a
    // legal lead byte whose next byte is out of range for that lead. C0, C1, F5 and FF cannot
    // start a character, so they give 0.
    size_t accepted;  // bytes accepted before the first refusal (or all)
    bool complete;    // the accumulator holds a whole character at the end
    // Can differ from what the accumulator reached: 'A' followed by a zero byte is a valid buffer
    // of two characters, though the accumulator stops after the first.
    bool buf_valid;   // the bytes as a buffer are valid UTF-8
};

const AddCase add_cases[] = {
    {"ascii", {'A'}, 1, true, true},
    {"zero byte", {0x00}, 1, true, true},
    {"two bytes", {0xC3, 0xA9}, 2, true, true},
    {"two bytes cut by ascii", {0xC3, 0x41}, 1, false, false},
    {"three bytes", {0xE2, 0x82, 0xAC}, 3, true, true},
    {"three bytes cut short", {0xE2, 0x82}, 2, false, false},
    {"four bytes", {0xF0, 0x9F, 0x98, 0x80}, 4, true, true},
    {"max code point", {0xF4, 0x8F, 0xBF, 0xBF}, 4, true, true},
    {"overlong three", {0xE0, 0x80}, 1, false, false},
    {"overlong two", {0xC0, 0x80}, 0, false, false},
    {"overlong C1", {0xC1, 0xBF}, 0, false, false},
    {"overlong four", {0xF0, 0x8F}, 1, false, false},
    {"surrogate", {0xED, 0xA0}, 1, false, false},
    {"last before surrogates", {0xED, 0x9F, 0xBF}, 3, true, true},
    {"above U+10FFFF", {0xF4, 0x90}, 1, false, false},
    {"F5", {0xF5}, 0, false, false},
    {"FF", {0xFF}, 0, false, false},
    {"lone continuation", {0x80}, 0, false, false},
    {"complete takes no more", {'A', 0x00}, 1, true, true},
};

TEST(Utf8, AddTable)
{
    for (const AddCase &c : add_cases) {
        SCOPED_TRACE(c.name);
        vesk_utf8 utf8;
        vesk_utf8_reset(&utf8);
        size_t accepted = 0;
        for (uint8_t byte : c.bytes) {
            // Stopping at the first refusal leaves the accumulator in the state that the checks
            // below describe.
            if (!vesk_utf8_add(&utf8, byte))
                break;
            accepted++;
        }
        EXPECT_EQ(accepted, c.accepted);
        // A refused byte must not be stored, so the length equals the number of accepted bytes.
        EXPECT_EQ(utf8.len, c.accepted);
        EXPECT_EQ(vesk_utf8_is_complete(&utf8), c.complete);
        // A complete character still counts as started; only an accumulator holding no bytes is
        // not.
        EXPECT_EQ(vesk_utf8_is_started(&utf8), c.accepted != 0);
        EXPECT_EQ(vesk_utf8_is_empty(&utf8), c.accepted == 0);
        // Ended: complete, or a byte was refused.
        EXPECT_EQ(vesk_utf8_is_ended(&utf8), c.complete || accepted < c.bytes.size());
        // Validity here is about the held bytes being a possible beginning of a character, so E2
        // 82 passes although it is not complete, and so does an empty accumulator.
        EXPECT_TRUE(vesk_utf8_is_valid(&utf8));
        EXPECT_EQ(memcmp(utf8.buf, c.bytes.data(), utf8.len), 0);
        // Whole-buffer validity agrees with the accumulator.
        EXPECT_EQ(vesk_utf8_buf_is_valid(c.bytes.data(), c.bytes.size()), c.buf_valid);
    }
}

TEST(Utf8, RefusedByteIsNotTaken)
{
    vesk_utf8 utf8;
    vesk_utf8_reset(&utf8);
    ASSERT_TRUE(vesk_utf8_add(&utf8, 0xC3));
    EXPECT_FALSE(vesk_utf8_is_ended(&utf8));
    // 0x41 cannot continue C3. The refusal ends the sequence without completing it, and the caller
    // has to reset and offer the same byte again, as done below.
    EXPECT_FALSE(vesk_utf8_add(&utf8, 0x41));
    EXPECT_TRUE(vesk_utf8_is_ended(&utf8));
    EXPECT_FALSE(vesk_utf8_is_complete(&utf8));
    EXPECT_EQ(utf8.len, 1u);
    vesk_utf8_reset(&utf8);
    EXPECT_TRUE(vesk_utf8_add(&utf8, 0x41));
    EXPECT_TRUE(vesk_utf8_is_complete(&utf8));
}

TEST(Utf8, SeqListShape)
{
    size_t entries = 0;
    // The end mark is a row whose first range has last == 0. The first field would not do for this
    // test, since the row for ASCII starts at 0x00.
    while (vesk_utf8_seq_list[entries][0].last != 0)
        entries++;
    EXPECT_EQ(entries, 9u);
    EXPECT_EQ(vesk_utf8_seq_list[0][0].first, 0x00);
    EXPECT_EQ(vesk_utf8_seq_list[0][0].last, 0x7F);
    vesk_utf8 bad = {};
    // Two zero bytes can never be reached by adding: the first zero is already a complete
    // character.
    bad.len = 2;
    EXPECT_FALSE(vesk_utf8_is_valid(&bad));
    EXPECT_FALSE(vesk_utf8_is_valid(nullptr));
}

TEST(Utf8, BufValidity)
{
    // Several rows put 16 or 64 plain bytes before the bad ones, so a check that skips quickly
    // over ASCII must still stop at the right place and examine what follows.
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {std::string("\0", 1), true},
        {"plain ASCII text that is longer than one word", true},
        {"\xE2\x82", false},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"0123456789abcdef\xC3", false},                     // cut after the fast path
        {"0123456789abcdef\xED\xA0\x80 tail", false},        // surrogate after words
        {std::string(64, 'x') + "\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC3\xA9" + std::string(20, 'y'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(vesk_utf8_buf_is_valid(c.bytes.data(), c.bytes.size()), c.valid);
    }
    // A null buffer of length 0 is an empty, valid text, whereas a null string is refused.
    EXPECT_TRUE(vesk_utf8_buf_is_valid(nullptr, 0));
    EXPECT_FALSE(vesk_utf8_str_is_valid(nullptr));
    EXPECT_TRUE(vesk_utf8_str_is_valid("h\xC3\xA9"));
    EXPECT_FALSE(vesk_utf8_str_is_valid("h\xC3"));
}

// Escapes in two passes, first measuring and then filling an output of exactly that size, and
// returns the text without its terminating zero.
std::string escaped(const std::string &in)
{
    size_t need = vesk_json_esc_buf(nullptr, 0, in.data(), in.size());
    // The fill byte is not zero, so the terminator check below passes only if the call wrote the
    // zero itself.
    std::string out(need, '\xAA');
    EXPECT_EQ(vesk_json_esc_buf(out.data(), out.size(), in.data(), in.size()), need);
    EXPECT_EQ(out[need - 1], '\0');
    out.resize(need - 1);
    return out;
}

TEST(JsonEsc, Pieces)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"\t", "\\t"},
        {"\b\n\f\r", "\\b\\n\\f\\r"},
        {"\x01", "\\u0001"},
        {"\x0b", "\\u000b"},
        {"\x1f", "\\u001f"},
        {"\x7f", "\\u007f"},
        {std::string("\0", 1), "\\u0000"},
        {"/", "/"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"0123456789abcdef\"0123456789", "0123456789abcdef\\\"0123456789"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escaped(c.in), c.out);
    }
    // Of the five input bytes the quote and the backslash take two each, which makes 7, and the
    // terminating zero makes 8.
    EXPECT_EQ(vesk_json_esc_buf(nullptr, 0, "a\"b\\c", 5), 8u);
}

// A piece is written only if its length is less than the space remaining, which keeps room for the
// zero. For a"b with size 4, a leaves 3, the escaped quote (2 < 3) leaves 1, and b (1 < 1 is
// false) is dropped. Output stops at the first piece that does not fit, even if a later one would.
TEST(JsonEsc, BudgetNeverSplitsAPiece)
{
    struct Case {
        const char *in;
        size_t size;
        const char *out;  // what the output holds
        // The full size including the terminating zero, the same for every output size, so a
        // caller can detect truncation by comparing the two.
        size_t need;
    } cases[] = {
        {"a\"b", 3, "a", 5},  // the quote's 2 bytes are not < 2 remaining; b not written
        {"a\"b", 4, "a\\\"", 5},
        {"a\"b", 5, "a\\\"b", 5},
        {"abc", 1, "", 4},
        {"abc", 3, "ab", 4},
        {"\x01z", 6, "", 8},
        {"\xC3\xA9z", 2, "", 4},  // the two-byte character is not < 2 remaining
        {"\xC3\xA9z", 3, "\xC3\xA9", 4},
        {"\xC3\xA9z", 4, "\xC3\xA9z", 4},
        // Characters and the ASCII between them are still whole pieces.
        {"\xC3\xA9z\xE2\x82\xAC", 3, "\xC3\xA9", 7},
        {"\xC3\xA9z\xE2\x82\xAC", 4, "\xC3\xA9z", 7},
        {"\xC3\xA9z\xE2\x82\xAC", 6, "\xC3\xA9z", 7},
        {"\xC3\xA9z\xE2\x82\xAC", 7, "\xC3\xA9z\xE2\x82\xAC", 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " size " + std::to_string(c.size));
        // Larger than the biggest size in the table, 7, so the guard byte at out[c.size] is always
        // inside the array.
        char out[16];
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(vesk_json_esc_buf(out, c.size, c.in, strlen(c.in)), c.need);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(out[c.size], 'X');  // nothing written past the output
    }
    // With size 0 not even the terminating zero may be written.
    char untouched = 'X';
    EXPECT_EQ(vesk_json_esc_buf(&untouched, 0, "abc", 3), 4u);
    EXPECT_EQ(untouched, 'X');
}

TEST(JsonEsc, LongRunsAtEveryBudget)
{
    // Long plain runs take the block copy; the budget must cut them exactly.
    for (size_t run : {15u, 16u, 63u, 64u, 65u, 200u, 300u}) {
        std::string in = std::string(run, 'a') + "\"";
        std::string full = std::string(run, 'a') + "\\\"";
        // Runs one past full.size() + 1, the exact size needed, so too small, exact and roomy
        // outputs are all covered.
        for (size_t budget = 0; budget <= full.size() + 2; budget++) {
            SCOPED_TRACE(std::to_string(run) + " budget " + std::to_string(budget));
            std::string out(budget + 1, 'X');
            EXPECT_EQ(vesk_json_esc_buf(out.data(), budget, in.data(), in.size()), full.size() + 1);
            EXPECT_EQ(out[budget], 'X');
            if (budget == 0)
                continue;
            // Plain bytes may be cut anywhere, the two-byte escape may not. With a run of 15 the
            // full text is 17 bytes: budget 16 gives 15 bytes, budget 17 has one byte to spare but
            // still gives 15, and budget 18 gives all 17.
            size_t written = budget - 1 <= run           ? budget - 1
                             : budget - 1 >= full.size() ? full.size()
                                                         : run;
            EXPECT_EQ(std::string(out.c_str()), full.substr(0, written));
        }
    }
}

TEST(JsonEsc, AllocatingForms)
{
    char *out = vesk_json_aesc_str("say \"hi\"\n");
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "say \\\"hi\\\"\\n");
    free(out);
    // The length is passed explicitly, so the zero in the middle is escaped instead of ending the
    // text. As with the string form, the result is released with free.
    out = vesk_json_aesc_buf("a\0b", 3);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "a\\u0000b");
    free(out);
}

// The literals are split because a hex escape takes every hex digit after it, so the letter A
// would otherwise become part of \xC3.
TEST(JsonEsc, InvalidBytesMakeProgress)
{
    // Not valid UTF-8: each stray byte is copied as a piece of its own.
    EXPECT_EQ(escaped("\xC3"
                      "A\xFF\x80"),
              "\xC3"
              "A\xFF\x80");
}

TEST(JsonEsc, NibbleDigits)
{
    std::string digits;
    for (uint8_t v = 0; v < 16; v++)
        digits += vesk_nibble_digit(v);
    EXPECT_EQ(digits, "0123456789abcdef");
}

}  // namespace
