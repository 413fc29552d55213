// Failures for the factories' tests: this program's own
// operator new(size_t, const std::nothrow_t &), which the factories build
// their instances with, fails one call when armed; a request of
// vesk_test_alloc_huge bytes fails in malloc as it does without the
// sanitizers (their allocator returns null instead of ending the run); and
// the table row such a test is written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "lib/grc.h"

// A size no allocation can meet.
inline constexpr size_t vesk_test_alloc_huge = SIZE_MAX / 4;

// Arms the replacement: the nth nothrow new from now (1: the next one)
// returns null; 0 disarms it. One failure per arming.
void vesk_test_fail_nothrow_new(int nth);

// The failure is still to come.
bool vesk_test_nothrow_new_armed();

// One row of a factory's table of failures.
struct vesk_factory_case {
    const char *name;
    int fail_new;   // the factory's nothrow new made to fail (1: its first); 0: none
    vesk_grc want;  // what the factory returns
    // Arms the seam with fail_new right before the factory, calls it, and
    // checks that the out pointer still holds what it held and that what
    // the caller handed over (a descriptor, a writer, a reader) is still
    // the caller's.
    std::function<vesk_grc(int fail_new)> call;
};

// Runs one row under its name: the factory returns want, and an armed
// failure was met (the row reached the allocation it meant).
void vesk_factory_case_run(const vesk_factory_case &c);

// The errno-range ENOMEM code, what a factory returns when memory runs out.
vesk_grc vesk_test_enomem();

// Whether fd is an open descriptor.
bool vesk_test_fd_is_open(int fd);
