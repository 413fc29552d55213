// Small helpers shared by the terminal tools: data-file locations, the
// version text, and RAII handles for malloc'd memory and descriptors.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "lib/grc.h"

// Writes the decimal digits of n to out (room for 20) with no terminating
// zero and returns their number. For the numbers of every log message and
// record, where the general formatter would cost more than the rest.
inline size_t vesk_format_decimal(char *out, uint64_t n)
{
    if (n < 10) {
        out[0] = static_cast<char>('0' + n);
        return 1;
    }
    char digits[20];
    size_t len = 0;
    do {
        digits[sizeof(digits) - ++len] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (size_t i = 0; i < len; i++)
        out[i] = digits[sizeof(digits) - len + i];
    return len;
}

// The text printed by --version: the banner "vesk 14", a line end, then a
// short licence notice; ends with a line end.
extern const char vesk_version[];

// Stores in *ppath a newly allocated (malloc) path of a data file: when
// prog_path (argv[0]) resolves to a program inside a ".libs" directory, the
// resolved path of that directory + "/" + build_rel_path; otherwise a copy of
// inst_path. A prog_path that cannot be resolved because of ENOENT, EACCES or
// ENOTDIR (a bare name found through PATH), or a null one, selects inst_path.
// Returns 0, or an errno-range code (other resolution failures, a build-tree
// file that does not resolve, no memory) with *ppath untouched.
vesk_grc vesk_build_or_inst_path(char **ppath, const char *prog_path, const char *build_rel_path,
                                 const char *inst_path);

struct vesk_errs;

// Checks the locale's character set (call after setlocale): UTF-8 passes;
// ANSI_X3.4-1968 passes with two warnings pushed (a lost locale environment
// is taken as UTF-8); anything else fails with VESK_RC_FAILURE and
// "Unsupported locale charset: %s".
vesk_grc vesk_check_locale_charset(vesk_errs **errs);

// free() as a deleter, and unique ownership of malloc'd memory.
struct vesk_free_deleter {
    void operator()(void *ptr) const noexcept { free(ptr); }
};
template <class T>
using vesk_malloc_ptr = std::unique_ptr<T, vesk_free_deleter>;
using vesk_cstr = vesk_malloc_ptr<char>;  // a malloc'd text

// Unique ownership of a file descriptor (-1: none); closes it on destruction.
class vesk_fd {
public:
    vesk_fd() noexcept = default;
    explicit vesk_fd(int fd) noexcept : fd_(fd) {}
    vesk_fd(const vesk_fd &) = delete;
    vesk_fd &operator=(const vesk_fd &) = delete;
    vesk_fd(vesk_fd &&other) noexcept : fd_(other.release()) {}
    vesk_fd &operator=(vesk_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~vesk_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership; returns the descriptor.
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (keeping errno) and takes fd.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
