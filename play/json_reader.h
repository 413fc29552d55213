// Log readers: the abstract interface that yields one parsed JSON log message at a time.
#pragma once

#include <cstdarg>
#include <cstddef>

#include <json-c/json.h>

#include "lib/grc.h"

struct vesk_json_reader;

// Type record of a reader, slots in this order. A concrete reader is a
// record whose FIRST member is a vesk_json_reader, valid when zero-filled
// (plain fields only), a constant vesk_json_reader_type and a create
// function that calls vesk_json_reader_create with its own arguments (see
// lib/misc.h, vesk_obj_create).
struct vesk_json_reader_type {
    size_t size;  // instance size in bytes, the vesk_json_reader included
    // Required. Initialises a zero-filled instance from the creation
    // arguments; on failure releases what it took and returns the code
    // (cleanup is not called).
    vesk_grc (*init)(vesk_json_reader *reader, va_list ap);
    // Optional (absent: valid). Deep validity check.
    bool (*is_valid)(const vesk_json_reader *reader);
    // Optional, required when loc_fmt is present. The current place in the
    // input (a line number, a message index).
    size_t (*loc_get)(const vesk_json_reader *reader);
    // Optional. A newly allocated (malloc) text for a location, owned by the
    // caller; null on allocation failure.
    char *(*loc_fmt)(const vesk_json_reader *reader, size_t loc);
    // Required. See vesk_json_reader_read.
    vesk_grc (*read)(vesk_json_reader *reader, json_object **pobj);
    // Optional. Releases everything the instance owns (not the record).
    void (*cleanup)(vesk_json_reader *reader);
    // Optional. The location of the value the last read returned, or of
    // the item it failed at.
    size_t (*loc_last)(const vesk_json_reader *reader);
    // Optional. A newly allocated (malloc) text that tells more about the
    // failure the last read returned (an HTTP status), or null for none.
    char *(*err_fmt)(const vesk_json_reader *reader);
};

// Base of every reader instance: its first member.
struct vesk_json_reader {
    const vesk_json_reader_type *type;
};

// The record exists, size is non-zero, init and read are set, and loc_fmt
// is set only together with loc_get.
bool vesk_json_reader_type_is_valid(const vesk_json_reader_type *type);

// Allocates a zero-filled instance of type->size bytes, stores the type and
// calls init with the arguments after `type`. On success stores the reader
// (owned by the caller: vesk_json_reader_destroy) in *preader and returns 0.
// On failure sets *preader to null and returns the code: the errno-range
// code when memory runs out, else init's code (the instance is freed
// without cleanup).
vesk_grc vesk_json_reader_create(vesk_json_reader **preader,
                                 const vesk_json_reader_type *type, ...);

// The reader is not null, its type is valid and its is_valid (if any) says yes.
bool vesk_json_reader_is_valid(const vesk_json_reader *reader);

// loc_get's result, or 0 without one.
size_t vesk_json_reader_loc_get(const vesk_json_reader *reader);

// A newly allocated (malloc) text for a location, owned by the caller:
// loc_fmt's result; without loc_fmt "unknown location" when the type has no
// loc_get, else "location %zu". Null when memory runs out.
char *vesk_json_reader_loc_fmt(const vesk_json_reader *reader, size_t loc);

// loc_last's result, or `before` (the location taken just before the last
// read) without one.
size_t vesk_json_reader_loc_last(const vesk_json_reader *reader, size_t before);

// err_fmt's result (the caller frees it), or null without one.
char *vesk_json_reader_err_fmt(const vesk_json_reader *reader);

// Reads the next message. On success returns 0 and stores in *pobj either a
// JSON value whose reference passes to the caller, or null: no message is
// available now (end of the log or, for a log that can grow, nothing new
// yet); reading again after a null looks again. On failure returns the
// code and leaves *pobj untouched; reading may go on after the failed item.
vesk_grc vesk_json_reader_read(vesk_json_reader *reader, json_object **pobj);

// Ignores null; otherwise runs cleanup (if any) and frees the record.
void vesk_json_reader_destroy(vesk_json_reader *reader);
