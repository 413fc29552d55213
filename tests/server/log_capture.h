// Test helper: installs a process-wide logger that writes into a temporary file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "server/logger.h"

namespace mossgate {

// Captures what the process-wide logger writes while it lives (plain format, level info).
class LogCapture {
public:
    LogCapture() : file_(std::tmpfile())
    {
        installLogger(std::make_unique<Logger>(fileno(file_), Level::info, false));
    }
    ~LogCapture()
    {
        installLogger(nullptr);
        std::fclose(file_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything written so far.
    std::string text() const
    {
        std::string out;
        char buffer[4096];
        off_t at = 0;
        ssize_t n;
        while ((n = ::pread(fileno(file_), buffer, sizeof buffer, at)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

private:
    FILE *file_;
};

}  // namespace mossgate
