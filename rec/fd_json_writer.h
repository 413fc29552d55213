// The file descriptor log writer: appends each message to a descriptor.
#pragma once

#include "lib/misc.h"
#include "rec/json_writer.h"

// The file descriptor writer. It takes many messages at once: write sends
// all of msg with as many write(2) calls as it takes (partial writes are
// continued, and so is EINTR once part of msg is out); EINTR before the
// first byte returns the errno-range EINTR code with nothing written; any
// other failure returns its errno-range code. The id is not used. On a
// regular file (open it in append mode) msg is in the file whole or not at
// all: each append holds an flock on the file, so recorders sharing it never
// interleave, and an append that fails part-way (a full disk, a file size
// limit) is cut back with ftruncate to where it began, so the next one is
// never glued to it. The lock is taken once per write call, so a caller that
// hands over the messages that are ready together pays for it once.
// Destruction closes the descriptor.
class vesk_fd_json_writer final : public vesk_json_writer {
public:
    // Takes ownership of fd.
    explicit vesk_fd_json_writer(int fd) noexcept;
    vesk_grc write(size_t id, std::string_view msg) override;
    bool takes_many() const override { return true; }

    int fd() const noexcept { return fd_.get(); }  // the descriptor written to

private:
    vesk_fd fd_;        // where messages are written
    bool shared_file_;  // fd_ is a regular file, which other recorders may
                        // append to: appends are locked and cut back
};

// Makes a file descriptor writer over fd in *pwriter. The writer owns fd
// from a successful return on; on failure (errno-range code, no memory)
// *pwriter is untouched and fd is still in *fd, the caller's.
vesk_grc vesk_fd_json_writer_create(vesk_json_writer_ptr *pwriter, vesk_fd *fd);
