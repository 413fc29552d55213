// Log readers: the abstract interface that yields one parsed JSON log message at a time.
#pragma once

#include <cstddef>
#include <memory>

#include <json-c/json.h>

#include "lib/grc.h"
#include "lib/misc.h"

// A log reader. A concrete reader derives from it, overrides read and
// whichever optional operations it has, and offers a factory
//     vesk_grc vesk_foo_json_reader_create(vesk_json_reader_ptr *preader, ...);
// that builds it with new (std::nothrow) and stores it in *preader only on
// success (the errno-range code when memory runs out). Readers are owned
// through vesk_json_reader_ptr; destruction releases what the instance
// holds.
class vesk_json_reader {
public:
    vesk_json_reader() = default;
    vesk_json_reader(const vesk_json_reader &) = delete;
    vesk_json_reader &operator=(const vesk_json_reader &) = delete;
    virtual ~vesk_json_reader() = default;

    // Deep validity check (default: true).
    virtual bool is_valid() const { return true; }
    // The current place in the input: a line number, a message index
    // (default: 0).
    virtual size_t loc_get() const { return 0; }
    // A newly allocated text for a location, or null when memory runs out
    // (default: "unknown location"; vesk_json_reader_loc_text gives the plain
    // "location %zu" for a reader that counts but has no text of its own).
    virtual vesk_cstr loc_fmt(size_t loc) const;
    // The location of the value the last read returned, or of the item it
    // failed at; `before` is the location taken just before that read
    // (default: before).
    virtual size_t loc_last(size_t before) const { return before; }
    // A newly allocated text that tells more about the failure the last read
    // returned (an HTTP status), or null for none (default: none).
    virtual vesk_cstr err_fmt() const { return nullptr; }
    // Reads the next message. On success returns 0 and stores in *pobj either
    // a JSON value whose reference passes to the caller, or null: no message
    // is available now (end of the log or, for a log that can grow, nothing
    // new yet); reading again after a null looks again. On failure returns
    // the code and leaves *pobj untouched; reading may go on after the
    // failed item.
    virtual vesk_grc read(json_object **pobj) = 0;
};

using vesk_json_reader_ptr = std::unique_ptr<vesk_json_reader>;

// "location %zu" as a newly allocated text; null when memory runs out.
vesk_cstr vesk_json_reader_loc_text(size_t loc);
