// The file reader: newline-separated JSON log messages read from a file descriptor.
#pragma once

#include <csignal>
#include <cstddef>

#include "play/json_reader.h"

// The longest line the reader takes by default: far above the largest
// message a recorder writes (its payload, 6144 bytes as shipped, plus at
// most 1023 bytes of other members), so that an endless line fails instead
// of growing without bound.
inline constexpr size_t VESK_FD_JSON_READER_LINE_MAX = size_t(4) << 20;

// Called with the text of a warning (no line feed), for example a skipped
// line; ctx is the caller's.
using vesk_fd_json_reader_warn_fn = void (*)(void *ctx, const char *text);

// Creation parameters of a file reader.
struct vesk_fd_json_reader_params {
    size_t size;        // read buffer capacity in bytes (not zero)
    const char *match;  // recording ID to select (copied), or null
    size_t line_max;    // longest line in bytes; 0: VESK_FD_JSON_READER_LINE_MAX
    // Wait at the end of the file: a line not yet complete there is kept
    // and read on when the rest arrives (instead of code 12), and when
    // `path` is set, a file that was truncated or replaced (rotation) is
    // reopened by that path and read from its start.
    bool follow;
    const char *path;  // with follow: the file's path (copied), or null
    // With match: a line that does not decode (JSON syntax, an incomplete
    // or non-object value) is skipped, and warn, when set, is told.
    bool skip_bad;
    vesk_fd_json_reader_warn_fn warn;
    void *warn_ctx;
    // When not null, the signal mask in force while the reader waits: the
    // caller keeps its signals blocked elsewhere and the reader unblocks
    // them (with this mask) while it waits for data, and looks for them
    // before every refill, so that a read of a pipe, a FIFO or an endless
    // stream of blank lines returns the errno-range EINTR code as soon as
    // a signal arrived.  Reading on after EINTR goes on where it stopped.
    const sigset_t *wait_mask;
};

// Creates a file reader over *fd (not negative) from params.  Location: the
// number of the line being read, from 1; formatted as "line %zu".  Last
// location: the line where the value last returned (or the line last failed
// at) began.
//
// Reading (read): each message is one line; the line's
// bytes go straight from the buffer into json-c's tokener, so a line may be
// longer than the buffer.  Blank lines are skipped, text after a complete
// value on its line is ignored.  Failures: native code 12 ("Incomplete
// message object line encountered") for a value not complete at the end of
// its line, or (without follow) at end of file after some text; the
// json-range code of the tokener's error for malformed JSON; the errno-range
// code of EMSGSIZE for a line longer than line_max (read no further than
// that; the rest of the line is skipped); the errno-range code of a read()
// failure other than EINTR (which is retried unless wait_mask is set).
// After a failure the reader has moved past the offending line.  A refill
// blocks until the buffer is full or read() reports end of file; at end of
// file the result is null, and a later read continues from the
// descriptor's current offset (so a growing file can be followed).
//
// Returns 0 with *preader set and the descriptor taken from *fd (the reader
// closes it), or the errno-range code when memory runs out, with *preader
// untouched and the descriptor still in *fd.
vesk_grc vesk_fd_json_reader_open(vesk_json_reader_ptr *preader, vesk_fd *fd,
                                  const vesk_fd_json_reader_params *params);

// The same with only the basic parameters (the others zero).
vesk_grc vesk_fd_json_reader_create(vesk_json_reader_ptr *preader, vesk_fd *fd, size_t size,
                                    const char *match);
