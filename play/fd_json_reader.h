// The file reader: newline-separated JSON log messages read from a file descriptor.
#pragma once

#include <cstddef>

#include "play/json_reader.h"

// Type record of the file reader.  Location: the number of the line being
// read, from 1; formatted as "line %zu".
extern const vesk_json_reader_type vesk_fd_json_reader_type;

// Creates a file reader on fd (not negative) with a read buffer of `size`
// bytes (not zero).  With fd_owned the reader closes fd when destroyed
// (only on success: after a failure fd stays the caller's).  `match`, when
// not null, is copied: only objects without a "rec" member or whose "rec"
// text equals it are returned; the other lines are skipped.
//
// Reading (vesk_json_reader_read): each message is one line; the line's
// bytes go straight from the buffer into json-c's tokener, so a line may be
// longer than the buffer.  Blank lines are skipped, text after a complete
// value on its line is ignored.  Failures: native code 12 ("Incomplete
// message object line encountered") for a value not complete at the end of
// its line, or at end of file after some text; the json-range code of the
// tokener's error for malformed JSON; the errno-range code of a read()
// failure other than EINTR (which is retried).  After a failure the reader
// has moved past the offending line.  A refill blocks until the buffer is
// full or read() reports end of file; at end of file the result is null,
// and a later read continues from the descriptor's current offset (so a
// growing file can be followed).
//
// Returns 0 with *preader set, or (with *preader null) the errno-range code
// when memory runs out.
vesk_grc vesk_fd_json_reader_create(vesk_json_reader **preader, int fd, bool fd_owned,
                                    size_t size, const char *match);
