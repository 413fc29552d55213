// Line-at-a-time reading of a log file from a byte offset, telling where each line starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_web {

// Reads newline-ended lines from one file through a buffer allocated once.
// A line still missing its line feed (a log being written) is not returned:
// the reader stops before it, and a later next() on a grown file returns it
// whole.  A line longer than maxLine is skipped and reported once.
class LineReader {
public:
    static constexpr size_t maxLine = 1 << 20;  // longest line returned, bytes

    LineReader();
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // Opens path (closing any file open before) positioned at offset.
    // false with why set when it cannot be opened.
    bool open(const std::string &path, uint64_t offset, std::string &why);
    void close();

    enum class Result { line, none, tooLong, error };
    // line: *line holds the line without its line feed (valid until the next
    // call) and *start its offset in the file.  none: no complete line now.
    // tooLong: a line over maxLine starting at *start was skipped.  error: a
    // read failed, why says how.
    Result next(std::string_view *line, uint64_t *start, std::string &why);

    // Offset just past the last line returned or skipped.
    uint64_t offset() const { return offset_; }
    // Number of the line that next() returned last, from 1.
    size_t lineNumber() const { return lineNumber_; }

private:
    int fd_ = -1;
    std::vector<char> buf_;  // maxLine bytes, allocated once
    size_t begin_ = 0;       // first unreturned byte in buf_
    size_t end_ = 0;         // end of the bytes read into buf_
    uint64_t offset_ = 0;    // file offset of buf_[begin_]
    size_t lineNumber_ = 0;
    bool skipping_ = false;  // inside a line that is too long
    uint64_t skipStart_ = 0;
    bool eof_ = false;  // the last read() returned 0
};

}  // namespace vesk_web
