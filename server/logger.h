// The process-wide leveled logger of mossgate: one text line per message on a descriptor.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace mossgate {

// Levels from most to least severe; a logger writes those at or above its minimum.
enum class Level { panic, fatal, error, warning, info, debug, trace };

// Lower-case name of a level ("warning"); never null.
const char *levelName(Level level);

class Logger {
public:
    // Writes to fd (not owned).  With terminal set, lines are short and
    // coloured; otherwise they are key=value fields (time, level, msg).
    Logger(int fd, Level minimum, bool terminal);

    // Writes one line if level is at or above the minimum, through
    // writeSerialised, so that lines from concurrent threads never interleave.  A fatal message is
    // written and then the process exits with status 1; a panic aborts.
    void log(Level level, std::string_view message) const;

    bool enabled(Level level) const { return level <= minimum_; }

    // The line log() would write, without its line end; for tests.
    std::string format(Level level, std::string_view message,
                       std::chrono::system_clock::time_point now) const;

private:
    int fd_;
    Level minimum_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_;
};

// Makes logger the process-wide logger; the previous one is destroyed.
void installLogger(std::unique_ptr<Logger> logger);

// The standard logger of the process: standard error, minimum level info,
// the terminal format when standard error is a terminal.
std::unique_ptr<Logger> makeStandardLogger();

// Logs through the process-wide logger (the standard one if none was installed).
void logAt(Level level, std::string_view message);
inline void logError(std::string_view m)
{
    logAt(Level::error, m);
}
inline void logWarning(std::string_view m)
{
    logAt(Level::warning, m);
}
inline void logInfo(std::string_view m)
{
    logAt(Level::info, m);
}
inline void logDebug(std::string_view m)
{
    logAt(Level::debug, m);
}
[[noreturn]] void logFatal(std::string_view message);

// Writes text to fd whole, never interleaved with a concurrent call for the
// same descriptor however long either text is: texts longer than a pipe's
// atomic write wait until they have the descriptor to themselves, shorter
// ones go out in one piece side by side.  Failures are dropped: there is
// nowhere left to report them.
void writeSerialised(int fd, std::string_view text);

// The text as a logfmt value: unchanged when it holds only letters, digits
// and -._/@^+, else in double quotes with quotes, backslashes and control
// characters escaped (so a message never spans two lines).
std::string quoteValue(std::string_view text);

}  // namespace mossgate
