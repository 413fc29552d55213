// Time values: struct timespec in normal form (seconds and nanoseconds of
// one sign) with exact, saturating and floating-point arithmetic.
#pragma once

#include <cstddef>
#include <ctime>

// Normal form: |tv_nsec| <= 999999999 and, when tv_sec != 0, tv_nsec has the
// sign of tv_sec: -1.5 s is {-1, -500000000}, -0.5 s is {0, -500000000}.
// Every operation returns a normal value for normal operands, except
// vesk_timespec_from_fp (see there). Result pointers may alias operands.
// Nothing here allocates.

extern const struct timespec vesk_timespec_zero;  // {0, 0}
extern const struct timespec vesk_timespec_min;   // {INT64_MIN, -999999999}
extern const struct timespec vesk_timespec_max;   // {INT64_MAX, 999999999}

// The largest double below 2^63 (9223372036854774784.0): the bound of the
// floating-point operations.
inline constexpr double VESK_TIMESPEC_FP_MAX = 9223372036854774784.0;

bool vesk_timespec_is_valid(const struct timespec *ts);     // exists, normal
bool vesk_timespec_is_zero(const struct timespec *ts);      // both parts 0
bool vesk_timespec_is_negative(const struct timespec *ts);  // a part < 0
bool vesk_timespec_is_positive(const struct timespec *ts);  // > 0

// -1, 0 or 1: seconds compared first, then nanoseconds, both signed.
int vesk_timespec_cmp(const struct timespec *a, const struct timespec *b);

// Exact a + b and a - b. The caller keeps the result within the seconds'
// 64-bit range (use the cap_ forms where it might not be). Operands may have
// nanoseconds of exactly +-1000000000 (from vesk_timespec_from_fp); the
// result is normal.
void vesk_timespec_add(const struct timespec *a, const struct timespec *b, struct timespec *res);
void vesk_timespec_sub(const struct timespec *a, const struct timespec *b, struct timespec *res);

// a + b and a - b saturated to vesk_timespec_min / vesk_timespec_max.
void vesk_timespec_cap_add(const struct timespec *a, const struct timespec *b,
                           struct timespec *res);
void vesk_timespec_cap_sub(const struct timespec *a, const struct timespec *b,
                           struct timespec *res);

// tv_nsec / 1e9 + tv_sec.
double vesk_timespec_to_fp(const struct timespec *ts);

// Writes a non-negative time value as whole milliseconds, as message
// positions and delay records are written: the seconds followed by three
// digits of milliseconds from one second on, else the plain millisecond
// count (1 s 5 ms gives 1005, 7 ms gives 7). out needs room for 22 bytes;
// no terminating zero. Returns the length.
size_t vesk_timespec_format_ms(char *out, const struct timespec *ts);

// The number as a time value: integer part as seconds, fraction * 1e9
// rounded half away from zero as nanoseconds. The number must lie within
// +-VESK_TIMESPEC_FP_MAX (clamp with vesk_timespec_fp_cap first). Within
// half a nanosecond of a whole second the nanoseconds come out as exactly
// +-1000000000, which is not normal: pass such a result through an addition
// or subtraction (which carry it) before use.
void vesk_timespec_from_fp(double num, struct timespec *res);

// The number clamped to +-VESK_TIMESPEC_FP_MAX; NaN gives +VESK_TIMESPEC_FP_MAX.
double vesk_timespec_fp_cap(double num);

// a (op) b computed in doubles, clamped, converted back with
// vesk_timespec_from_fp (so the nanoseconds may be +-1000000000). Division by
// zero gives the positive bound for a dividend >= 0, the negative one else.
void vesk_timespec_fp_add(const struct timespec *a, const struct timespec *b, struct timespec *res);
void vesk_timespec_fp_sub(const struct timespec *a, const struct timespec *b, struct timespec *res);
void vesk_timespec_fp_mul(const struct timespec *a, const struct timespec *b, struct timespec *res);
void vesk_timespec_fp_div(const struct timespec *a, const struct timespec *b, struct timespec *res);
