// Fuzz target: the exact and saturating time operations against 128-bit
// nanosecond arithmetic, and the floating-point operations' output form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/time_value.h"

namespace {

constexpr __int128 NS = 1000000000;

__int128 to_ns(const struct timespec *ts)
{
    return static_cast<__int128>(ts->tv_sec) * NS + ts->tv_nsec;
}

// The representable limits in nanoseconds.
const __int128 max_ns = to_ns(&vesk_timespec_max);
const __int128 min_ns = to_ns(&vesk_timespec_min);

__int128 saturate(__int128 ns)
{
    return ns > max_ns ? max_ns : ns < min_ns ? min_ns : ns;
}

void check(bool cond, const char *what)
{
    if (!cond) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

// A normal time value from 9 input bytes; the first picks edge seconds often.
struct timespec take(const uint8_t *p)
{
    static const int64_t edges[] = {INT64_MIN, INT64_MIN + 1, -2,       -1, 0, 1,
                                    2,         INT64_MAX - 1, INT64_MAX};
    int64_t sec;
    memcpy(&sec, p + 1, sizeof(sec));
    if (p[0] < 2 * sizeof(edges) / sizeof(edges[0]))
        sec = edges[p[0] / 2];
    else if (p[0] < 64)
        sec %= 1000;
    uint32_t raw;
    memcpy(&raw, p + 5, sizeof(raw));  // overlaps sec on purpose: cheap variety
    long nsec = static_cast<long>(raw % 1000000000u);
    if (p[0] >= 250)
        nsec = 999999999;
    if (sec < 0 || (sec == 0 && (p[0] & 1)))
        nsec = -nsec;
    return {static_cast<time_t>(sec), nsec};
}

bool same(const struct timespec *r, __int128 ns)
{
    return vesk_timespec_is_valid(r) && to_ns(r) == ns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 18)
        return 0;
    struct timespec a = take(data), b = take(data + 9), r;
    check(vesk_timespec_is_valid(&a) && vesk_timespec_is_valid(&b), "inputs are normal");

    __int128 sum = to_ns(&a) + to_ns(&b);
    __int128 diff = to_ns(&a) - to_ns(&b);

    vesk_timespec_cap_add(&a, &b, &r);
    check(same(&r, saturate(sum)), "cap_add saturates the exact sum");

    // Subtraction saturates on the seconds alone when they overflow.
    vesk_timespec_cap_sub(&a, &b, &r);
    time_t secs;
    if (__builtin_sub_overflow(a.tv_sec, b.tv_sec, &secs))
        check(same(&r, a.tv_sec >= 0 ? max_ns : min_ns), "cap_sub saturates on seconds");
    else
        check(same(&r, saturate(diff)), "cap_sub saturates the exact difference");

    // The exact forms, where their seconds cannot overflow.
    const int64_t half = INT64_MAX / 2;
    if (a.tv_sec > -half && a.tv_sec < half && b.tv_sec > -half && b.tv_sec < half) {
        vesk_timespec_add(&a, &b, &r);
        check(same(&r, sum), "add is exact");
        vesk_timespec_sub(&a, &b, &r);
        check(same(&r, diff), "sub is exact");
        r = a;
        vesk_timespec_add(&r, &b, &r);
        check(same(&r, sum), "add into an operand");
    }

    int cmp = vesk_timespec_cmp(&a, &b);
    check(cmp == (to_ns(&a) < to_ns(&b)   ? -1
                  : to_ns(&a) > to_ns(&b) ? 1
                                          : 0),
          "cmp orders normal values");

    // Floating-point results: within the bound, nanoseconds of the seconds'
    // sign and at most one whole second.
    void (*fp_ops[])(const struct timespec *, const struct timespec *, struct timespec *) = {
        vesk_timespec_fp_add, vesk_timespec_fp_sub, vesk_timespec_fp_mul, vesk_timespec_fp_div};
    for (auto op : fp_ops) {
        op(&a, &b, &r);
        check(r.tv_nsec >= -1000000000 && r.tv_nsec <= 1000000000, "fp nanoseconds bounded");
        check(!(r.tv_sec > 0 && r.tv_nsec < 0) && !(r.tv_sec < 0 && r.tv_nsec > 0),
              "fp parts share a sign");
        check(r.tv_sec <= 9223372036854774784 && r.tv_sec >= -9223372036854774784,
              "fp within the bound");
        // The carry that callers apply makes it normal.
        struct timespec normal;
        vesk_timespec_cap_add(&r, &vesk_timespec_zero, &normal);
        check(vesk_timespec_is_valid(&normal), "fp result normalises");
    }
    return 0;
}
