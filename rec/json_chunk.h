// The message chunk: collects the body of one log message (timing string,
// input and output) within one payload budget shared by all its members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/grc.h"
#include "lib/pkt.h"
#include "rec/json_dispatcher.h"
#include "rec/json_stream.h"

// Window size bookkeeping of a chunk.
enum vesk_json_chunk_window_state : int {
    VESK_JSON_CHUNK_WINDOW_STATE_NONE = 0,      // no size recorded yet
    VESK_JSON_CHUNK_WINDOW_STATE_RESTATE = 1,   // a size is known and must be restated
    VESK_JSON_CHUNK_WINDOW_STATE_RESERVED = 2,  // the restatement is reserved, not written
    VESK_JSON_CHUNK_WINDOW_STATE_WRITTEN = 3,   // the current size is in the timing string
};

// The transactional fields of a chunk, as kept in a save slot.
struct vesk_json_chunk_store {
    size_t rem;
    char *timing_ptr;
    bool got_ts;
    struct timespec first_ts, last_ts;
    vesk_json_chunk_window_state window_state;
    uint16_t width, height;
};

struct vesk_json_chunk {
    vesk_json_dispatcher dispatcher;  // first member: the chunk is its container
    size_t size;                      // maximum payload, >= 32
    size_t rem;                       // payload bytes not yet reserved
    char *timing_buf;                 // the timing string (size bytes, owned)
    char *timing_ptr;                 // end of the timing string so far
    vesk_json_stream in_stream;       // input: '<' and '['
    vesk_json_stream out_stream;      // output: '>' and ']'
    bool got_ts;                      // the chunk has seen its first event
    struct timespec first_ts;         // time of the first event: the message's "pos"
    struct timespec last_ts;          // the time the timing string has reached
    vesk_json_chunk_window_state window_state;
    uint16_t width;                   // columns of the last recorded window size
    uint16_t height;                  // rows of the last recorded window size
    vesk_json_trx_act_fn act;         // vesk_json_chunk_trx_act
    uint32_t trx_mask;                // bit n: store n holds saved state
    vesk_json_chunk_store stores[VESK_JSON_TRX_STORE_NUM];
    // The time the last event of the previous message reached (valid with
    // got_floor_ts). No event is timed earlier than this, so that a sequence
    // left pending across messages can never make the recording's time go
    // back. Not transactional: it changes only when the chunk is emptied.
    bool got_floor_ts;
    struct timespec floor_ts;
};

// Clears the chunk and sets it up for a maximum payload of size bytes
// (>= 32): dispatcher, both streams, the timing buffer. Returns 0, or the
// errno-range code of an allocation failure after cleaning up. Pushes
// nothing.
vesk_grc vesk_json_chunk_init(vesk_json_chunk *chunk, size_t size);

// Cleans up both streams and frees the timing buffer.
void vesk_json_chunk_cleanup(vesk_json_chunk *chunk);

// Dispatcher and streams valid, size >= 32, rem <= size, the reserved bytes
// cover everything written, the timing string within its buffer.
bool vesk_json_chunk_is_valid(const vesk_json_chunk *chunk);

// Nothing reserved since the last empty (rem == size).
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
// clock cleared (remembering where it got to, see floor_ts), and a window
// size that was reserved or written becomes one to restate.
void vesk_json_chunk_empty(vesk_json_chunk *chunk);

// The chunk's act function: acts on its own store, then forwards to
// in_stream and out_stream. obj is the chunk.
void vesk_json_chunk_trx_act(unsigned store, vesk_json_trx_action action, void *obj);

// Formats the window record "=%hux%hu" into buf (size bytes, zero-terminated
// when size > 0) and returns the length the whole record needs.
size_t vesk_json_chunk_sprint_window(char *buf, size_t size, uint16_t width, uint16_t height);
