// The direct encoding of the stream encoder: whole runs of sequences encoded
// straight into a stream's buffers, with one reservation for all of them.
#include "rec/json_batch.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "rec/json_block.h"
#include "rec/json_budget.h"
#include "rec/json_pieces.h"

namespace {

using namespace vesk_json_enc;

// The most payload one sequence can take where no delay record and no window
// size can come: an invalid three-byte sequence (text: marker, digit, a
// carry digit and U+FFFD; array: slash, digit, and per byte a carry digit, a
// comma and three digits).
constexpr size_t BATCH_SEQ_COST_MAX = 23;

// Collects the records a batch writes to the timing string, to hand them to
// the budget in few calls; the order is the same, since nothing else writes
// to the timing string meanwhile.
struct timing_collector {
    // Made once per write: the buffer is left uninitialised.
    explicit timing_collector(vesk_json_budget &owner) : budget(owner) {}

    vesk_json_budget &budget;
    char buf[2048];
    size_t len = 0;
    size_t flushed = 0;  // bytes handed over so far

    // Room for one record of up to n bytes at the end of buf.
    char *space(size_t n)
    {
        if (len + n > sizeof(buf))
            flush();
        return buf + len;
    }
    void commit(size_t n) { len += n; }
    void flush()
    {
        if (len != 0)
            budget.write_timing(buf, len);
        flushed += len;
        len = 0;
    }
};

// How many of len plain characters an open text run (count *run, next
// digit at *dig) takes within room bytes, exactly as character by character:
// one byte each, two for the one that makes the count a digit longer.
// Advances the run over them and adds their cost to *cost.
size_t plain_fit(size_t *run, size_t *dig, size_t len, size_t room, size_t *cost)
{
    size_t n = 0, spent = 0;
    while (n < len && spent < room) {
        size_t k = len - n;
        if (k > *dig - *run - 1)
            k = *dig - *run - 1;
        if (k > room - spent)
            k = room - spent;
        n += k;
        *run += k;
        spent += k;
        if (n == len || *run + 1 != *dig || room - spent < 2)
            break;
        n++;
        (*run)++;
        spent += 2;
        *dig *= 10;
    }
    *cost += spent;
    return n;
}

// The most steps the direct encoding takes between two counts of the
// payload spent.
constexpr size_t BLOCK_STEPS_MAX = 64;

// The decimal digits of n, and the power of ten that gives it one more.
inline size_t count_digits(size_t n, size_t *next)
{
    if (n < 1000) [[likely]] {
        const size_t d = 1 + (n >= 10) + (n >= 100);
        *next = choose<size_t>(n >= 100, 1000, choose<size_t>(n >= 10, 100, 10));
        return d;
    }
    size_t d = 3, p = 1000;
    while (p <= n && p <= SIZE_MAX / 10) {
        p *= 10;
        d++;
    }
    *next = p;
    return d;
}

// The payload reserved for the records of open runs: marker and count of a
// text run, slash and count of a binary one. Sets the digit thresholds of
// the open runs (the power of ten above each count).
inline size_t open_cost(size_t run, size_t *dig, size_t bin_run, size_t *bin_dig)
{
    size_t next = 0, bin_next = 0;
    const size_t digits = count_digits(run, &next);
    const size_t bin_digits = count_digits(bin_run, &bin_next);
    *dig = choose(run != 0, next, *dig);
    *bin_dig = choose(bin_run != 0, bin_next, *bin_dig);
    return choose<size_t>(run != 0, 1 + digits, 0) +
           choose<size_t>(bin_run != 0, 1 + bin_digits, 0);
}

// A stream's lengths, runs and digit thresholds while a batch encodes: a
// copy that the compiler can hold in registers, since stores of text bytes
// may alias any memory.
struct member_counts {
    size_t txt_len, txt_run, txt_dig;
    size_t bin_len, bin_run, bin_dig;
};

// One direct encoding of data into a stream: the state of the steps, blocks
// and stretches below, as members of a value that lives on the stack of
// vesk_json_batch_write and whose address never leaves it, so that the
// compiler keeps the members in registers as it would locals; the timing
// collector, whose buffer is handed to the budget, stays outside.
struct batch {
    batch(const vesk_json_stream *s, timing_collector &collector, size_t room_left,
          const uint8_t *data, size_t data_len)
        : buf(data), len(data_len), room(room_left), roomy(room_left >= BATCH_SEQ_COST_MAX),
          limit(roomy ? room_left - BATCH_SEQ_COST_MAX : 0), txt(s->txt_buf), bin(s->bin_buf),
          txt_mark(s->txt_mark), bin_mark(s->bin_mark), infos(byte_infos()),
          timing(collector), c{s->txt_len, s->txt_run, s->txt_dig,
                               s->bin_len, s->bin_run, s->bin_dig}
    {}

    const uint8_t *const buf;  // the data
    const size_t len;
    const size_t room;  // the payload left in the message
    // The steps that do not check the room each time run while spent is at
    // most limit; the last sequences are counted one by one.
    const bool roomy;
    const size_t limit;
    char *const txt, *const bin;  // the stream's buffers
    const char txt_mark, bin_mark;
    const byte_info *const infos;
    timing_collector &timing;
    size_t timing_len = 0;  // timing.len, out of memory while in the loop
    size_t spent = 0;       // payload taken so far
    size_t i = 0;           // bytes of the data encoded
    member_counts c;        // the stream's counts so far
    bool accepted = false;  // a byte was taken into a sequence
    // The sequence the step is inside: bytes of it still to come after the
    // current one (0 at a sequence's start) and whether it is well formed.
    size_t seq_left = 0;
    bool seq_valid = false;

    // Where the encoding stood, to tell the payload taken since: what the
    // members and the timing string grew, and what the records of the open
    // runs need on top.
    struct position {
        member_counts counts;
        size_t timing, open;
    };
    position here()
    {
        return {c, timing.flushed + timing_len,
                open_cost(c.txt_run, &c.txt_dig, c.bin_run, &c.bin_dig)};
    }
    size_t spent_since(const position &from)
    {
        return (c.txt_len - from.counts.txt_len) + (c.bin_len - from.counts.bin_len) +
               (timing.flushed + timing_len - from.timing) +
               open_cost(c.txt_run, &c.txt_dig, c.bin_run, &c.bin_dig) - from.open;
    }

    // One byte without a branch on its value: on binary data every such
    // branch would go either way at random. A sequence's start decides from
    // the up to three bytes after it how long the sequence is and whether it
    // is well formed; its other bytes follow that verdict, so that nothing
    // but a few counters carries from one byte to the next. Needs the four
    // bytes at buf + i (which the caller ensures). It leaves spent and the
    // digit thresholds to be worked out after a block of steps.
    void step()
    {
        const uint8_t *const p = buf + i;
        const one_byte &e = one_bytes[p[0]];
        uint32_t head4;
        memcpy(&head4, p, 4);
        // How many bytes a sequence starting here takes, as the accumulator
        // would, and whether they make a whole character.
        const bool m1 = static_cast<uint8_t>((head4 >> 8) - e.first) < e.width;
        const bool m2 = m1 & (e.need >= 2) & ((head4 >> 16 & 0xC0) == 0x80);
        const bool m3 = m2 & (e.need >= 3) & ((head4 >> 24 & 0xC0) == 0x80);
        const size_t taken = 1u + m1 + m2 + m3;
        const bool starts = seq_left == 0;
        const bool valid = choose(starts, taken == e.whole, seq_valid);
        seq_left = choose<size_t>(starts, taken - 1, seq_left - 1);
        seq_valid = valid;

        // A sequence of the other kind ends the current run.
        const bool bin_open = c.bin_run != 0;
        const bool ends = starts & (valid == bin_open) & (c.txt_run != 0);
        if ((c.txt_run | c.bin_run) < 256) [[likely]] {
            if (timing_len > sizeof(timing.buf) - 16) [[unlikely]] {
                timing.len = timing_len;
                timing.flush();
                timing_len = 0;
            }
            char *const rec = timing.buf + timing_len;
            const uint64_t head = static_cast<uint8_t>(choose(bin_open, bin_mark, txt_mark)) |
                                  count_words[c.txt_run].word << 8;
            memcpy(rec, &head, 8);
            const size_t at = 1 + count_words[c.txt_run].len;
            memcpy(rec + at, &slash_count_words[c.bin_run].word, 8);
            const size_t rec_len =
                at + choose<size_t>(bin_open, slash_count_words[c.bin_run].len, 0);
            timing_len += choose<size_t>(ends, rec_len, 0);
            c.txt_run = choose<size_t>(ends, 0, c.txt_run);
            c.bin_run = choose<size_t>(ends, 0, c.bin_run);
        } else if (ends) {
            size_t run = c.txt_run, brun = c.bin_run;
            timing.len = timing_len;
            write_meta(timing, txt_mark, bin_mark, &run, &brun);
            timing_len = timing.len;
            c.txt_run = run;
            c.bin_run = brun;
        }

        // The text: a character's bytes, or U+FFFD at the start of an
        // invalid sequence.
        c.txt_run += starts;
        const uint64_t piece = choose(valid, e.valid_word, replacement_word);
        const size_t piece_len =
            choose<size_t>(valid, e.valid_len, choose<size_t>(starts, sizeof(replacement_char), 0));
        memcpy(txt + c.txt_len, &piece, 8);  // within the slack
        c.txt_len += piece_len;

        // The array: each byte of an invalid sequence, after a comma unless
        // it is the first entry.
        const bool invalid = !valid;
        c.bin_run += invalid;
        const bool first = c.bin_len == 0;
        const uint64_t entry_word = e.entry_word >> (first * 8);
        const size_t entry_len = (e.entry_len - first) & (0 - static_cast<size_t>(invalid));
        memcpy(bin + c.bin_len, &entry_word, 8);  // within the slack
        c.bin_len += entry_len;
        i++;
    }

#if VESK_JSON_BLOCKS
    // Encodes the sequences that start in the first reach (at most 61)
    // bytes at p, the data at buf + i or a copy of it, all at once from the
    // block's masks: the text is copied between the bytes that need an
    // escape or stand for an invalid sequence, the array takes every invalid
    // byte, and a record ends each run. Needs 80 bytes at p, and the three
    // after each start to be data. Stops before a long stretch of plain
    // characters, which is copied whole elsewhere. False, with nothing
    // done, when the block would take more than the room left.
    bool block(const uint8_t *const p, size_t reach)
    {
        const block_masks m = classify_block(p);
        // Up to the first sequence that starts at reach or later.
        size_t k = reach + std::min<size_t>(64 - reach, std::countr_zero(m.starts >> reach));
        uint64_t plain16 = m.plain & m.plain >> 1;
        plain16 &= plain16 >> 2;
        plain16 &= plain16 >> 4;
        plain16 &= plain16 >> 8;
        const uint64_t stretch = plain16 & ~(m.plain << 1) & ~uint64_t{1};
        if (stretch != 0)
            k = std::min<size_t>(k, std::countr_zero(stretch));
        const uint64_t commit = bits_below(k);

        // Room for a record per byte (eight bytes each, one long one) and
        // what their stores overwrite.
        if (timing_len > sizeof(timing.buf) - 640) {
            timing.len = timing_len;
            timing.flush();
            timing_len = 0;
        }
        const position origin = here();

        // The text: plain bytes and whole characters as they are, escapes,
        // and U+FFFD for each invalid sequence, whose other bytes are not
        // text.
        char *out = txt + c.txt_len;
        uint64_t special = ((m.ascii & ~m.plain) | (~m.valid & m.starts)) & commit;
        // The sequences started before each byte, where the records need
        // them (the baseline instruction set counts bits slowly).
        uint8_t starts_before[64];
        const bool dense = count_bits(special) > 8;
        if (dense) {
            // Binary data: byte by byte, each one's text by its class.
            // Four bytes a turn: those past the block have class 0, which
            // writes nothing.
            uint8_t classes[64];
            class_bytes(m.valid & commit, m.starts & commit, classes, starts_before);
            for (size_t j = 0; j < k; j += 4) {
                for (size_t n = j; n < j + 4; n++) {
                    const word_piece &w = byte_class_texts[p[n] << 2 | classes[n]];
                    memcpy(out, &w.word, 8);
                    out += w.len;
                }
            }
        } else {
            size_t from = 0;
            for (; special != 0; special &= special - 1) {
                const size_t j = std::countr_zero(special);
                out = copy_short(out, p + from, j - from);
                const uint8_t b = p[j];
                const bool escape = (m.valid >> j & 1) != 0;  // else U+FFFD
                const uint64_t piece = choose(escape, text_words[b].word, replacement_word);
                memcpy(out, &piece, 8);
                out += choose<size_t>(escape, text_words[b].len, sizeof(replacement_char));
                from = j + 1 + std::countr_zero(m.starts >> j >> 1);
            }
            out = copy_short(out, p + from, k - from);
        }
        c.txt_len = static_cast<size_t>(out - txt);

        // The array: every invalid byte, the first entry without a comma.
        char *bout = bin + c.bin_len;
        uint64_t invalid = ~m.valid & commit;
        if (invalid != 0 && c.bin_len == 0) {
            const word_piece &w = count_words[p[std::countr_zero(invalid)]];
            memcpy(bout, &w.word, 8);
            bout += w.len;
            invalid &= invalid - 1;
        }
        for (; invalid != 0; invalid &= invalid - 1) {
            const word_piece &w = entry_words[p[std::countr_zero(invalid)]];
            memcpy(bout, &w.word, 8);
            bout += w.len;
        }
        c.bin_len = static_cast<size_t>(bout - bin);

        // The records: a run ends where the kind of sequence changes, so
        // the ends of text and binary runs take turns. With no run open,
        // the first sequence's kind counts as the open one's.
        const uint64_t open_valid =
            choose<uint64_t>(c.txt_run == 0, m.valid & 1, c.bin_run == 0 ? 1 : 0);
        uint64_t change = (m.valid ^ (m.valid << 1 | open_valid)) & m.starts & commit;
        bool binary = open_valid == 0;
        size_t run = c.txt_run, brun = c.bin_run, run_from = 0;
        char *rec = timing.buf + timing_len;
        size_t started = 0;  // sequences started before run_from
        // Writes the record of the run that the next change ends.
        auto end_run = [&](size_t started_to) {
            const size_t j = std::countr_zero(change);
            change &= change - 1;
            if (!binary) {
                rec = put_record(rec, txt_mark, run + started_to - started, 0);
            } else {
                rec = put_record(rec, bin_mark, run + started_to - started, brun + j - run_from);
                brun = 0;
            }
            run = 0;
            binary = !binary;
            run_from = j;
            started = started_to;
        };
        if (dense) {
            // Binary data: mostly a few characters, then a few invalid
            // bytes, so a text run's record and the next binary run's go
            // out together, digits by arithmetic where all are below ten.
            const uint64_t pair_base = static_cast<uint8_t>(txt_mark) | uint64_t{'0'} << 8 |
                                       uint64_t{static_cast<uint8_t>(bin_mark)} << 16 |
                                       uint64_t{'0'} << 24 | uint64_t{'/'} << 32 |
                                       uint64_t{'0'} << 40;
            if (binary && change != 0)
                end_run(starts_before[std::countr_zero(change)]);
            while (change != 0) {
                const size_t j = std::countr_zero(change);
                change &= change - 1;
                const size_t started_to = starts_before[j];
                const size_t text = run + started_to - started;
                if (change == 0) {
                    rec = put_record(rec, txt_mark, text, 0);
                    binary = true;
                    run_from = j;
                    started = started_to;
                    run = 0;
                    break;
                }
                const size_t j2 = std::countr_zero(change);
                change &= change - 1;
                const size_t started_to2 = starts_before[j2];
                const size_t chars = started_to2 - started_to, bytes = j2 - j;
                if ((text | chars | bytes) < 10) [[likely]] {
                    const uint64_t pair = pair_base + (text << 8) + (chars << 24) + (bytes << 40);
                    memcpy(rec, &pair, 8);
                    rec += 6;
                } else {
                    rec = put_record(rec, txt_mark, text, 0);
                    rec = put_record(rec, bin_mark, chars, bytes);
                }
                run_from = j2;
                started = started_to2;
                run = 0;
            }
        } else {
            while (change != 0) {
                const uint64_t before = (change & (0 - change)) - 1;
                end_run(count_bits(m.starts & before));
            }
        }
        c.txt_run = run + count_bits(m.starts & commit) - started;
        c.bin_run = brun + choose<size_t>(binary, k - run_from, 0);
        timing_len = static_cast<size_t>(rec - timing.buf);

        const size_t cost = spent_since(origin);
        if (spent + cost > room) {
            c = origin.counts;
            timing_len = origin.timing - timing.flushed;  // nothing flushed since
            return false;
        }
        spent += cost;
        i += k;
        return true;
    }
#endif

    // A stretch of plain characters at i continues a long text run: copied
    // whole. The caller checks that four bytes are there.
    bool plain_run_goes_on() const
    {
        return c.txt_run >= 8 && c.bin_run == 0 && all_plain<4>(buf + i);
    }

#if VESK_JSON_BLOCKS
    // Whole blocks while they fit, then blocks of the length that the room
    // left should take at the last block's cost per byte (a block that does
    // not fit costs as much as one that does); the steps finish what is
    // left. The end of the data is encoded from a copy in tail, where 80
    // bytes can be read.
    void blocks()
    {
        uint8_t tail[80 + 64];
        for (size_t reach = 61; reach >= 8 && i + 3 + reach <= len && roomy && spent <= limit;) {
            if (i + 4 <= len && plain_run_goes_on())
                break;  // copied whole by plain_stretch
            // Text with an escape here and there: the steps take the few
            // bytes before the next stretch of plain characters for less
            // than a block costs.
            if (i + 16 <= len && all_plain<8>(buf + i + 8))
                break;
            const uint8_t *p = buf + i;
            if (i + 80 > len) {
                memset(tail, 0, sizeof(tail));
                memcpy(tail, buf + i, len - i);
                p = tail;
                reach = std::min(reach, len - i - 3);
            }
            const size_t from = i, spent0 = spent;
            if (!block(p, reach)) {
                reach /= 2;
                continue;
            }
            // Bytes per 16 bytes of cost, 7/8 of what the last block took;
            // divided only when the room left is short of a whole block.
            const size_t took = i - from, cost = std::max<size_t>(spent - spent0, 1);
            if ((room - spent) * took * 14 < 61 * 16 * cost)
                reach = (room - spent) * (took * 14 / cost) / 16;
            else
                reach = 61;
        }
    }
#endif

    // Blocks of steps within which the room cannot run out; the payload
    // spent and the digit thresholds follow from the lengths and runs after
    // each block. A block starts at most steps sequences and ends with the
    // last of them, whose bytes and the four in view of each stay within
    // the data.
    void steps()
    {
        bool blocked = false;
        while (!blocked && i + 7 <= len && roomy && spent <= limit) {
            const size_t steps =
                std::min(BLOCK_STEPS_MAX, (limit - spent) / BATCH_SEQ_COST_MAX + 1);
            const size_t end = std::min(i + steps, len - 6);
            const position origin = here();
            while (i < end || seq_left != 0) {
                if (seq_left == 0 && plain_run_goes_on()) {
                    blocked = true;
                    break;
                }
                step();
            }
            spent += spent_since(origin);
        }
    }

    // How a step of the loop below ended.
    enum outcome {
        GO_ON,    // encoded; more may follow
        PENDING,  // the data ends inside a sequence, left to pend by the caller
        FULL,     // the next sequence does not fit into the message
    };

    // Copies the stretch of plain characters at i that plain_run_goes_on
    // found, as far as it fits.
    outcome plain_stretch()
    {
        size_t plain = 4;
        while (i + plain + 8 <= len && all_plain<8>(buf + i + plain))
            plain += 8;
        while (i + plain < len && is_plain(buf[i + plain]))
            plain++;
        size_t run = c.txt_run, dig = c.txt_dig, cost = 0;
        size_t n = plain_fit(&run, &dig, plain, room - spent, &cost);
        if (n == 0)
            return FULL;
        c.txt_run = run;
        c.txt_dig = dig;
        spent += cost;
        memcpy(txt + c.txt_len, buf + i, n);
        c.txt_len += n;
        i += n;
        accepted = true;
        return GO_ON;
    }

    // The general step: one sequence of any length, counted exactly.
    outcome general_step()
    {
        const byte_info info = infos[buf[i]];
        size_t n = 1;
        bool valid = info.cls == BYTE_PLAIN || info.cls == BYTE_ESCAPED;
        if (info.cls == BYTE_LEAD && i + 4 <= len) {
            // Its end is among the four bytes here.
            const uint8_t *const p = buf + i;
            const bool m1 = p[1] >= info.next_first && p[1] <= info.next_last;
            const bool m2 = m1 && info.need >= 2 && (p[2] & 0xC0) == 0x80;
            const bool m3 = m2 && info.need >= 3 && (p[3] & 0xC0) == 0x80;
            n = 1u + m1 + m2 + m3;
            valid = n == 1u + info.need;
        } else if (info.cls == BYTE_LEAD) {
            vesk_utf8 u;
            vesk_utf8_reset(&u);
            size_t k = i;
            while (k < len && vesk_utf8_add(&u, buf[k])) {
                k++;
                if (vesk_utf8_is_ended(&u))
                    break;
            }
            if (!vesk_utf8_is_ended(&u))
                return PENDING;
            n = u.len;
            valid = vesk_utf8_is_complete(&u);
        }
        size_t cost = 0;
        auto reserve = [&cost](size_t k) {
            cost += k;
            return true;
        };
        member_counts t = c;  // becomes c if the sequence fits
        // Room for the record here, so that a sequence that does not fit
        // can be taken back.
        if (timing_len > sizeof(timing.buf) - META_LEN_MAX) {
            timing.len = timing_len;
            timing.flush();
            timing_len = 0;
        }
        timing.len = timing_len;
        if (valid == (t.bin_run != 0))
            write_meta(timing, txt_mark, bin_mark, &t.txt_run, &t.bin_run);
        if (valid) {
            put_txt(reserve, txt, &t.txt_len, &t.txt_run, &t.txt_dig, buf + i, n);
        } else {
            put_txt(reserve, txt, &t.txt_len, &t.txt_run, &t.txt_dig, replacement_char,
                    sizeof(replacement_char));
            put_bin(reserve, bin, &t.bin_len, &t.bin_run, &t.bin_dig, buf + i, n);
        }
        if (spent + cost > room)
            return FULL;  // left for the next message
        accepted = accepted || info.cls != BYTE_STRAY;
        timing_len = timing.len;
        c = t;
        spent += cost;
        i += n;
        return GO_ON;
    }

    // Encodes as much of the data as the room takes; *full as for
    // vesk_json_batch_write.
    void run(bool *full)
    {
        while (i < len && spent < room) {
            const size_t fast_from = i;
#if VESK_JSON_BLOCKS
            blocks();
#endif
            steps();
            // Whether the loop took a byte into a sequence, as the
            // accumulator would: one that can start one. Found at once on
            // almost any data.
            for (size_t k = fast_from; k < i && !accepted; k++)
                accepted = one_bytes[buf[k]].starts != 0;
            if (i >= len)
                break;
            const outcome o =
                i + 4 <= len && plain_run_goes_on() ? plain_stretch() : general_step();
            if (o == FULL)
                *full = true;
            if (o != GO_ON)
                break;
        }
        timing.len = timing_len;
        timing.flush();
    }
};

}  // namespace

size_t vesk_json_batch_write(vesk_json_stream *s, vesk_json_budget &budget, const vesk_pkt *pkt,
                             const uint8_t *buf, size_t len, bool *full)
{
    timing_collector timing{budget};
    batch b(s, timing, budget.room(), buf, len);
    b.run(full);
    if (b.spent != 0) {
        [[maybe_unused]] bool reserved = budget.reserve(b.spent);
        assert(reserved);  // spent never exceeds room
    }
    s->txt_len = b.c.txt_len;
    s->txt_run = b.c.txt_run;
    s->txt_dig = b.c.txt_dig;
    s->bin_len = b.c.bin_len;
    s->bin_run = b.c.bin_run;
    s->bin_dig = b.c.bin_dig;
    if (b.accepted)
        s->ts = pkt->timestamp;
    return b.i;
}
