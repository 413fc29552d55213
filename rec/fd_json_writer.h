// The file descriptor log writer: appends each message to a descriptor.
#pragma once

#include "rec/json_writer.h"

// Fields of a file descriptor writer.
struct vesk_fd_json_writer {
    vesk_json_writer writer;  // base; type is vesk_fd_json_writer_type
    int fd;                   // where messages are written
    bool fd_owned;            // close fd at cleanup
    bool shared_file;         // fd is a regular file, which other recorders may
                              // append to: appends are locked and cut back
};

// Creation arguments: (int fd, bool fd_owned). Init never fails; cleanup
// closes fd when owned. Write sends the whole message with as many write(2)
// calls as it takes (partial writes are continued, and so is EINTR once part
// of the message is out); EINTR before the first byte of the message returns
// the errno-range EINTR code with nothing written; any other failure returns
// its errno-range code. The id is not used. On a regular file (open it in
// append mode) a message is in the file whole or not at all: each append
// holds an flock on the file, so recorders sharing it never interleave, and
// a message that fails part-way (a full disk, a file size limit) is cut back
// with ftruncate to where it began, so the next one is never glued to it.
extern const vesk_json_writer_type vesk_fd_json_writer_type;

// Makes a file descriptor writer in *pwriter (the caller owns it). With
// fd_owned the writer owns fd from a successful return on; on failure
// (errno-range code, no memory) *pwriter is untouched and fd stays the
// caller's.
vesk_grc vesk_fd_json_writer_create(vesk_json_writer **pwriter, int fd, bool fd_owned);
