// The message source: packets unpacked, in order, from the log messages of a log reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/source.h"
#include "play/json_reader.h"

// Creation parameters of a message source.
struct vesk_json_source_params {
    vesk_json_reader_ptr reader;  // where messages come from (valid; the source takes it)
    const char *hostname;         // only messages with this "host"; null: any
    bool rec_filter;              // filter on "rec" (with `rec` below)
    const char *rec;              // with rec_filter: only messages with this
                                  // "rec"; null: only messages without "rec"
    const char *username;         // only messages with this "user"; null: any
    const char *terminal;         // messages must have this "term" (else the
                                  // read fails with code 15); null: any
    uint32_t session_id;          // only messages with this "session"; 0: any
    bool lax;                     // tolerate gaps in the message IDs
    size_t io_size;               // packet data buffer size, at least 4
};

// Creates a message source.  The strings of params are copied ("rec" only
// with rec_filter).  Only after everything else has been allocated does the
// source take over the reader (params->reader is then empty); on failure (the
// errno-range code when memory runs out) *psource is untouched and the
// reader stays the caller's.
//
// Reading (read, given a void packet) returns 0 with the next
// window or I/O packet (never an end-of-file packet), 0 with the packet
// still void when no packet is available now (reading again later goes on
// with the order checks intact, so a growing log can be followed), or a
// failure: the reader's and the parser's codes unchanged (2 to 12, 16, 17,
// json, curl and errno ranges), native code 13 ("Message ID is out of
// order": without lax an ID other than the last one plus 1, with lax an ID
// not above the last), 14 ("Packet timestamp is out of order": a packet
// earlier than the one before) or 15 ("Message terminal type mismatch").
// The first message may carry any ID.  Window packets that repeat the size
// already returned are dropped.  I/O data points into the source's buffer
// and is valid until the next read.  After a failure the message being
// unpacked is dropped and reading may go on with the next one.
//
// Location (loc_get, loc_fmt): the reader's ("line %zu",
// "message #%zu"); while a message is being unpacked and may still fail,
// the place where that message began (the reader's last location, or the
// one it had just before the message was read), so an error is reported at
// the message it concerns; right after a failure (other than EINTR), the
// place of the message or item that failed, also when the reader passed
// lines of other recordings on the way.  Format the location taken after
// a failure.
vesk_grc vesk_json_source_create(vesk_source_ptr *psource, vesk_json_source_params *params);
