// UTF-8 sequence accumulator, buffer validation and JSON string escaping.
#include "lib/utf8.h"

#include <array>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <immintrin.h>
#endif

// Unicode Table 3-7, Well-Formed UTF-8 Byte Sequences. constexpr, so that
// the tables below are built from it at compile time and work even for
// callers in other units' static initialisers.
constexpr vesk_utf8_range vesk_utf8_seq_list[VESK_UTF8_SEQ_LIST_LEN][5] = {
    {{0x00, 0x7F}, {0, 0}},
    {{0xC2, 0xDF}, {0x80, 0xBF}, {0, 0}},
    {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}, {0, 0}},
    {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}, {0, 0}},
    {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}, {0, 0}},
    {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}, {0, 0}},
    {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}, {0, 0}},
    {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}, {0, 0}},
    {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}, {0, 0}},
    {{0, 0}},
};

namespace {

constexpr bool vesk_utf8_range_is_end(const vesk_utf8_range *range)
{
    return range->last == 0;
}

constexpr bool vesk_utf8_range_has(const vesk_utf8_range *range, uint8_t byte)
{
    return range->first <= byte && byte <= range->last;
}

// Index of the sequence-list entry a byte starts, or -1; a table built at
// compile time, so the hot paths do not scan the list.
constexpr std::array<int8_t, 256> vesk_utf8_lead_index = [] {
    std::array<int8_t, 256> index{};
    for (int byte = 0; byte < 256; byte++) {
        index[byte] = -1;
        for (int8_t entry = 0; !vesk_utf8_range_is_end(&vesk_utf8_seq_list[entry][0]); entry++) {
            if (vesk_utf8_range_has(&vesk_utf8_seq_list[entry][0], static_cast<uint8_t>(byte))) {
                index[byte] = entry;
                break;
            }
        }
    }
    return index;
}();

// What a byte that starts a sequence asks of the bytes after it: the
// sequence length (0: the byte starts none) and the ranges of bytes 2 to 4
// as first byte and span. Built from the sequence list at compile time, so
// that the hot paths check a character without walking the list.
struct vesk_utf8_lead {
    uint8_t len;
    uint8_t first[3];
    uint8_t span[3];
};

constexpr std::array<vesk_utf8_lead, 256> vesk_utf8_leads = [] {
    std::array<vesk_utf8_lead, 256> leads{};
    for (int byte = 0; byte < 256; byte++) {
        int index = vesk_utf8_lead_index[byte];
        if (index < 0)
            continue;
        const vesk_utf8_range *range = vesk_utf8_seq_list[index];
        vesk_utf8_lead &lead = leads[byte];
        lead.len = 1;
        for (range++; !vesk_utf8_range_is_end(range); range++, lead.len++) {
            lead.first[lead.len - 1] = range->first;
            lead.span[lead.len - 1] = static_cast<uint8_t>(range->last - range->first);
        }
    }
    return leads;
}();

// Length of the well-formed character at p (1 to 4), or 0 when the bytes
// from p do not make one within len bytes.
size_t vesk_utf8_char_len(const uint8_t *p, size_t len)
{
    const vesk_utf8_lead &lead = vesk_utf8_leads[p[0]];
    size_t n = lead.len;
    if (n == 0 || n > len)
        return 0;
    auto fits = [&](size_t k) {
        return static_cast<uint8_t>(p[k] - lead.first[k - 1]) <= lead.span[k - 1];
    };
    bool ok = n < 2 || fits(1);
    if (n > 2)
        ok = ok && fits(2);
    if (n > 3)
        ok = ok && fits(3);
    return ok ? n : 0;
}

// Bytes of leading 8-byte words without a byte above 0x7F.
size_t vesk_utf8_ascii_words(const uint8_t *p, size_t len)
{
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t word;
        memcpy(&word, p + i, sizeof(word));
        if ((word & 0x8080808080808080ull) != 0)
            break;
    }
    return i;
}

// How escaping treats each byte.
enum vesk_esc_class : uint8_t {
    VESK_ESC_PLAIN,  // copied as is
    VESK_ESC_PIECE,  // written as its escape (vesk_json_esc_pieces)
    VESK_ESC_MULTI,  // starts (or should start) a multi-byte character
};

constexpr std::array<uint8_t, 256> vesk_esc_class_of = [] {
    std::array<uint8_t, 256> cls{};
    for (int byte = 0; byte < 256; byte++) {
        if (byte >= 0x80)
            cls[byte] = VESK_ESC_MULTI;
        else if (vesk_json_esc_pieces[byte].len != 1)
            cls[byte] = VESK_ESC_PIECE;
        else
            cls[byte] = VESK_ESC_PLAIN;
    }
    return cls;
}();

// Output state of one escaping call: whole pieces are written while they
// fit with one byte left for the terminating zero; after the first piece
// that does not fit nothing more is written.
struct vesk_esc_out {
    char *pos;
    size_t space;
    bool overflow;

    void piece(const void *bytes, size_t n)
    {
        if (!overflow && n < space)
            copy(static_cast<const uint8_t *>(bytes), n);
        else
            overflow = true;
    }

    // A run of one-byte pieces: as many as fit, the rest overflow.
    void run(const uint8_t *bytes, size_t n)
    {
        if (overflow)
            return;
        size_t fit = space > 0 ? space - 1 : 0;
        if (fit > n)
            fit = n;
        copy(bytes, fit);
        if (fit < n)
            overflow = true;
    }

    // Appends n bytes that are known to fit. Short copies are done with
    // two overlapping moves instead of a call.
    void copy(const uint8_t *bytes, size_t n)
    {
        if (n >= 16) {
            memcpy(pos, bytes, n);
        } else if (n >= 8) {
            memcpy(pos, bytes, 8);
            memcpy(pos + n - 8, bytes + n - 8, 8);
        } else if (n >= 4) {
            memcpy(pos, bytes, 4);
            memcpy(pos + n - 4, bytes + n - 4, 4);
        } else if (n >= 2) {
            memcpy(pos, bytes, 2);
            memcpy(pos + n - 2, bytes + n - 2, 2);
        } else if (n == 1) {
            *pos = static_cast<char>(*bytes);
        }
        pos += n;
        space -= n;
    }
};

#ifdef __SSE2__
// Mask of the bytes of v that escaping copies unchanged (0x20 to 0x7E
// except '"' and '\\'), one bit per byte.
inline unsigned vesk_esc_plain_mask(__m128i v)
{
    // Signed compares: bytes from 0x80 up are negative, so not above 0x1F.
    __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)),
                               _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
    __m128i special =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(special, ok)));
}

// Copies leading 64-byte blocks of plain bytes from p to out while they fit
// in space with one byte to spare; returns the bytes copied.
typedef size_t (*vesk_esc_blocks_fn)(char *out, size_t space, const uint8_t *p, size_t len);

size_t vesk_esc_blocks_sse2(char *out, size_t space, const uint8_t *p, size_t len)
{
    size_t i = 0;
    for (; i + 64 <= len && space - i > 64; i += 64) {
        const __m128i *in = reinterpret_cast<const __m128i *>(p + i);
        __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1);
        __m128i v2 = _mm_loadu_si128(in + 2), v3 = _mm_loadu_si128(in + 3);
        if ((vesk_esc_plain_mask(v0) & vesk_esc_plain_mask(v1) & vesk_esc_plain_mask(v2) &
             vesk_esc_plain_mask(v3)) != 0xFFFF)
            break;
        __m128i *dst = reinterpret_cast<__m128i *>(out + i);
        _mm_storeu_si128(dst, v0);
        _mm_storeu_si128(dst + 1, v1);
        _mm_storeu_si128(dst + 2, v2);
        _mm_storeu_si128(dst + 3, v3);
    }
    return i;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) inline uint32_t vesk_esc_plain_mask_avx2(__m256i v)
{
    __m256i ok = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(0x1F)),
                                  _mm256_cmpgt_epi8(_mm256_set1_epi8(0x7F), v));
    __m256i special = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(special, ok)));
}

__attribute__((target("avx2"))) size_t vesk_esc_blocks_avx2(char *out, size_t space,
                                                            const uint8_t *p, size_t len)
{
    size_t i = 0;
    for (; i + 64 <= len && space - i > 64; i += 64) {
        const __m256i *in = reinterpret_cast<const __m256i *>(p + i);
        __m256i v0 = _mm256_loadu_si256(in), v1 = _mm256_loadu_si256(in + 1);
        if ((vesk_esc_plain_mask_avx2(v0) & vesk_esc_plain_mask_avx2(v1)) != 0xFFFFFFFFu)
            break;
        __m256i *dst = reinterpret_cast<__m256i *>(out + i);
        _mm256_storeu_si256(dst, v0);
        _mm256_storeu_si256(dst + 1, v1);
    }
    return i;
}
#endif

// The block copier for this processor: the first call picks it. A constant
// initial value, so that it works before dynamic initialisation too.
size_t vesk_esc_blocks_pick(char *out, size_t space, const uint8_t *p, size_t len);
vesk_esc_blocks_fn vesk_esc_blocks = vesk_esc_blocks_pick;

size_t vesk_esc_blocks_pick(char *out, size_t space, const uint8_t *p, size_t len)
{
    vesk_esc_blocks = vesk_esc_blocks_sse2;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        vesk_esc_blocks = vesk_esc_blocks_avx2;
#endif
    return vesk_esc_blocks(out, space, p, len);
}
#endif

// Writes the run of plain bytes from p, at most len of them, and returns
// its length. Sixteen bytes are classified at a time; once a run has proved
// long, whole blocks that are plain and fit are copied with vector moves.
size_t vesk_esc_plain_copy(vesk_esc_out *o, const uint8_t *p, size_t len)
{
    size_t i = 0;
#ifdef __SSE2__
    bool blocks_tried = false;
    while (i + 16 <= len) {
        if (i >= 64 && !blocks_tried) {
            blocks_tried = true;
            if (!o->overflow && o->space > 64) {
                size_t n = vesk_esc_blocks(o->pos, o->space, p + i, len - i);
                o->pos += n;
                o->space -= n;
                i += n;
                continue;
            }
        }
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        unsigned mask = vesk_esc_plain_mask(v);
        if (mask != 0xFFFF) {
            size_t n = static_cast<size_t>(__builtin_ctz(~mask));
            o->run(p + i, n);
            return i + n;
        }
        o->run(p + i, 16);
        i += 16;
    }
#endif
    size_t start = i;
    while (i < len && vesk_esc_class_of[p[i]] == VESK_ESC_PLAIN)
        i++;
    o->run(p + start, i - start);
    return i;
}

// Length of the text from p that escaping copies unchanged, whole
// characters of two to four bytes and the ASCII between them, starting with
// a character of `first` bytes. It stops before a byte that escapes or is
// not part of a whole character, and before a run of 16 plain ASCII bytes,
// which the vector path copies faster.
size_t vesk_esc_text_span(const uint8_t *p, size_t len, size_t first)
{
    size_t j = first;
    size_t plain_start = j;
    while (j < len) {
        uint8_t cls = vesk_esc_class_of[p[j]];
        if (cls == VESK_ESC_PLAIN) {
            if (++j - plain_start == 16)
                return plain_start;
            continue;
        }
        if (cls != VESK_ESC_MULTI)
            break;
        size_t n = vesk_utf8_char_len(p + j, len - j);
        if (n == 0)
            break;
        j += n;
        plain_start = j;
    }
    return j;
}

// Writes such a text piece by piece, when it may not fit whole.
void vesk_esc_span_pieces(vesk_esc_out *o, const uint8_t *p, size_t len)
{
    for (size_t j = 0; j < len && !o->overflow;) {
        size_t n = p[j] < 0x80 ? 1 : vesk_utf8_char_len(p + j, len - j);
        o->piece(p + j, n);
        j += n;
    }
}

}  // namespace

void vesk_utf8_reset(vesk_utf8 *utf8)
{
    *utf8 = vesk_utf8{};
}

bool vesk_utf8_add(vesk_utf8 *utf8, uint8_t byte)
{
    if (utf8->len != 0) {
        // A complete sequence takes no more bytes either.
        if (vesk_utf8_range_is_end(utf8->range) || !vesk_utf8_range_has(utf8->range, byte)) {
            utf8->ended = true;
            return false;
        }
    } else {
        int index = vesk_utf8_lead_index[byte];
        if (index < 0) {
            utf8->ended = true;
            return false;
        }
        utf8->range = vesk_utf8_seq_list[index];
    }
    utf8->buf[utf8->len++] = byte;
    utf8->range++;
    if (vesk_utf8_range_is_end(utf8->range))
        utf8->ended = true;
    return true;
}

bool vesk_utf8_is_valid(const vesk_utf8 *utf8)
{
    return utf8 != nullptr && utf8->len <= 4 && (utf8->len == 0 || utf8->range != nullptr);
}

bool vesk_utf8_buf_is_valid(const void *buf, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    size_t i = 0;
    while (i < len) {
        if (p[i] < 0x80) {
            // Long ASCII runs a word at a time, short ones (mixed text) byte
            // by byte.
            i += vesk_utf8_ascii_words(p + i, len - i);
            while (i < len && p[i] < 0x80)
                i++;
            continue;
        }
        size_t n = vesk_utf8_char_len(p + i, len - i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool vesk_utf8_str_is_valid(const char *str)
{
    return str != nullptr && vesk_utf8_buf_is_valid(str, strlen(str));
}

size_t vesk_json_esc_buf(char *out, size_t out_size, const void *in, size_t in_len)
{
    const uint8_t *p = static_cast<const uint8_t *>(in);
    vesk_esc_out o = {out, out_size, false};
    size_t need = 0;
    size_t i = 0;
    while (i < in_len) {
        uint8_t byte = p[i];
        switch (vesk_esc_class_of[byte]) {
        case VESK_ESC_PLAIN: {
            size_t run = vesk_esc_plain_copy(&o, p + i, in_len - i);
            need += run;
            i += run;
            break;
        }
        case VESK_ESC_PIECE: {
            const vesk_json_esc_piece &piece = vesk_json_esc_pieces[byte];
            o.piece(piece.text, piece.len);
            need += piece.len;
            i++;
            break;
        }
        default: {
            size_t n = vesk_utf8_char_len(p + i, in_len - i);
            if (n == 0) {
                // A byte that is not part of a whole character is a piece
                // of its own, so that any input makes progress.
                o.piece(p + i, 1);
                need++;
                i++;
                break;
            }
            // The character and the text copied unchanged after it, in one
            // move when it all fits.
            size_t span = vesk_esc_text_span(p + i, in_len - i, n);
            if (!o.overflow && span < o.space)
                o.copy(p + i, span);
            else
                vesk_esc_span_pieces(&o, p + i, span);
            need += span;
            i += span;
            break;
        }
        }
    }
    if (out_size != 0)
        *o.pos = '\0';
    return need + 1;
}

char *vesk_json_aesc_buf(const void *in, size_t in_len)
{
    size_t size = vesk_json_esc_buf(nullptr, 0, in, in_len);
    char *out = static_cast<char *>(malloc(size));
    if (out == nullptr)
        return nullptr;
    vesk_json_esc_buf(out, size, in, in_len);
    return out;
}

char *vesk_json_aesc_str(const char *str)
{
    return vesk_json_aesc_buf(str, strlen(str));
}
