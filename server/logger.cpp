// The process-wide leveled logger of mossgate.
#include "server/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace mossgate {

namespace {

std::mutex installMutex;
std::unique_ptr<Logger> processLogger;

const Logger &current()
{
    std::lock_guard guard(installMutex);
    if (!processLogger) {
        processLogger = makeStandardLogger();
    }
    return *processLogger;
}

bool plainChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Colour of a level in the terminal format.
int levelColour(Level level)
{
    switch (level) {
    case Level::debug:
    case Level::trace: return 37;
    case Level::warning: return 33;
    case Level::error:
    case Level::fatal:
    case Level::panic: return 31;
    case Level::info: break;
    }
    return 36;
}

// A shared turn at a descriptor that lets a waiting exclusive holder go
// first (the default read-write lock lets shared holders overtake it).
class Turn {
public:
    Turn()
    {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    // Never destroyed: threads may still be logging while the process exits.
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

    void take(bool alone) { alone ? pthread_rwlock_wrlock(&lock_) : pthread_rwlock_rdlock(&lock_); }
    void give() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

// Holds a turn, alone or shared, for its lifetime.
class TurnHeld {
public:
    TurnHeld(Turn &turn, bool alone) : turn_(turn) { turn_.take(alone); }
    ~TurnHeld() { turn_.give(); }
    TurnHeld(const TurnHeld &) = delete;
    TurnHeld &operator=(const TurnHeld &) = delete;

private:
    Turn &turn_;
};

}  // namespace

const char *levelName(Level level)
{
    switch (level) {
    case Level::panic: return "panic";
    case Level::fatal: return "fatal";
    case Level::error: return "error";
    case Level::warning: return "warning";
    case Level::info: return "info";
    case Level::debug: return "debug";
    case Level::trace: break;
    }
    return "trace";
}

void writeSerialised(int fd, std::string_view text)
{
    // A text that fits the atomic size of a pipe goes out in one piece
    // anyway, so those share their turn; a longer one may be split by the
    // system and waits until it has the descriptor to itself.  A waiting long
    // text goes first, or a steady stream of short ones would keep it out for
    // good.  One turn per descriptor number: standard output and standard
    // error never wait on each other.
    static Turn turns[4];
    TurnHeld held(turns[static_cast<unsigned>(fd) % 4], text.size() > PIPE_BUF);
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

std::string quoteValue(std::string_view text)
{
    bool plain = !text.empty();
    for (unsigned char c : text) {
        plain = plain && plainChar(c);
    }
    if (plain) {
        return std::string(text);
    }
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

Logger::Logger(int fd, Level minimum, bool terminal)
    : fd_(fd), minimum_(minimum), terminal_(terminal), start_(std::chrono::steady_clock::now())
{}

std::string Logger::format(Level level, std::string_view message,
                           std::chrono::system_clock::time_point now) const
{
    while (!message.empty() && message.back() == '\n') {
        message.remove_suffix(1);
    }
    std::string line;
    if (terminal_) {
        std::string name = levelName(level);
        name.resize(std::min<size_t>(name.size(), 4));
        for (char &c : name) {
            c = static_cast<char>(c - 'a' + 'A');
        }
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count();
        char head[64];
        std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", levelColour(level),
                      name.c_str(), static_cast<long long>(seconds));
        line = head;
        line += message;
        if (message.size() < 44) {
            line.append(44 - message.size(), ' ');
        }
        return line;
    }
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string zone;
    long offset = local.tm_gmtoff;
    if (offset == 0) {
        zone = "Z";
    } else {
        char z[48];
        long a = offset < 0 ? -offset : offset;
        std::snprintf(z, sizeof z, "%c%02ld:%02ld", offset < 0 ? '-' : '+', (a / 3600) % 100,
                      (a % 3600) / 60);
        zone = z;
    }
    line = "time=" + quoteValue(std::string(stamp) + zone) + " level=" + levelName(level) +
           " msg=" + quoteValue(message);
    return line;
}

void Logger::log(Level level, std::string_view message) const
{
    if (enabled(level)) {
        std::string line = format(level, message, std::chrono::system_clock::now());
        line += '\n';
        writeSerialised(fd_, line);
    }
    if (level == Level::fatal) {
        std::exit(1);
    }
    if (level == Level::panic) {
        std::abort();
    }
}

void installLogger(std::unique_ptr<Logger> logger)
{
    std::lock_guard guard(installMutex);
    processLogger = std::move(logger);
}

std::unique_ptr<Logger> makeStandardLogger()
{
    return std::make_unique<Logger>(STDERR_FILENO, Level::info, ::isatty(STDERR_FILENO) == 1);
}

void logAt(Level level, std::string_view message)
{
    current().log(level, message);
}

void logFatal(std::string_view message)
{
    current().log(Level::fatal, message);
    std::exit(1);  // not reached: a fatal message ends the process
}

}  // namespace mossgate
