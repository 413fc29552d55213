// The block path of the stream encoder on x86-64: SSE2 compares turn 64
// bytes of terminal data into bit masks that say, all at once, which bytes
// start a sequence, which belong to a character of the text member and which
// are written as themselves, plus the helpers that write a block's text and
// records from those masks (used by rec/json_batch.cpp).
#pragma once

#include "rec/json_pieces.h"

#if defined(__SSE2__)
#define VESK_JSON_BLOCKS 1

#include <bit>
#include <emmintrin.h>

namespace vesk_json_enc {

// A record of a short run after its marker: the character count, and for
// a binary run (a byte count other than 0) the slash and the byte count;
// index count * 16 + byte count, both below 16.
extern const std::array<word_piece, 256> short_records;

// A byte's text by its class, index byte * 4 + 2 * (part of a character of
// the text member) + (starts a sequence): nothing for the later bytes of an
// invalid sequence, U+FFFD for its first, and the byte itself or its escape
// in a character.
extern const std::array<word_piece, 1024> byte_class_texts;

// The bytes of a 64-byte block as bit masks, bit j for byte j. The block
// starts at the start of a sequence; what a sequence starting at byte j is
// depends on the bytes up to j + 3, so the masks are exact for sequences
// starting at byte 60 or before.
struct block_masks {
    uint64_t ascii;   // below 0x80
    uint64_t plain;   // written into text as itself
    uint64_t starts;  // starts a sequence
    uint64_t valid;   // belongs to a character of the text member: a
                      // well-formed sequence other than NUL
};

// Whether each byte of the four vectors passes a test, as one mask.
template <class Test>
inline uint64_t mask_of(const __m128i v[4], Test test)
{
    uint64_t m = 0;
    for (unsigned k = 0; k < 4; k++)
        m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(test(v[k])))) << 16 * k;
    return m;
}

// Classifies 64 bytes the way the UTF-8 accumulator would, sequence by
// sequence from the first byte, but all at once: a lead byte always starts
// a sequence, and the bytes it takes follow from the three after it.
inline block_masks classify_block(const uint8_t *p)
{
    __m128i v[4];
    for (unsigned k = 0; k < 4; k++)
        v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
    // Bytes compared as signed: 0x80 to 0xFF are -128 to -1.
    auto in = [](__m128i x, int lo, int hi) {  // lo <= x <= hi, -128 < lo, hi < 127
        return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                             _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    auto below = [](__m128i x, int hi) {  // x <= hi
        return _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1)));
    };
    auto is = [](__m128i x, int b) {
        return _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(b)));
    };
    const uint64_t high = mask_of(v, [](__m128i x) { return x; });
    const uint64_t plain = mask_of(v, [&](__m128i x) {
        return _mm_andnot_si128(_mm_or_si128(is(x, '"'), is(x, '\\')), in(x, 0x20, 0x7E));
    });
    const uint64_t cont = mask_of(v, [&](__m128i x) { return below(x, -65); });        // 80-BF
    const uint64_t cont_a0 = mask_of(v, [&](__m128i x) { return in(x, -96, -65); });   // A0-BF
    const uint64_t cont_90 = mask_of(v, [&](__m128i x) { return in(x, -112, -65); });  // 90-BF
    const uint64_t lead2 = mask_of(v, [&](__m128i x) { return in(x, -62, -33); });     // C2-DF
    const uint64_t lead3 = mask_of(v, [&](__m128i x) { return in(x, -32, -17); });     // E0-EF
    const uint64_t lead4 = mask_of(v, [&](__m128i x) { return in(x, -16, -12); });     // F0-F4
    const uint64_t e0 = mask_of(v, [&](__m128i x) { return is(x, 0xE0); });
    const uint64_t ed = mask_of(v, [&](__m128i x) { return is(x, 0xED); });
    const uint64_t f0 = mask_of(v, [&](__m128i x) { return is(x, 0xF0); });
    const uint64_t f4 = mask_of(v, [&](__m128i x) { return is(x, 0xF4); });
    const uint64_t nul = mask_of(v, [&](__m128i x) { return is(x, 0); });

    // Leads whose next byte is outside their narrower range: E0 needs
    // A0-BF, ED 80-9F, F0 90-BF, F4 80-8F.
    const uint64_t next_a0 = cont_a0 >> 1, next_90 = cont_90 >> 1;
    const uint64_t refused = (e0 & ~next_a0) | (ed & next_a0) | (f0 & ~next_90) | (f4 & next_90);
    const uint64_t lead = lead2 | lead3 | lead4;
    // A lead that takes its second, third and fourth byte.
    const uint64_t m1 = lead & (cont >> 1) & ~refused;
    const uint64_t m2 = m1 & (lead3 | lead4) & (cont >> 2);
    const uint64_t m3 = m2 & lead4 & (cont >> 3);
    const uint64_t whole = (lead2 & m1) | (lead3 & m2) | (lead4 & m3);
    const uint64_t ascii = ~high;
    return {ascii, plain, ~(m1 << 1 | m2 << 2 | m3 << 3),
            (ascii & ~nul) | whole | whole << 1 | (whole & (lead3 | lead4)) << 2 |
                (whole & lead4) << 3};
}

// The number of bits set in x. Without the POPCNT instruction, which the
// baseline instruction set lacks, one compiler calls a library function.
inline unsigned count_bits(uint64_t x)
{
#if defined(__POPCNT__)
    return static_cast<unsigned>(std::popcount(x));
#else
    x -= x >> 1 & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + (x >> 2 & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
#endif
}

// Bytes of 0xFF where the bits of m16 are set, byte j for bit j.
inline __m128i bytes_of_bits(uint32_t m16)
{
    __m128i x = _mm_cvtsi32_si128(static_cast<int>(m16));
    x = _mm_unpacklo_epi8(x, x);
    x = _mm_unpacklo_epi16(x, x);
    x = _mm_unpacklo_epi32(x, x);  // the low byte of m16 eight times, then the high one
    const __m128i bit = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
    return _mm_cmpeq_epi8(_mm_and_si128(x, bit), bit);
}

// For each of 64 bytes its class, 2 * (part of a whole character) + (starts
// a sequence), and the number of sequences started before it.
inline void class_bytes(uint64_t valid, uint64_t starts, uint8_t classes[64],
                        uint8_t starts_before[64])
{
    __m128i carried = _mm_setzero_si128();
    for (unsigned k = 0; k < 4; k++) {
        const __m128i v = bytes_of_bits(static_cast<uint32_t>(valid >> 16 * k) & 0xFFFF);
        const __m128i s = _mm_and_si128(
            bytes_of_bits(static_cast<uint32_t>(starts >> 16 * k) & 0xFFFF), _mm_set1_epi8(1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(classes + 16 * k),
                         _mm_or_si128(_mm_and_si128(v, _mm_set1_epi8(2)), s));
        // Sums of the bytes before each, in four doubling steps.
        __m128i sum = _mm_slli_si128(s, 1);
        sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 1));
        sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 2));
        sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 4));
        sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 8));
        sum = _mm_add_epi8(sum, carried);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(starts_before + 16 * k), sum);
        // The count before the next vector: the last sum and the last start.
        const __m128i total = _mm_add_epi8(sum, s);
        carried = _mm_set1_epi8(static_cast<char>(_mm_extract_epi16(total, 7) >> 8));
    }
}

// Bits 0 to n - 1 (n up to 64).
inline uint64_t bits_below(size_t n)
{
    return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

// Copies n bytes (up to 64) by whole pieces of 16, 32 or 64 bytes: the
// source must have that many readable, the destination room for them.
inline char *copy_short(char *out, const uint8_t *src, size_t n)
{
    memcpy(out, src, 16);
    if (n > 16) [[unlikely]] {
        memcpy(out + 16, src + 16, 16);
        if (n > 32)
            memcpy(out + 32, src + 32, 32);
    }
    return out + n;
}
// Formats a run's record at rec (at least 42 bytes, of which up to 16 may
// be overwritten by a short one): marker and character count, then for a
// binary run slash and byte count (0 for a text run). Returns its end.
inline char *put_record(char *rec, char mark, size_t run, size_t bin_run)
{
    if ((run | bin_run) < 16) [[likely]] {
        const word_piece &w = short_records[run << 4 | bin_run];
        const uint64_t head = static_cast<uint8_t>(mark) | w.word << 8;
        memcpy(rec, &head, 8);
        return rec + 1 + w.len;
    }
    if ((run | bin_run) < 256) {
        const uint64_t head = static_cast<uint8_t>(mark) | count_words[run].word << 8;
        memcpy(rec, &head, 8);
        const size_t at = 1 + count_words[run].len;
        memcpy(rec + at, &slash_count_words[bin_run].word, 8);
        return rec + at + (bin_run != 0 ? slash_count_words[bin_run].len : 0);
    }
    return rec + format_meta(rec, mark, mark, run, bin_run);
}

}  // namespace vesk_json_enc

#endif
