// Helpers shared by the terminal-side unit tests: temporary directories, error stack text, pipes.
#pragma once

#include <string>

#include "lib/errs.h"

// A private temporary directory, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The error stack as vesk_errs_print writes it.
std::string errs_text(const vesk_errs *errs);

// Writes text into a new file (mode 0644).
void write_file(const std::string &path, const std::string &text);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);

// A pipe whose two ends are closed on destruction (unless released).
struct Pipe {
    int rd = -1;
    int wr = -1;
    Pipe();
    ~Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void close_rd();
    void close_wr();
};

// Reads from fd until end of file or error, waiting at most timeout_ms for
// each piece.
std::string read_all(int fd, int timeout_ms = 5000);
