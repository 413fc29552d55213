// Line-at-a-time reading of a log file from a byte offset.
#include "web/log_lines.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vesk_web {

LineReader::LineReader() : buf_(maxLine) {}

LineReader::~LineReader()
{
    close();
}

void LineReader::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool LineReader::open(const std::string &path, uint64_t offset, std::string &why)
{
    close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (offset > 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        why = "cannot seek in " + path + ": " + std::strerror(errno);
        close();
        return false;
    }
    begin_ = end_ = 0;
    offset_ = offset;
    lineNumber_ = 0;
    skipping_ = false;
    eof_ = false;
    return true;
}

LineReader::Result LineReader::next(std::string_view *line, uint64_t *start, std::string &why)
{
    for (;;) {
        const char *base = buf_.data();
        if (const void *nl = std::memchr(base + begin_, '\n', end_ - begin_)) {
            size_t len = static_cast<const char *>(nl) - (base + begin_);
            uint64_t at = offset_;
            size_t from = begin_;
            begin_ += len + 1;
            offset_ += len + 1;
            ++lineNumber_;
            if (skipping_) {
                skipping_ = false;
                *start = skipStart_;
                return Result::tooLong;
            }
            *line = std::string_view(base + from, len);
            *start = at;
            return Result::line;
        }
        // No line feed in what is buffered: make room and read more.
        if (skipping_) {
            offset_ += end_ - begin_;
            begin_ = end_ = 0;
        } else if (begin_ > 0) {
            std::memmove(buf_.data(), base + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buf_.size()) {
            skipping_ = true;
            skipStart_ = offset_;
            offset_ += end_;
            begin_ = end_ = 0;
        }
        if (fd_ < 0) {
            return Result::none;
        }
        ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            why = std::string("read failed: ") + std::strerror(errno);
            return Result::error;
        }
        if (n == 0) {
            // Nothing more now; the partial line stays buffered for the next try.
            eof_ = true;
            return Result::none;
        }
        end_ += static_cast<size_t>(n);
    }
}

}  // namespace vesk_web
