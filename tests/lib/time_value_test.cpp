// Tests of the time arithmetic: exact, saturating and floating-point.
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>

#include "lib/delay.h"
#include "lib/time_value.h"

namespace {

// Exact, saturating and floating-point operations share this signature, so one table can drive
// them all. The result goes through the third pointer.
typedef void (*binop)(const struct timespec *, const struct timespec *, struct timespec *);

struct OpCase {
    const char *name;
    binop op;
    struct timespec a, b, want;
};

// The ends of the 64-bit seconds range, used to push the saturating operations to their limits.
constexpr time_t MAX = INT64_MAX;
constexpr time_t MIN = INT64_MIN;

// A normal value has parts of one sign and under a whole second of nanoseconds: 1.6 s + 0.5 s
// carries into {2, 100000000}. "cap_sub secs only" saturates although the exact difference, {MAX,
// 200000000}, would fit, because 0 - MIN already overflows the seconds. "cap_add in range"
// borrows: MAX - 1.5 s is MAX - 2 seconds plus half a second. The floating-point cases cap at
// 9223372036854774784, which is 2^63 - 1024, and division by zero gives that cap with the
// dividend's sign, positive for zero by zero.
const OpCase op_cases[] = {
    {"add carry", vesk_timespec_add, {1, 600000000}, {0, 500000000}, {2, 100000000}},
    {"add negative", vesk_timespec_add, {0, -500000000}, {0, -700000000}, {-1, -200000000}},
    {"add mixed", vesk_timespec_add, {-1, -500000000}, {0, 700000000}, {0, -800000000}},
    {"add sign fix", vesk_timespec_add, {-1, -100000000}, {2, 0}, {0, 900000000}},
    {"add mixed neg b", vesk_timespec_add, {2, 100000000}, {-1, -500000000}, {0, 600000000}},
    {"add unnormal b", vesk_timespec_add, {0, 999999999}, {0, 1000000000}, {1, 999999999}},
    {"add unnormal neg b", vesk_timespec_add, {3, 0}, {0, -1000000000}, {2, 0}},
    // Nanoseconds of a whole second (from vesk_timespec_from_fp) carry into
    // the seconds whatever the signs.
    {"add unnormal neg a", vesk_timespec_add, {-5, -1000000000}, {0, 0}, {-6, 0}},
    {"add unnormal neg a, pos b", vesk_timespec_add, {-5, -1000000000}, {1, 0}, {-5, 0}},
    {"cap_add unnormal neg a", vesk_timespec_cap_add, {0, -1000000000}, {0, 0}, {-1, 0}},
    {"sub unnormal pos a", vesk_timespec_sub, {5, 1000000000}, {1, 0}, {5, 0}},
    {"cap_sub unnormal pos a", vesk_timespec_cap_sub, {0, 1000000000}, {0, 0}, {1, 0}},
    {"cap_add unnormal at min",
     vesk_timespec_cap_add,
     {INT64_MIN, -1000000000},
     {0, 0},
     vesk_timespec_min},
    {"sub borrow", vesk_timespec_sub, {0, 200000000}, {1, 0}, {0, -800000000}},
    {"sub to negative", vesk_timespec_sub, {0, 0}, {1, 500000000}, {-1, -500000000}},
    {"sub negative b", vesk_timespec_sub, {0, 500000000}, {0, -700000000}, {1, 200000000}},
    {"sub equal", vesk_timespec_sub, {5, 5}, {5, 5}, {0, 0}},
    {"cap_add max+1ns", vesk_timespec_cap_add, vesk_timespec_max, {0, 1}, vesk_timespec_max},
    {"cap_add no room", vesk_timespec_cap_add, {MAX, 500000000}, {0, 600000000}, vesk_timespec_max},
    {"cap_add secs", vesk_timespec_cap_add, {MAX, 0}, {1, 0}, vesk_timespec_max},
    {"cap_add min", vesk_timespec_cap_add, vesk_timespec_min, {0, -1}, vesk_timespec_min},
    {"cap_add min secs", vesk_timespec_cap_add, {MIN, 0}, {-1, 0}, vesk_timespec_min},
    {"cap_add in range", vesk_timespec_cap_add, {MAX, 0}, {-1, -500000000}, {MAX - 2, 500000000}},
    {"cap_add exact", vesk_timespec_cap_add, {1, 600000000}, {0, 500000000}, {2, 100000000}},
    {"cap_sub secs only",
     vesk_timespec_cap_sub,
     {0, -900000000},
     {MIN, -100000000},
     vesk_timespec_max},
    {"cap_sub min-1", vesk_timespec_cap_sub, vesk_timespec_min, {1, 0}, vesk_timespec_min},
    {"cap_sub min-1ns", vesk_timespec_cap_sub, vesk_timespec_min, {0, 1}, vesk_timespec_min},
    {"cap_sub max+1ns", vesk_timespec_cap_sub, vesk_timespec_max, {0, -1}, vesk_timespec_max},
    {"cap_sub exact", vesk_timespec_cap_sub, {0, 200000000}, {1, 0}, {0, -800000000}},
    {"fp_div", vesk_timespec_fp_div, {3, 0}, {2, 0}, {1, 500000000}},
    {"fp_div by zero", vesk_timespec_fp_div, {3, 0}, {0, 0}, {9223372036854774784, 0}},
    {"fp_div zero by zero", vesk_timespec_fp_div, {0, 0}, {0, 0}, {9223372036854774784, 0}},
    {"fp_div neg by zero", vesk_timespec_fp_div, {-3, 0}, {0, 0}, {-9223372036854774784, 0}},
    {"fp_mul", vesk_timespec_fp_mul, {3, 0}, {0, 500000000}, {1, 500000000}},
    {"fp_mul capped", vesk_timespec_fp_mul, vesk_timespec_max, {2, 0}, {9223372036854774784, 0}},
    {"fp_add", vesk_timespec_fp_add, {1, 250000000}, {0, 250000000}, {1, 500000000}},
    {"fp_sub", vesk_timespec_fp_sub, {1, 0}, {2, 500000000}, {-1, -500000000}},
};

TEST(Timespec, Operations)
{
    for (const OpCase &c : op_cases) {
        SCOPED_TRACE(c.name);
        // No case expects these values, so an operation that leaves a field unwritten fails.
        struct timespec res = {123, 456};
        c.op(&c.a, &c.b, &res);
        EXPECT_EQ(res.tv_sec, c.want.tv_sec);
        EXPECT_EQ(res.tv_nsec, c.want.tv_nsec);
        // The result may be one of the operands.
        struct timespec a = c.a;
        // Writing the result over the first operand breaks an operation that stores one field
        // before it has read all its inputs.
        c.op(&a, &c.b, &a);
        EXPECT_EQ(a.tv_sec, c.want.tv_sec);
        EXPECT_EQ(a.tv_nsec, c.want.tv_nsec);
    }
}

TEST(Timespec, ExactOpsMatchNanosecondArithmetic)
{
    // Every sign combination of small normal values, against plain integers.
    const int64_t values[] = {-2500000000, -1500000000, -1000000000, -999999999, -500000000,
                              -1,          0,           1,           500000000,  999999999,
                              1000000000,  1500000000,  2500000000};
    // Integer division truncates toward zero and the remainder keeps the dividend's sign, so the
    // result is normal: -1500000000 becomes {-1, -500000000}.
    auto to_ts = [](int64_t ns) {
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    };
    for (int64_t x : values) {
        for (int64_t y : values) {
            SCOPED_TRACE(std::to_string(x) + " " + std::to_string(y));
            struct timespec a = to_ts(x), b = to_ts(y), r;
            // Far from the limits the saturating forms must agree with the exact ones.
            for (binop add : {vesk_timespec_add, vesk_timespec_cap_add}) {
                add(&a, &b, &r);
                // The total alone is not enough: {1, -500000000} and {0, 500000000} add up to the
                // same nanoseconds, but only the second is normal.
                EXPECT_TRUE(vesk_timespec_is_valid(&r));
                EXPECT_EQ(r.tv_sec * 1000000000 + r.tv_nsec, x + y);
            }
            for (binop sub : {vesk_timespec_sub, vesk_timespec_cap_sub}) {
                sub(&a, &b, &r);
                EXPECT_TRUE(vesk_timespec_is_valid(&r));
                EXPECT_EQ(r.tv_sec * 1000000000 + r.tv_nsec, x - y);
            }
        }
    }
}

TEST(Timespec, FromFp)
{
    // Fractions round to the nearest nanosecond: 2.0000000004 loses its 0.4 ns, while 0.9999999996
    // rounds up to a full 1000000000 that stays in the nanoseconds. 1e19 exceeds the 64-bit
    // seconds range and is capped, and NAN is treated like a value that is too large.
    struct Case {
        double num;
        struct timespec want;
    } cases[] = {
        {-1.5, {-1, -500000000}},        {2.0000000004, {2, 0}},
        {0.9999999996, {0, 1000000000}},  // not normal; callers carry it
        {-0.5, {0, -500000000}},         {1e19, {9223372036854774784, 0}},
        {NAN, {9223372036854774784, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.num);
        struct timespec res;
        vesk_timespec_from_fp(c.num, &res);
        EXPECT_EQ(res.tv_sec, c.want.tv_sec);
        EXPECT_EQ(res.tv_nsec, c.want.tv_nsec);
    }
}

TEST(Timespec, FpCapAndToFp)
{
    // The cap is the largest double below 2^63. Doubles of that size are 1024 apart, so INT64_MAX
    // would round up to 2^63, which no longer converts to a 64-bit integer.
    EXPECT_EQ(vesk_timespec_fp_cap(1e19), 9223372036854774784.0);
    EXPECT_EQ(vesk_timespec_fp_cap(-1e19), -9223372036854774784.0);
    // NAN has no sign to follow and goes to the upper cap.
    EXPECT_EQ(vesk_timespec_fp_cap(NAN), 9223372036854774784.0);
    EXPECT_EQ(vesk_timespec_fp_cap(INFINITY), 9223372036854774784.0);
    EXPECT_EQ(vesk_timespec_fp_cap(-INFINITY), -9223372036854774784.0);
    // 1.25 here and -1.5 below are exact in binary, so comparing with EXPECT_EQ needs no
    // tolerance.
    EXPECT_EQ(vesk_timespec_fp_cap(1.25), 1.25);
    struct timespec ts = {-1, -500000000};
    EXPECT_EQ(vesk_timespec_to_fp(&ts), -1.5);
}

TEST(Timespec, Predicates)
{
    // One negative part is enough to make a value negative, even when the total is not: {1, -1} is
    // just under a second, yet it is negative and not positive. Three of the rows are not normal,
    // and they show that the sign predicates still give an answer for such values.
    struct Case {
        struct timespec ts;
        bool valid, zero, negative, positive;
    } cases[] = {
        {{0, 0}, true, true, false, false},           {{1, -1}, false, false, true, false},
        {{0, 1000000000}, false, false, false, true}, {{0, -5}, true, false, true, false},
        {{-1, 5}, false, false, true, false},         {{2, 0}, true, false, false, true},
        {{-2, 0}, true, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.ts.tv_sec) + "/" + std::to_string(c.ts.tv_nsec));
        EXPECT_EQ(vesk_timespec_is_valid(&c.ts), c.valid);
        EXPECT_EQ(vesk_timespec_is_zero(&c.ts), c.zero);
        EXPECT_EQ(vesk_timespec_is_negative(&c.ts), c.negative);
        EXPECT_EQ(vesk_timespec_is_positive(&c.ts), c.positive);
    }
    // Null counts as invalid here; the other predicates are not tried with it.
    EXPECT_FALSE(vesk_timespec_is_valid(nullptr));
}

TEST(Timespec, CmpSecondsFirst)
{
    // Seconds decide first, so a sorts before b although both amount to one second. The order
    // therefore matches real time only for normal values. With c and d the seconds differ too, -1
    // against 0, and the nanoseconds are not needed.
    struct timespec a = {0, 1000000000}, b = {1, 0}, c = {-1, 0}, d = {0, -1};
    EXPECT_EQ(vesk_timespec_cmp(&a, &b), -1);
    EXPECT_EQ(vesk_timespec_cmp(&b, &a), 1);
    EXPECT_EQ(vesk_timespec_cmp(&c, &d), -1);
    EXPECT_EQ(vesk_timespec_cmp(&d, &d), 0);
    EXPECT_EQ(vesk_timespec_cmp(&vesk_timespec_min, &vesk_timespec_max), -1);
}

TEST(Timespec, Constants)
{
    // Saturating operations return these limits as results, so the limits have to be normal values
    // themselves.
    EXPECT_TRUE(vesk_timespec_is_valid(&vesk_timespec_min));
    EXPECT_TRUE(vesk_timespec_is_valid(&vesk_timespec_max));
    EXPECT_TRUE(vesk_timespec_is_zero(&vesk_timespec_zero));
    // The shortest delay is one millisecond, written as 1000000 nanoseconds.
    EXPECT_EQ(vesk_delay_min_timespec.tv_sec, 0);
    EXPECT_EQ(vesk_delay_min_timespec.tv_nsec, 1000000);
}

}  // namespace
