// The payload budget of one log message.
#include "rec/json_budget.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/misc.h"
#include "lib/time_value.h"

size_t vesk_json_budget_sprint_window(char *buf, size_t size, uint16_t width, uint16_t height)
{
    // Restated in every message, so formatted without the general
    // formatter.
    char rec[16];
    size_t len = 0;
    rec[len++] = '=';
    len += vesk_format_decimal(rec + len, width);
    rec[len++] = 'x';
    len += vesk_format_decimal(rec + len, height);
    if (size > 0) {
        const size_t n = len < size ? len : size - 1;
        memcpy(buf, rec, n);
        buf[n] = '\0';
    }
    return len;
}

vesk_grc vesk_json_budget::init(size_t payload, vesk_json_stream *in_stream,
                                vesk_json_stream *out_stream)
{
    *this = {};
    size = payload;
    rem = payload;
    in = in_stream;
    out = out_stream;
    timing_buf = static_cast<char *>(malloc(payload));
    if (timing_buf == nullptr)
        return vesk_grc_from_errno(ENOMEM);
    return 0;
}

void vesk_json_budget::cleanup()
{
    free(timing_buf);
    timing_buf = nullptr;
}

vesk_json_budget_mark vesk_json_budget::mark() const
{
    return {*this, in->mark(), out->mark()};
}

void vesk_json_budget::rewind(const vesk_json_budget_mark &m)
{
    vesk_json_budget_counts::operator=(m.budget);
    in->rewind(m.in);
    out->rewind(m.out);
}

namespace {

void write_timing_raw(vesk_json_budget *b, const char *buf, size_t len)
{
    // Most records are a few bytes, where a loop beats a call; the
    // encoder hands over many at once.
    char *to = b->timing_buf + b->timing_len;
    if (len > 32) {
        memcpy(to, buf, len);
    } else {
        for (size_t i = 0; i < len; i++)
            to[i] = buf[i];
    }
    b->timing_len += len;
}

}  // namespace

bool vesk_json_budget::reserve(size_t len)
{
    const bool restate = window_state == VESK_JSON_WINDOW_STATE_RESTATE;
    if (restate)
        len += vesk_json_budget_sprint_window(nullptr, 0, width, height);
    if (rem < len)
        return false;
    rem -= len;
    if (restate)
        window_state = VESK_JSON_WINDOW_STATE_RESERVED;
    return true;
}

void vesk_json_budget::write_timing(const char *buf, size_t len)
{
    if (window_state == VESK_JSON_WINDOW_STATE_RESERVED) {
        char rec[16];
        // At most 12 bytes; the bound lets the compiler see it too.
        const size_t rec_len = std::min(
            vesk_json_budget_sprint_window(rec, sizeof(rec), width, height), sizeof(rec) - 1);
        write_timing_raw(this, rec, rec_len);
        window_state = VESK_JSON_WINDOW_STATE_WRITTEN;
    }
    write_timing_raw(this, buf, len);
}

void vesk_json_budget::end_runs()
{
    vesk_json_stream_flush(in, *this);
    vesk_json_stream_flush(out, *this);
}

bool vesk_json_budget::advance(const struct timespec &pts)
{
    struct timespec ts = pts;
    if (got_floor_ts && vesk_timespec_cmp(&ts, &floor_ts) < 0)
        ts = floor_ts;
    if (!got_ts) {
        got_ts = true;
        first_ts = ts;
        last_ts = ts;
        return true;
    }
    if (vesk_timespec_cmp(&ts, &last_ts) <= 0)
        return true;

    struct timespec d;
    vesk_timespec_sub(&ts, &last_ts, &d);
    last_ts = ts;
    // Steps below a millisecond write no record.
    if (d.tv_sec == 0 && d.tv_nsec < 1000000)
        return true;
    char rec[32];
    rec[0] = '+';
    const size_t len = 1 + vesk_timespec_format_ms(rec + 1, &d);
    end_runs();
    if (!reserve(len))
        return false;
    write_timing(rec, len);
    return true;
}

bool vesk_json_budget::write_window(uint16_t new_width, uint16_t new_height,
                                    const struct timespec &ts)
{
    if (window_state != VESK_JSON_WINDOW_STATE_NONE && new_width == width && new_height == height)
        return true;
    char rec[16];
    const size_t len = vesk_json_budget_sprint_window(rec, sizeof(rec), new_width, new_height);
    if (len > 15)
        return false;
    end_runs();
    if (!advance(ts))
        return false;
    // The new size replaces any restatement of the old one.
    window_state = VESK_JSON_WINDOW_STATE_RESERVED;
    if (!reserve(len))
        return false;
    window_state = VESK_JSON_WINDOW_STATE_WRITTEN;
    write_timing_raw(this, rec, len);
    width = new_width;
    height = new_height;
    return true;
}

void vesk_json_budget::empty()
{
    if (got_ts) {
        got_floor_ts = true;
        floor_ts = last_ts;
    }
    rem = size;
    timing_len = 0;
    got_ts = false;
    first_ts = vesk_timespec_zero;
    last_ts = vesk_timespec_zero;
    if (window_state == VESK_JSON_WINDOW_STATE_RESERVED ||
        window_state == VESK_JSON_WINDOW_STATE_WRITTEN)
        window_state = VESK_JSON_WINDOW_STATE_RESTATE;
}

bool vesk_json_budget::is_valid() const
{
    return size >= 32 && rem <= size && timing_buf != nullptr && timing_len <= size &&
           in != nullptr && out != nullptr;
}
