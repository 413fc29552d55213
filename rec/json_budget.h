// The payload budget of one log message, which a message chunk lends to its
// two stream encoders: the payload bytes left, the timing string they pay
// for, the message clock, and the restatement of the window size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/grc.h"
#include "rec/json_stream.h"

// Window size bookkeeping of a message.
enum vesk_json_window_state : int {
    VESK_JSON_WINDOW_STATE_NONE = 0,      // no size recorded yet
    VESK_JSON_WINDOW_STATE_RESTATE = 1,   // a size is known and must be restated
    VESK_JSON_WINDOW_STATE_RESERVED = 2,  // the restatement is reserved, not written
    VESK_JSON_WINDOW_STATE_WRITTEN = 3,   // the current size is in the timing string
};

// The fields of a budget that a step may change and a mark keeps.
struct vesk_json_budget_counts {
    size_t rem;                // payload bytes not yet reserved
    size_t timing_len;         // bytes of the timing string written so far
    bool got_ts;               // the message has seen its first event
    struct timespec first_ts;  // time of the first event: the message's "pos"
    struct timespec last_ts;   // the time the timing string has reached
    vesk_json_window_state window_state;
    uint16_t width;   // columns of the last recorded window size
    uint16_t height;  // rows of the last recorded window size
};

// Where a message's body stood: the budget's counts and those of both
// streams (a delay or window record ends the runs of both). A small value
// that a step which may run out of room keeps on its stack; rewinding to it
// leaves the budget and both streams exactly as they were, so no half
// character, escape, record or window size ever stays behind.
struct vesk_json_budget_mark {
    vesk_json_budget_counts budget;
    vesk_json_stream_counts in, out;
};

struct vesk_json_budget : vesk_json_budget_counts {
    size_t size;       // maximum payload, >= 32
    char *timing_buf;  // the timing string (size bytes, owned)
    // The time the last event of the previous message reached (valid with
    // got_floor_ts). No event is timed earlier than this, so that a sequence
    // left pending across messages can never make the recording's time go
    // back. Changes only when the budget is emptied; no mark keeps it.
    bool got_floor_ts;
    struct timespec floor_ts;
    vesk_json_stream *in;   // the input stream (not owned)
    vesk_json_stream *out;  // the output stream (not owned)

    // Sets up an empty budget of size bytes (>= 32) over the two streams of
    // its chunk and allocates the timing string. Returns 0, or the
    // errno-range code of an allocation failure. Pushes nothing.
    vesk_grc init(size_t payload, vesk_json_stream *in_stream, vesk_json_stream *out_stream);
    // Frees the timing string.
    void cleanup();

    vesk_json_budget_mark mark() const;
    void rewind(const vesk_json_budget_mark &m);

    // The payload bytes not yet reserved, before any pending restatement of
    // the window size. Encoding may count on it without reserving byte by
    // byte only once it has reserved something in the message, when no
    // restatement can be pending any more.
    size_t room() const { return rem; }

    // Takes len bytes of payload, plus the restated window size when it is
    // due; false, with nothing taken, when they are not available.
    bool reserve(size_t len);

    // Appends len reserved bytes to the timing string, after the restated
    // window size when that is reserved and not yet written, so that it
    // always comes first.
    void write_timing(const char *buf, size_t len);

    // Moves the clock to ts (never earlier than the previous message's
    // end), writing a delay record for a step of a millisecond or more,
    // after ending both streams' runs. False when the record does not fit;
    // the caller rewinds to its mark.
    bool advance(const struct timespec &ts);

    // Records a window size at ts: nothing when it is the one recorded
    // last (after the first), else both runs ended, the clock advanced and
    // the window record written. False when it does not fit (or could not
    // be formatted); the caller rewinds to its mark.
    bool write_window(uint16_t new_width, uint16_t new_height, const struct timespec &ts);

    // Ends the runs of the input, then the output stream.
    void end_runs();

    // Resets the budget for the next message: the whole payload back, the
    // timing string empty, the clock cleared (remembering where it got to,
    // see floor_ts), and a window size that was reserved or written becomes
    // one to restate. The streams are emptied by their chunk.
    void empty();

    // rem <= size, the timing string within its buffer.
    bool is_valid() const;
};

// Formats the window record "=%hux%hu" into buf (size bytes, zero-terminated
// when size > 0) and returns the length the whole record needs.
size_t vesk_json_budget_sprint_window(char *buf, size_t size, uint16_t width, uint16_t height);
