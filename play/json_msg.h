// The log message parser: one JSON log message checked and unpacked into terminal packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <json-c/json.h>

#include "lib/grc.h"
#include "lib/pkt.h"

// A parsed log message and the point up to which it has been unpacked.
// All strings, text positions and arrays point into `obj` and stay valid as
// long as the record holds its reference.  A zero-filled record is void.
struct vesk_json_msg {
    json_object *obj;         // the message, one reference owned; null: void
    unsigned ver_major;       // "ver": major number
    unsigned ver_minor;       // "ver": minor number, 0 when not given
    const char *host;         // "host"
    const char *rec;          // "rec", null when absent
    const char *user;         // "user"
    const char *term;         // "term"
    uint32_t session;         // "session", 1 to 4294967295
    size_t id;                // "id"
    struct timespec pos;      // recording time of the current point of the
                              // timing string: "pos" plus the delays consumed
    struct timespec time;     // "time" (seconds and milliseconds), zero when absent
    const char *timing_ptr;   // next unread timing record
    const char *in_txt_ptr;   // next unread byte of "in_txt"
    size_t in_txt_len;        // bytes of "in_txt" left
    json_object *in_bin_obj;  // the "in_bin" array (borrowed from obj)
    int in_bin_pos;           // index of its next unread element
    const char *out_txt_ptr;  // the same for "out_txt"
    size_t out_txt_len;
    json_object *out_bin_obj;  // the same for "out_bin"
    int out_bin_pos;
    bool output;            // direction of the record being unpacked
    bool binary;            // the record being unpacked is binary
    size_t rem;             // characters (text) or bytes (binary) of that
                            // record still to unpack; 0: none in progress
    const char **txt_ptr;   // &in_txt_ptr or &out_txt_ptr of that record
    size_t *txt_len;        // &in_txt_len or &out_txt_len
    json_object **bin_obj;  // &in_bin_obj or &out_bin_obj
    int *bin_pos;           // &in_bin_pos or &out_bin_pos
};

// Clears the record to void, then checks the object and fills the record.
// The record must not hold a reference (it is void or was never used).
// With a null object returns 1 ("Failure") and leaves the record void: this
// is how a record is first made void.  On success takes its own reference
// to the object (the caller keeps its own) and returns 0.  On failure
// returns the native code of the first bad member, 2 to 8 (missing member,
// wrong JSON type, bad "ver", "session", "id", "pos" or "time"), and the
// record stays void.
vesk_grc vesk_json_msg_init(vesk_json_msg *msg, json_object *obj);

// A void record, or one with its header, timing position, both texts and
// both arrays set and both array indexes not negative.
bool vesk_json_msg_is_valid(const vesk_json_msg *msg);

// True when the record holds no message.
bool vesk_json_msg_is_void(const vesk_json_msg *msg);

// True when the record holds a message that will yield no more packets and
// no more errors: no record is in progress and only white space is left in
// its timing string.  (A message whose rest holds only delays is not
// recognised as finished; the next read then says so.)
bool vesk_json_msg_is_done(const vesk_json_msg *msg);

// Length of the UTF-8 character that starts with this byte: 1 to 4, or 0
// for a byte that cannot start one (10xxxxxx, 11111xxx).
size_t vesk_json_msg_utf8_len(uint8_t byte);

// Unpacks the next packet.  The message must not be void, pkt must be void,
// and buf must hold size >= 4 bytes.  Returns 0 with a window or I/O packet
// in *pkt (I/O data points into buf, not owned, valid until buf is reused;
// timestamp is the recording time, real_timestamp the message's "time"),
// or 0 with *pkt still void when the message is used up.  On failure
// returns native code 9 (bad "timing"), 10 (bad "in_txt"/"out_txt") or 11
// (bad "in_bin"/"out_bin"); *pkt stays void and the message must not be
// read further.  Consecutive records of one direction not separated by a
// delay or window record are merged into one packet up to the buffer size.
// Allocates nothing.
vesk_grc vesk_json_msg_read(vesk_json_msg *msg, vesk_pkt *pkt, uint8_t *buf, size_t size);

// Drops the reference; the record becomes void.  A void record is accepted.
void vesk_json_msg_cleanup(vesk_json_msg *msg);
