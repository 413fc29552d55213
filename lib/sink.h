// Packet sinks: the abstract interface that takes packets, and its generic
// operations.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "lib/grc.h"
#include "lib/pkt.h"

struct vesk_sink;

// Type record of a sink, slots in this order. Define a concrete sink as
//     struct vesk_foo_sink { vesk_sink sink; int fd; ... };  // sink first
//     static vesk_grc vesk_foo_sink_init(vesk_sink *s, va_list ap)
//     { auto *foo = reinterpret_cast<vesk_foo_sink *>(s);
//       foo->fd = va_arg(ap, int); ... }
//     const vesk_sink_type vesk_foo_sink_type = {
//         .size = sizeof(vesk_foo_sink), .init = vesk_foo_sink_init,
//         .write = vesk_foo_sink_write, .cleanup = vesk_foo_sink_cleanup };
//     vesk_grc vesk_foo_sink_create(vesk_sink **psink, int fd)
//     { return vesk_sink_create(psink, &vesk_foo_sink_type, fd); }
// The instance arrives zero-filled; it must need no constructor.
struct vesk_sink_type {
    size_t size;  // instance size in bytes, non-zero
    // Required. Initialises a zero-filled instance from the creation
    // arguments. On failure releases what it took itself and returns the code
    // (cleanup is not called).
    vesk_grc (*init)(vesk_sink *sink, va_list ap);
    // Optional (absent: valid).
    bool (*is_valid)(const vesk_sink *sink);
    // Required. Consumes pkt from *pos up to *end at most, moves *pos over
    // exactly what was consumed; consuming less is allowed. On failure
    // returns the code with *pos unchanged; an interrupted call returns the
    // errno-range EINTR code. Never given a void packet.
    vesk_grc (*write)(vesk_sink *sink, const vesk_pkt *pkt, vesk_pkt_pos *pos,
                      const vesk_pkt_pos *end);
    // Optional (absent: success). Writes out what is held back waiting for
    // more data, so that a following flush loses nothing.
    vesk_grc (*cut)(vesk_sink *sink);
    // Optional (absent: success). Pushes buffered data to its destination.
    vesk_grc (*flush)(vesk_sink *sink);
    // Optional (absent: nothing). The given direction (true: output) ended.
    void (*io_close)(vesk_sink *sink, bool output);
    // Optional (absent: nothing). Releases what the instance holds.
    void (*cleanup)(vesk_sink *sink);
};

// Base of every sink instance: its first member.
struct vesk_sink {
    const vesk_sink_type *type;
};

// The record exists, size is non-zero, init and write are present.
bool vesk_sink_type_is_valid(const vesk_sink_type *type);

// Allocates a zero-filled instance, stores the type and calls init with the
// arguments after `type`. On success stores the sink in *psink (owned by the
// caller; vesk_sink_destroy) and returns 0. Allocation failure: errno-range
// code; init failure: init's code, the instance freed without cleanup; *psink
// untouched in both cases. Pushes no messages.
vesk_grc vesk_sink_create(vesk_sink **psink, const vesk_sink_type *type, ...);

// The sink exists, its type is valid, and its is_valid (if any) says yes.
bool vesk_sink_is_valid(const vesk_sink *sink);

// With pos: one call of write from *pos to *end (end null: past the whole
// packet); returns its code. With pos null (end must be null too): writes the
// whole packet from a void position, calling write again while it returns 0
// or the EINTR code and the packet is not consumed; returns the last code.
vesk_grc vesk_sink_write(vesk_sink *sink, const vesk_pkt *pkt, vesk_pkt_pos *pos,
                         const vesk_pkt_pos *end);

vesk_grc vesk_sink_cut(vesk_sink *sink);                // cut, or 0
vesk_grc vesk_sink_flush(vesk_sink *sink);              // flush, or 0
void vesk_sink_io_close(vesk_sink *sink, bool output);  // io_close, or nothing

// Ignores null; otherwise cleanup (if any) and free.
void vesk_sink_destroy(vesk_sink *sink);
