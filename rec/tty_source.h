// The terminal source: I/O packets from the user's terminal and the program, and window sizes.
#pragma once

#include <csignal>
#include <cstddef>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>

#include "lib/grc.h"
#include "lib/source.h"

// The terminal source.  It never closes a descriptor.
struct vesk_tty_source {
    vesk_source source;
    clockid_t clock_id;                   // clock of every packet's timestamp
    struct sigaction saved_winch_action;  // SIGWINCH action before ours; put back at cleanup
    size_t io_size;                       // size of io_buf, at least 32
    uint8_t *io_buf;                      // the one read buffer (malloc'ed at creation)
    struct pollfd poll_list[2];           // 0: input, 1: program output; fd -1 when absent/ended
    size_t last_index;                    // entry examined last; all ones at start
    int window_fd;                        // terminal whose size is reported; -1 without one
    bool started;                         // a packet has been returned
    struct timespec start_ts;             // the first returned packet's timestamp
    int seen_winch_count;                 // vesk_tty_source_sig when the size was last queried
    struct winsize last_window;           // the window size last reported
};

extern const vesk_source_type vesk_tty_source_type;

// SIGWINCH counter, incremented by vesk_tty_source_winch_sighandler only.
extern volatile sig_atomic_t vesk_tty_source_sig;
void vesk_tty_source_winch_sighandler(int signum);

// Creates a terminal source over in_fd (user input) and out_fd (program
// output), either of which may be -1.  With window_fd >= 0 a SIGWINCH
// handler (no restart flag) is installed and the first read reports the size
// of window_fd.  io_size (>= 32) is the read buffer's size.  Packets point
// into that buffer (not owned) and live until the next read.  Reads report
// system failures as errno-range codes only (EINTR on any signal, EIO from a
// pseudo-terminal master whose program side is gone), push nothing, and
// return an end-of-file packet once per direction.  Returns 0 and stores the
// source, or an errno-range code with nothing left behind.
vesk_grc vesk_tty_source_create(vesk_source **source_out, int in_fd, int out_fd, int window_fd,
                                size_t io_size, clockid_t clock_id);
