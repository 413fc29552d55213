// Packet sinks: the abstract interface that takes packets, and the helper
// that writes a whole packet through one.
#pragma once

#include <cstddef>
#include <memory>

#include "lib/grc.h"
#include "lib/pkt.h"

// A packet sink. A concrete sink derives from it, overrides write and
// whichever optional operations it has, and offers a factory
//     vesk_grc vesk_foo_sink_create(vesk_sink_ptr *psink, ...);
// that builds the instance with new (std::nothrow), stores it in *psink only
// on success and returns the errno-range ENOMEM code when memory runs out, or
// the code of what else failed (with nothing left behind). Sinks are owned
// through vesk_sink_ptr; destruction releases what the instance holds.
class vesk_sink {
public:
    vesk_sink() = default;
    vesk_sink(const vesk_sink &) = delete;
    vesk_sink &operator=(const vesk_sink &) = delete;
    virtual ~vesk_sink() = default;

    // The instance's invariants hold (default: true).
    virtual bool is_valid() const { return true; }
    // Consumes pkt from *pos up to *end at most (end is never null), moves
    // *pos over exactly what was consumed; consuming less is allowed. On
    // failure returns the code with *pos unchanged; an interrupted call
    // returns the errno-range EINTR code. Never given a void packet. Called
    // through vesk_sink_write.
    virtual vesk_grc write(const vesk_pkt *pkt, vesk_pkt_pos *pos, const vesk_pkt_pos *end) = 0;
    // Writes out what is held back waiting for more data, so that a
    // following flush loses nothing (default: success, nothing done).
    virtual vesk_grc cut() { return 0; }
    // Pushes buffered data to its destination (default: success).
    virtual vesk_grc flush() { return 0; }
    // Finished data is held back for write_held (default: false). A caller
    // that is about to wait for more packets writes it first.
    virtual bool holds() const { return false; }
    // Sends the finished data held back, not what is still being collected;
    // on failure holds it all still (default: success, nothing done).
    virtual vesk_grc write_held() { return 0; }
    // The given direction (true: output) ended (default: nothing).
    virtual void io_close(bool output) { (void)output; }
};

using vesk_sink_ptr = std::unique_ptr<vesk_sink>;

// With pos: one call of write from *pos to *end (end null: past the whole
// packet); returns its code. With pos null (end must be null too): writes the
// whole packet from a void position, calling write again while it returns 0
// or the EINTR code and the packet is not consumed; returns the last code.
vesk_grc vesk_sink_write(vesk_sink *sink, const vesk_pkt *pkt, vesk_pkt_pos *pos,
                         const vesk_pkt_pos *end);
