// The failure seam and the table rows of the factories' tests.
#include "tests/lib/factory_fail.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <new>

namespace {

std::atomic<int> fail_countdown{0};

}  // namespace

void vesk_test_fail_nothrow_new(int nth)
{
    fail_countdown = nth;
}

bool vesk_test_nothrow_new_armed()
{
    return fail_countdown > 0;
}

// The replaceable nothrow form; it allocates through the throwing form, so
// that what it returns is freed by the matching operator delete.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    int left = fail_countdown.load();
    while (left > 0 && !fail_countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1)
        return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

// Read by AddressSanitizer at start: an allocation too large to be met
// returns null, as malloc does in a plain build.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

void vesk_factory_case_run(const vesk_factory_case &c)
{
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(c.fail_new), c.want);
    EXPECT_FALSE(vesk_test_nothrow_new_armed());
    vesk_test_fail_nothrow_new(0);
}

vesk_grc vesk_test_enomem()
{
    return vesk_grc_from_errno(ENOMEM);
}

bool vesk_test_fd_is_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}
