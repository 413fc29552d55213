// A log writer for the tests that keeps every message it is given, and can
// be told to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/grc.h"
#include "lib/sink.h"
#include "rec/json_writer.h"

// What the writer saw; owned by the test, outlives the writer.
struct capture_log {
    std::vector<std::string> lines;
    std::vector<size_t> ids;
    int fail_count = 0;           // the next this many writes fail...
    vesk_grc fail_code = -10004;  // ...with this code (EINTR by default)
    int writes = 0;               // write calls, failed ones included
    size_t room = SIZE_MAX;       // bytes that still fit: a longer write fails
                                  // with ENOSPC and nothing written (a full disk)
    bool ended = false;           // the writer's end was called
    bool many = false;            // the writer takes many messages at once (read when
                                  // a sink is made over it)

    std::string text() const;  // all lines, concatenated
};

// Makes a writer appending to *log (not owned).
vesk_grc capture_writer_create(vesk_json_writer_ptr *pwriter, capture_log *log);

// Makes a log sink owning a capture writer over *log, with fixed header texts
// ("host", "rec", "user", "xterm", session 1) unless given.
vesk_sink_ptr capture_sink_create(capture_log *log, size_t payload, const char *terminal = "xterm");

// Packet helpers; times in microseconds since an arbitrary origin.
struct timespec test_us(int64_t us);
vesk_grc test_write_io(vesk_sink *sink, int64_t us, bool output, const std::string &bytes);
vesk_grc test_write_window(vesk_sink *sink, int64_t us, unsigned width, unsigned height);
