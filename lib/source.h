// Packet sources: the abstract interface that hands out packets, and its
// generic operations.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "lib/grc.h"
#include "lib/pkt.h"

struct vesk_source;

// Type record of a source, slots in this order. A concrete source is defined
// like a concrete sink (lib/sink.h): a record whose first member is a
// vesk_source, a constant vesk_source_type and a create function that calls
// vesk_source_create with its arguments.
struct vesk_source_type {
    size_t size;  // instance size in bytes, non-zero
    // Required. Initialises a zero-filled instance from the creation
    // arguments; on failure releases what it took and returns the code
    // (cleanup is not called).
    vesk_grc (*init)(vesk_source *source, va_list ap);
    // Optional (absent: valid).
    bool (*is_valid)(const vesk_source *source);
    // Optional, required when loc_fmt is present (absent: location 0).
    // The current place in the source's input.
    size_t (*loc_get)(const vesk_source *source);
    // Optional. A newly allocated (malloc) text for a location, owned by the
    // caller; null on allocation failure.
    char *(*loc_fmt)(const vesk_source *source, size_t loc);
    // Required. Given a void packet, fills it (window, I/O or end-of-file) or
    // leaves it void when the input has ended; returns 0, or the code (the
    // caller then cleans the packet up and does not use it). Filled I/O data
    // is normally borrowed and valid until the next read or destruction.
    vesk_grc (*read)(vesk_source *source, vesk_pkt *pkt);
    // Optional (absent: nothing). Releases what the instance holds.
    void (*cleanup)(vesk_source *source);
};

// Base of every source instance: its first member.
struct vesk_source {
    const vesk_source_type *type;
};

// The record exists, size is non-zero, init and read are present, and
// loc_get is present whenever loc_fmt is.
bool vesk_source_type_is_valid(const vesk_source_type *type);

// As vesk_sink_create: zero-filled instance, type stored, init called with
// the arguments after `type`; on success *psource is set (owned by the
// caller; vesk_source_destroy). Failures leave *psource untouched.
vesk_grc vesk_source_create(vesk_source **psource, const vesk_source_type *type, ...);

// The source exists, its type is valid, and its is_valid (if any) says yes.
bool vesk_source_is_valid(const vesk_source *source);

// loc_get's result, or 0 without one.
size_t vesk_source_loc_get(const vesk_source *source);

// A newly allocated (malloc) text owned by the caller: loc_fmt's result, or
// "unknown location" without loc_get, or "location %zu". Null when memory
// runs out.
char *vesk_source_loc_fmt(const vesk_source *source, size_t loc);

// read's result.
vesk_grc vesk_source_read(vesk_source *source, vesk_pkt *pkt);

// Ignores null; otherwise cleanup (if any) and free.
void vesk_source_destroy(vesk_source *source);
