// The tables of the block path of the stream encoder.
#include "rec/json_block.h"

#if VESK_JSON_BLOCKS

namespace vesk_json_enc {

// A record of a short run after its marker: the character count, and for
// a binary run (a byte count other than 0) the slash and the byte count;
// index count * 16 + byte count, both below 16.
constinit const std::array<word_piece, 256> short_records = [] {
    std::array<word_piece, 256> t{};
    for (unsigned run = 0; run < 16; run++) {
        for (unsigned bin_run = 0; bin_run < 16; bin_run++) {
            word_piece w = count_words[run];
            if (bin_run != 0) {
                w.word |= slash_count_words[bin_run].word << 8 * w.len;
                w.len += slash_count_words[bin_run].len;
            }
            t[run << 4 | bin_run] = w;
        }
    }
    return t;
}();

// A byte's text by its class, index byte * 4 + 2 * (part of a character of
// the text member) + (starts a sequence): nothing for the later bytes of an
// invalid sequence, U+FFFD for its first, and the byte itself or its escape
// in a character.
constinit const std::array<word_piece, 1024> byte_class_texts = [] {
    std::array<word_piece, 1024> t{};
    for (unsigned b = 0; b < 256; b++) {
        t[b << 2 | 0] = {0, 0};
        t[b << 2 | 1] = {replacement_word, 3};
        t[b << 2 | 2] = t[b << 2 | 3] = b < 0x80 ? text_words[b] : word_piece{b, 1};
    }
    return t;
}();

}  // namespace vesk_json_enc

#endif
