// JSON helpers over json-c: an owning reference handle, overlay of one
// object onto another, whole-file parsing, dotted-path access and the
// member readers that settings are filled with.
#pragma once

#include <cstdint>
#include <json-c/json.h>
#include <optional>

#include "lib/grc.h"

// Owns one json_object reference: json_object_put on destruction; copying
// takes another reference (json_object_get). Null is allowed (JSON null).
class vesk_json_ref {
public:
    vesk_json_ref() noexcept = default;
    // Adopts the caller's reference.
    explicit vesk_json_ref(json_object *obj) noexcept : obj_(obj) {}
    // Takes a new reference to a borrowed object.
    static vesk_json_ref share(json_object *obj) noexcept
    {
        return vesk_json_ref(json_object_get(obj));
    }
    vesk_json_ref(const vesk_json_ref &other) noexcept : obj_(json_object_get(other.obj_)) {}
    vesk_json_ref &operator=(const vesk_json_ref &other) noexcept
    {
        if (this != &other)
            reset(json_object_get(other.obj_));
        return *this;
    }
    vesk_json_ref(vesk_json_ref &&other) noexcept : obj_(other.release()) {}
    vesk_json_ref &operator=(vesk_json_ref &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~vesk_json_ref() { json_object_put(obj_); }

    json_object *get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Gives the reference to the caller.
    json_object *release() noexcept
    {
        json_object *obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    // Drops the held reference and adopts obj's.
    void reset(json_object *obj = nullptr) noexcept
    {
        json_object *old = obj_;
        obj_ = obj;
        json_object_put(old);
    }
    // Drops the held reference and returns the slot, for out-parameters
    // (vesk_json_object_from_file(r.out(), path)).
    json_object **out() noexcept
    {
        reset();
        return &obj_;
    }

private:
    json_object *obj_ = nullptr;
};

// Stores in *presult a new reference to `upper` laid over `lower` (either may
// be null): arrays in upper replace (elements copied), objects merge (lower's
// keys missing from upper first, in lower's order, then upper's keys in
// upper's order, each overlaid on lower's value), a null upper gives a copy
// of lower (null when both are null), a scalar upper is shared. The previous
// *presult is released once the new one is stored. Returns 0 or the
// errno-range code (no memory), with *presult untouched.
vesk_grc vesk_json_overlay(json_object **presult, json_object *lower, json_object *upper);

// Parses text with json-c's tokener (in its default, non-strict mode) and
// stores a new reference to the value in *pobj (null for "null"). Text after
// the value other than white space and comments fails with
// json_tokener_error_parse_unexpected, so that a second value or a stray
// character is not silently dropped. Returns 0, the json-range code of the
// parser's error (incomplete text: json_tokener_error_parse_eof), or the
// errno-range code when memory runs out. *pobj is untouched on failure.
vesk_grc vesk_json_object_from_str(json_object **pobj, const char *text);

// Parses the whole file at path with vesk_json_object_from_str and stores a new
// reference in *pobj (which may be null for a file holding "null"). Returns
// 0; the errno-range code on open, read or allocation failure; the json-range
// code of the parser's error on malformed JSON. *pobj is untouched on failure.
vesk_grc vesk_json_object_from_file(json_object **pobj, const char *path);

// Looks up the dotted path ("log.input") in obj. Stores the value (borrowed,
// or null) in *pvalue and whether it exists in *pfound; either pointer may be
// null. A component that is missing, or met in a non-object, means not found.
// Returns 0, or the errno-range code when the path cannot be copied (the
// outputs are then untouched).
vesk_grc vesk_json_object_object_get_path(json_object *obj, const char *path, json_object **pvalue,
                                          bool *pfound);

// Stores value at the dotted path in the object obj, using existing sections
// or creating empty ones, and replacing an existing value of the last
// component. Takes over the caller's reference to value in every case (it is
// released on failure). An intermediate component that exists but is not an
// object is replaced by a new section. Returns 0 or the errno-range code.
vesk_grc vesk_json_object_object_add_path(json_object *obj, const char *path, json_object *value);

// Member readers for a validated configuration, where a member is either
// absent or of its key's type. Each takes a null obj as an empty object.
// The member key of obj (borrowed), or null when it is absent.
json_object *vesk_json_member(json_object *obj, const char *key);
// The boolean member key; false when absent.
bool vesk_json_member_flag(json_object *obj, const char *key);
// The boolean member key; empty when absent.
std::optional<bool> vesk_json_member_bool(json_object *obj, const char *key);
// The integer member key; empty when absent.
std::optional<int64_t> vesk_json_member_int(json_object *obj, const char *key);
// The text of the member key (borrowed from it), or null when it is absent.
const char *vesk_json_member_text(json_object *obj, const char *key);
