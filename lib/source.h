// Packet sources: the abstract interface that hands out packets.
#pragma once

#include <cstddef>
#include <memory>

#include "lib/grc.h"
#include "lib/misc.h"
#include "lib/pkt.h"

// A packet source. A concrete source derives from it, overrides read and
// whichever optional operations it has, and offers a factory like a sink's
// (lib/sink.h): vesk_grc vesk_foo_source_create(vesk_source_ptr *psource, ...),
// *psource set only on success. Sources are owned through vesk_source_ptr;
// destruction releases what the instance holds.
class vesk_source {
public:
    vesk_source() = default;
    vesk_source(const vesk_source &) = delete;
    vesk_source &operator=(const vesk_source &) = delete;
    virtual ~vesk_source() = default;

    // The instance's invariants hold (default: true).
    virtual bool is_valid() const { return true; }
    // The current place in the source's input (default: 0).
    virtual size_t loc_get() const { return 0; }
    // A newly allocated text for a location, or null when memory runs out
    // (default: "unknown location"; vesk_source_loc_text gives the plain
    // "location %zu" for a source that counts but has no text of its own).
    virtual vesk_cstr loc_fmt(size_t loc) const;
    // Given a void packet, fills it (window, I/O or end-of-file) or leaves it
    // void when the input has ended; returns 0, or the code (the caller then
    // cleans the packet up and does not use it). Filled I/O data is normally
    // borrowed and valid until the next read or destruction.
    virtual vesk_grc read(vesk_pkt *pkt) = 0;
    // As read, but waits timeout_ms milliseconds at most (0: not at all):
    // leaves the packet void when nothing has come in by then, as at the end
    // of the input (default: read, for a source that never waits).
    virtual vesk_grc read_within(vesk_pkt *pkt, int timeout_ms)
    {
        (void)timeout_ms;
        return read(pkt);
    }
};

using vesk_source_ptr = std::unique_ptr<vesk_source>;

// "location %zu" as a newly allocated text; null when memory runs out.
vesk_cstr vesk_source_loc_text(size_t loc);
