// The request log of mossgate: one line per answered request on standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace mossgate {

// The request log line (without its line end).  The fields a client
// chose (method, host, target) are escaped: a double quote, a backslash, a
// control character and any byte above 0x7E are written as \" \\ or \xHH,
// so that a client can neither end the quoted request nor write to an
// operator's terminal.  scheme is "http" or "https".  With colour set, the
// method, URL, status and time are coloured for a terminal.
std::string requestLogLine(std::chrono::system_clock::time_point when, std::string_view method,
                           std::string_view scheme, std::string_view host, std::string_view target,
                           unsigned version, std::string_view from, unsigned status, size_t bytes,
                           std::chrono::nanoseconds took, bool colour);

// text with the escapes of requestLogLine.
std::string escapeLogField(std::string_view text);

// A duration in its shortest natural unit: "850ns", "1.2ms", "2m3.5s".
std::string formatDuration(std::chrono::nanoseconds d);

// Writes line and a line end to standard output, whole, never interleaved
// with another thread's line.
void writeRequestLogLine(std::string line);

}  // namespace mossgate
