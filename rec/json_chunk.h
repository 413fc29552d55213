// The message chunk: collects the body of one log message (timing string,
// input and output) within one payload budget shared by all its members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/grc.h"
#include "lib/pkt.h"
#include "rec/json_budget.h"
#include "rec/json_stream.h"

struct vesk_json_chunk {
    vesk_json_budget budget;      // payload, timing string, clock, window size
    vesk_json_stream in_stream;   // input: '<' and '['
    vesk_json_stream out_stream;  // output: '>' and ']'
};

// Clears the chunk and sets it up for a maximum payload of size bytes
// (>= 32): the budget with its timing string, and both streams. Returns 0,
// or the errno-range code of an allocation failure after cleaning up.
// Pushes nothing. The budget refers to the streams: the chunk stays where
// it was initialised.
vesk_grc vesk_json_chunk_init(vesk_json_chunk *chunk, size_t size);

// Cleans up both streams and the budget.
void vesk_json_chunk_cleanup(vesk_json_chunk *chunk);

// Budget and streams valid, the reserved bytes cover everything written.
bool vesk_json_chunk_is_valid(const vesk_json_chunk *chunk);

// Nothing reserved since the last empty (the budget's rem == size).
bool vesk_json_chunk_is_empty(const vesk_json_chunk *chunk);

// Either stream holds an incomplete sequence.
bool vesk_json_chunk_is_pending(const vesk_json_chunk *chunk);

// Writes pkt (window or I/O) from *pos up to *end. True when everything up
// to end was written (also when nothing was left to write). False when only a
// part or nothing fitted, or for any other packet type: *pos then shows how
// far it got (what it passed is in the chunk; this may be nothing of the
// packet but a sequence pending from an earlier one, which the packet's first
// byte broke), and the caller sends and empties the chunk and calls again
// with the rest. Never a half character, escape, record or window size.
bool vesk_json_chunk_write(vesk_json_chunk *chunk, const vesk_pkt *pkt, vesk_pkt_pos *pos,
                           const vesk_pkt_pos *end);

// Ends the runs of the input, then the output stream, completing the
// timing string. Call before formatting a message.
void vesk_json_chunk_flush(vesk_json_chunk *chunk);

// Writes the pending incomplete sequences of both streams (input first) as
// invalid sequences. True when both are in the chunk (or nothing was
// pending); false, with nothing changed, when they do not both fit.
bool vesk_json_chunk_cut(vesk_json_chunk *chunk);

// Writes the pending incomplete sequence of one stream (output: true for the
// output stream) as an invalid sequence. True on success or with nothing
// pending; false, with nothing changed, when it does not fit. Used when both
// together cannot fit even into an empty chunk (a payload below 48 bytes).
bool vesk_json_chunk_cut_stream(vesk_json_chunk *chunk, bool output);

// Resets the chunk for the next message: the whole budget back, the timing
// string and both streams emptied (their pending sequences survive), the
// clock cleared (remembering where it got to, see the budget's floor_ts), and a window
// size that was reserved or written becomes one to restate.
void vesk_json_chunk_empty(vesk_json_chunk *chunk);
