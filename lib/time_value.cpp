// Time values: exact, saturating and floating-point arithmetic on
// struct timespec in normal form.
#include "lib/time_value.h"

#include <cmath>
#include <cstdint>

#include "lib/misc.h"

namespace {

constexpr long NSEC_PER_SEC = 1000000000;

bool vesk_timespec_has_neg_part(const struct timespec *ts)
{
    return ts->tv_sec < 0 || ts->tv_nsec < 0;
}

bool vesk_timespec_needs_carry(time_t sec, long nsec)
{
    return (sec >= 0 && nsec >= NSEC_PER_SEC) || (sec < 0 && nsec > 0);
}

bool vesk_timespec_needs_borrow(time_t sec, long nsec)
{
    return (sec > 0 && nsec < 0) || (sec <= 0 && nsec <= -NSEC_PER_SEC);
}

// Brings nanoseconds to the sign of the seconds.
void vesk_timespec_sign_fix(time_t *sec, long *nsec)
{
    if (*sec < 0 && *nsec > 0) {
        (*sec)++;
        *nsec -= NSEC_PER_SEC;
    } else if (*sec > 0 && *nsec < 0) {
        (*sec)--;
        *nsec += NSEC_PER_SEC;
    }
}

// Finishes an addition or subtraction whose seconds are already combined:
// carries or borrows one second if needed, trying first the direction that
// the operands call for (`carry`), saturating when `cap` is set and there is
// no room, then fixes the sign. Trying the other direction too lets an
// operand with nanoseconds of exactly +-1000000000 (a result of
// vesk_timespec_from_fp) come out normal whatever the signs; for normal
// operands it changes nothing.
void vesk_timespec_finish(time_t sec, long nsec, bool carry, bool cap, struct timespec *res)
{
    bool do_carry =
        carry ? vesk_timespec_needs_carry(sec, nsec)
              : !vesk_timespec_needs_borrow(sec, nsec) && vesk_timespec_needs_carry(sec, nsec);
    bool do_borrow = !do_carry && vesk_timespec_needs_borrow(sec, nsec);
    if (do_carry) {
        if (cap && sec == INT64_MAX) {
            *res = vesk_timespec_max;
            return;
        }
        sec++;
        nsec -= NSEC_PER_SEC;
    } else if (do_borrow) {
        if (cap && sec == INT64_MIN) {
            *res = vesk_timespec_min;
            return;
        }
        sec--;
        nsec += NSEC_PER_SEC;
    }
    vesk_timespec_sign_fix(&sec, &nsec);
    res->tv_sec = sec;
    res->tv_nsec = nsec;
}

}  // namespace

const struct timespec vesk_timespec_zero = {0, 0};
const struct timespec vesk_timespec_min = {INT64_MIN, -999999999};
const struct timespec vesk_timespec_max = {INT64_MAX, 999999999};

bool vesk_timespec_is_valid(const struct timespec *ts)
{
    if (ts == nullptr || ts->tv_nsec < -999999999 || ts->tv_nsec > 999999999)
        return false;
    return !(ts->tv_sec > 0 && ts->tv_nsec < 0) && !(ts->tv_sec < 0 && ts->tv_nsec > 0);
}

bool vesk_timespec_is_zero(const struct timespec *ts)
{
    return ts->tv_sec == 0 && ts->tv_nsec == 0;
}

bool vesk_timespec_is_negative(const struct timespec *ts)
{
    return vesk_timespec_has_neg_part(ts);
}

bool vesk_timespec_is_positive(const struct timespec *ts)
{
    return (ts->tv_sec > 0 && ts->tv_nsec >= 0) || (ts->tv_sec >= 0 && ts->tv_nsec > 0);
}

int vesk_timespec_cmp(const struct timespec *a, const struct timespec *b)
{
    if (a->tv_sec != b->tv_sec)
        return a->tv_sec < b->tv_sec ? -1 : 1;
    if (a->tv_nsec != b->tv_nsec)
        return a->tv_nsec < b->tv_nsec ? -1 : 1;
    return 0;
}

void vesk_timespec_add(const struct timespec *a, const struct timespec *b, struct timespec *res)
{
    vesk_timespec_finish(a->tv_sec + b->tv_sec, a->tv_nsec + b->tv_nsec,
                         !vesk_timespec_has_neg_part(b), false, res);
}

void vesk_timespec_sub(const struct timespec *a, const struct timespec *b, struct timespec *res)
{
    vesk_timespec_finish(a->tv_sec - b->tv_sec, a->tv_nsec - b->tv_nsec,
                         vesk_timespec_has_neg_part(b), false, res);
}

void vesk_timespec_cap_add(const struct timespec *a, const struct timespec *b, struct timespec *res)
{
    time_t sec;
    // Only seconds of one sign (0 counting as positive) can overflow.
    if (__builtin_add_overflow(a->tv_sec, b->tv_sec, &sec)) {
        *res = a->tv_sec >= 0 ? vesk_timespec_max : vesk_timespec_min;
        return;
    }
    vesk_timespec_finish(sec, a->tv_nsec + b->tv_nsec, !vesk_timespec_has_neg_part(b), true, res);
}

void vesk_timespec_cap_sub(const struct timespec *a, const struct timespec *b, struct timespec *res)
{
    time_t sec;
    // Only seconds of different signs can overflow; the seconds alone decide.
    if (__builtin_sub_overflow(a->tv_sec, b->tv_sec, &sec)) {
        *res = a->tv_sec >= 0 ? vesk_timespec_max : vesk_timespec_min;
        return;
    }
    vesk_timespec_finish(sec, a->tv_nsec - b->tv_nsec, vesk_timespec_has_neg_part(b), true, res);
}

double vesk_timespec_to_fp(const struct timespec *ts)
{
    return static_cast<double>(ts->tv_nsec) / 1e9 + static_cast<double>(ts->tv_sec);
}

double vesk_timespec_fp_cap(double num)
{
    if (std::isnan(num) || num >= VESK_TIMESPEC_FP_MAX)
        return VESK_TIMESPEC_FP_MAX;
    if (num <= -VESK_TIMESPEC_FP_MAX)
        return -VESK_TIMESPEC_FP_MAX;
    return num;
}

void vesk_timespec_from_fp(double num, struct timespec *res)
{
    // Clamping again costs nothing and keeps the conversion defined for any
    // input.
    num = vesk_timespec_fp_cap(num);
    double whole;
    double frac = std::modf(num, &whole);
    res->tv_sec = static_cast<time_t>(whole);
    res->tv_nsec = std::lround(frac * 1e9);
}

void vesk_timespec_fp_add(const struct timespec *a, const struct timespec *b, struct timespec *res)
{
    double sum = vesk_timespec_to_fp(a) + vesk_timespec_to_fp(b);
    vesk_timespec_from_fp(vesk_timespec_fp_cap(sum), res);
}

void vesk_timespec_fp_sub(const struct timespec *a, const struct timespec *b, struct timespec *res)
{
    double diff = vesk_timespec_to_fp(a) - vesk_timespec_to_fp(b);
    vesk_timespec_from_fp(vesk_timespec_fp_cap(diff), res);
}

void vesk_timespec_fp_mul(const struct timespec *a, const struct timespec *b, struct timespec *res)
{
    double prod = vesk_timespec_to_fp(a) * vesk_timespec_to_fp(b);
    vesk_timespec_from_fp(vesk_timespec_fp_cap(prod), res);
}

void vesk_timespec_fp_div(const struct timespec *a, const struct timespec *b, struct timespec *res)
{
    double dividend = vesk_timespec_to_fp(a);
    double divisor = vesk_timespec_to_fp(b);
    double quot;
    if (divisor == 0)  // what IEEE division would give, without relying on it
        quot = dividend >= 0 ? VESK_TIMESPEC_FP_MAX : -VESK_TIMESPEC_FP_MAX;
    else
        quot = dividend / divisor;
    vesk_timespec_from_fp(vesk_timespec_fp_cap(quot), res);
}

size_t vesk_timespec_format_ms(char *out, const struct timespec *ts)
{
    const long ms = ts->tv_nsec / 1000000;
    if (ts->tv_sec == 0)
        return vesk_format_decimal(out, static_cast<uint64_t>(ms));
    size_t len = vesk_format_decimal(out, static_cast<uint64_t>(ts->tv_sec));
    out[len++] = static_cast<char>('0' + ms / 100);
    out[len++] = static_cast<char>('0' + ms / 10 % 10);
    out[len++] = static_cast<char>('0' + ms % 10);
    return len;
}
