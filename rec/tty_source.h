// The terminal source: I/O packets from the user's terminal and the program, and window sizes.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>

#include "lib/grc.h"
#include "lib/misc.h"
#include "lib/source.h"

// The terminal source.  It never closes a descriptor.  Made by
// vesk_tty_source_create; its read and read_within, loc_get (milliseconds since
// the first packet returned) and loc_fmt ("%zums") are described there.
class vesk_tty_source final : public vesk_source {
public:
    vesk_tty_source(int in_fd, int out_fd, size_t io_size, clockid_t clock_id, uint8_t *io_buf);
    ~vesk_tty_source() override;

    // Installs the SIGWINCH handler and starts reporting window_fd's size.
    vesk_grc watch_window(int window_fd);

    bool is_valid() const override;
    size_t loc_get() const override;
    vesk_cstr loc_fmt(size_t loc) const override;
    vesk_grc read(vesk_pkt *pkt) override;
    vesk_grc read_within(vesk_pkt *pkt, int timeout_ms) override;

    // The first returned packet's timestamp, the origin of loc_get; a test
    // moves it back to pretend time has passed.
    const struct timespec &start_ts() const noexcept { return start_ts_; }
    void set_start_ts(const struct timespec &ts) noexcept { start_ts_ = ts; }

private:
    vesk_grc get_times(struct timespec *ts, struct timespec *real_ts) const;
    vesk_grc read_window(vesk_pkt *pkt);
    vesk_grc read_io(vesk_pkt *pkt, int timeout_ms);

    clockid_t clock_id_;                   // clock of every packet's timestamp
    struct sigaction saved_winch_action_;  // SIGWINCH action before ours; put back at destruction
    size_t io_size_;                       // size of io_buf_, at least 32
    vesk_malloc_ptr<uint8_t> io_buf_;      // the one read buffer (allocated by the factory)
    struct pollfd poll_list_[2];           // 0: input, 1: program output; fd -1 when absent/ended
    size_t last_index_ = SIZE_MAX;         // entry examined last; all ones at start
    int window_fd_ = -1;                   // terminal whose size is reported; -1 without one
    bool started_ = false;                 // a packet has been returned
    struct timespec start_ts_ {};          // the first returned packet's timestamp
    int seen_winch_count_ = 0;             // vesk_tty_source_sig when the size was last queried
    struct winsize last_window_ {};        // the window size last reported
};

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
// return an end-of-file packet once per direction.  read_within polls for
// timeout_ms at most and leaves the packet void when neither side has had
// anything by then (a window change is reported at once either way).  Returns 0 and stores the
// source, or an errno-range code with nothing left behind.
vesk_grc vesk_tty_source_create(vesk_source_ptr *source_out, int in_fd, int out_fd, int window_fd,
                                size_t io_size, clockid_t clock_id);
