// The log message parser: one JSON log message checked and unpacked into terminal packets.
#include "play/json_msg.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/rc.h"
#include "lib/time_value.h"

namespace {

// Largest "pos" and delay in milliseconds: what a time value of 32-bit
// seconds can hold.
constexpr uint64_t ms_max = 2147483647999ULL;

// Largest window dimension.
constexpr unsigned long dim_max = 65535;

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_marker(char c)
{
    return c == '>' || c == '<' || c == '+' || c == '=' || c == '[' || c == ']';
}

// Milliseconds as a time value.
struct timespec ms_to_timespec(uint64_t ms)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return ts;
}

// Looks up a member: 0 with *pval set (null for an absent optional
// member), VESK_RC_JSON_MSG_FIELD_MISSING for an absent required one, or
// VESK_RC_JSON_MSG_FIELD_INVALID_TYPE when it has another JSON type (JSON
// null counts as a wrong type).
vesk_grc get_member(json_object *obj, const char *key, json_type type, bool required,
                    json_object **pval)
{
    json_object *val = nullptr;
    if (!json_object_object_get_ex(obj, key, &val)) {
        *pval = nullptr;
        return required ? VESK_RC_JSON_MSG_FIELD_MISSING : 0;
    }
    if (val == nullptr || !json_object_is_type(val, type))
        return VESK_RC_JSON_MSG_FIELD_INVALID_TYPE;
    *pval = val;
    return 0;
}

// Looks up the data members of one direction: the optional text (absent:
// empty) and the required byte array.
vesk_grc get_direction(json_object *obj, const char *txt_key, const char *bin_key,
                       const char **ptxt, size_t *ptxt_len, json_object **pbin)
{
    json_object *val;
    vesk_grc grc = get_member(obj, txt_key, json_type_string, false, &val);
    if (grc != 0)
        return grc;
    *ptxt = val == nullptr ? "" : json_object_get_string(val);
    *ptxt_len = val == nullptr ? 0 : static_cast<size_t>(json_object_get_string_len(val));
    return get_member(obj, bin_key, json_type_array, true, pbin);
}

// Reads the version text as the pattern "%u%n.%u%n" does, requiring the
// whole text (len bytes, which may hold a NUL) to be consumed.
bool parse_ver(const char *text, size_t len, unsigned *pmajor, unsigned *pminor)
{
    unsigned major = 0, minor = 0;
    int n1 = -1, n2 = -1;
    int conv = sscanf(text, "%u%n.%u%n", &major, &n1, &minor, &n2);
    if (conv < 1)
        return false;
    size_t end = static_cast<size_t>(conv >= 2 ? n2 : n1);
    if (end != len)
        return false;
    *pmajor = major;
    *pminor = conv >= 2 ? minor : 0;
    return true;
}

// Reads "time" from the number's text: whole seconds, a point, up to three
// digits of milliseconds (fewer digits are scaled, so "5.5" is 5.500 s).
// A text without that shape (an exponent) is taken from the value itself,
// rounded down to the millisecond.
bool parse_time(json_object *val, struct timespec *pts)
{
    double num = json_object_get_double(val);
    if (!std::isfinite(num) || num < 0)
        return false;
    const char *text = json_object_get_string(val);
    if (text == nullptr)
        return false;
    const char *p = text;
    while (is_space(*p))
        p++;
    if (*p == '+' || *p == '-')  // only "-0" can carry a minus here
        p++;
    int64_t sec = 0;
    const char *digits = p;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (sec > (INT64_MAX - (*p - '0')) / 10)
            return false;
        sec = sec * 10 + (*p - '0');
    }
    if (p == digits)
        return false;
    long ms = 0;
    if (*p == '.') {
        p++;
        int n = 0;
        for (; n < 3 && *p >= '0' && *p <= '9'; n++, p++)
            ms = ms * 10 + (*p - '0');
        for (; n < 3; n++)
            ms *= 10;
        while (*p >= '0' && *p <= '9')
            p++;
    }
    if (*p == 'e' || *p == 'E') {
        // The number was written with an exponent: its value is the time.
        if (num >= 9223372036854774784.0)
            return false;
        double whole = std::floor(num);
        sec = static_cast<int64_t>(whole);
        ms = static_cast<long>(std::floor((num - whole) * 1000.0));
        if (ms > 999)
            ms = 999;
    }
    pts->tv_sec = sec;
    pts->tv_nsec = ms * 1000000L;
    return true;
}

// An integer member's value as unsigned, or false for a negative one.
bool get_unsigned(json_object *val, uint64_t *pnum)
{
    int64_t s = json_object_get_int64(val);
    if (s < 0)
        return false;
    // Values above INT64_MAX are held as unsigned by json-c.
    *pnum = s == INT64_MAX ? json_object_get_uint64(val) : static_cast<uint64_t>(s);
    return true;
}

// Reads an unsigned number as "%lu" does (white space and a sign allowed,
// overflow saturating); false when no digit follows.
bool scan_ulong(const char **pp, unsigned long *pnum)
{
    char *end = nullptr;
    int saved = errno;
    *pnum = strtoul(*pp, &end, 10);
    errno = saved;
    if (end == *pp)
        return false;
    *pp = end;
    return true;
}

vesk_grc init_members(vesk_json_msg *msg, json_object *obj)
{
    vesk_grc grc;
    json_object *val;

    // "ver": a string or an integer, major version at most 2.
    if (!json_object_object_get_ex(obj, "ver", &val))
        return VESK_RC_JSON_MSG_FIELD_MISSING;
    if (val == nullptr)
        return VESK_RC_JSON_MSG_FIELD_INVALID_TYPE;
    char int_text[24];
    const char *ver_text;
    size_t ver_len;
    if (json_object_is_type(val, json_type_string)) {
        ver_text = json_object_get_string(val);
        ver_len = static_cast<size_t>(json_object_get_string_len(val));
    } else if (json_object_is_type(val, json_type_int)) {
        int64_t s = json_object_get_int64(val);
        if (s == INT64_MAX)
            snprintf(int_text, sizeof(int_text), "%llu",
                     static_cast<unsigned long long>(json_object_get_uint64(val)));
        else
            snprintf(int_text, sizeof(int_text), "%lld", static_cast<long long>(s));
        ver_text = int_text;
        ver_len = strlen(int_text);
    } else {
        return VESK_RC_JSON_MSG_FIELD_INVALID_TYPE;
    }
    if (!parse_ver(ver_text, ver_len, &msg->ver_major, &msg->ver_minor) || msg->ver_major > 2)
        return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_VER;

    if ((grc = get_member(obj, "host", json_type_string, true, &val)) != 0)
        return grc;
    msg->host = json_object_get_string(val);
    if ((grc = get_member(obj, "rec", json_type_string, false, &val)) != 0)
        return grc;
    msg->rec = val == nullptr ? nullptr : json_object_get_string(val);
    if ((grc = get_member(obj, "user", json_type_string, true, &val)) != 0)
        return grc;
    msg->user = json_object_get_string(val);
    if ((grc = get_member(obj, "term", json_type_string, true, &val)) != 0)
        return grc;
    msg->term = json_object_get_string(val);

    uint64_t num;
    if ((grc = get_member(obj, "session", json_type_int, true, &val)) != 0)
        return grc;
    if (!get_unsigned(val, &num) || num < 1 || num > UINT32_MAX)
        return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_SESSION;
    msg->session = static_cast<uint32_t>(num);

    if ((grc = get_member(obj, "id", json_type_int, true, &val)) != 0)
        return grc;
    if (!get_unsigned(val, &num) || num > SIZE_MAX)
        return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_ID;
    msg->id = static_cast<size_t>(num);

    if ((grc = get_member(obj, "pos", json_type_int, true, &val)) != 0)
        return grc;
    if (!get_unsigned(val, &num) || num > ms_max)
        return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_POS;
    msg->pos = ms_to_timespec(num);

    if ((grc = get_member(obj, "time", json_type_double, false, &val)) != 0)
        return grc;
    msg->time = vesk_timespec_zero;
    if (val != nullptr && !parse_time(val, &msg->time))
        return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TIME;

    if ((grc = get_member(obj, "timing", json_type_string, true, &val)) != 0)
        return grc;
    msg->timing_ptr = json_object_get_string(val);

    if ((grc = get_direction(obj, "in_txt", "in_bin", &msg->in_txt_ptr, &msg->in_txt_len,
                             &msg->in_bin_obj)) != 0)
        return grc;
    msg->in_bin_pos = 0;
    if ((grc = get_direction(obj, "out_txt", "out_bin", &msg->out_txt_ptr, &msg->out_txt_len,
                             &msg->out_bin_obj)) != 0)
        return grc;
    msg->out_bin_pos = 0;
    return 0;
}

// Checks that a character of the record's text starts at its position and
// is there whole; returns its length, or 0 when it is not.
size_t next_char_len(const vesk_json_msg *msg)
{
    if (*msg->txt_len == 0)
        return 0;
    size_t len = vesk_json_msg_utf8_len(static_cast<uint8_t>(**msg->txt_ptr));
    return len <= *msg->txt_len ? len : 0;
}

void advance_txt(vesk_json_msg *msg, size_t len)
{
    *msg->txt_ptr += len;
    *msg->txt_len -= len;
}

// What reading the head of the next timing record gives.
enum class head_result { packet, done, again };

}  // namespace

vesk_grc vesk_json_msg_init(vesk_json_msg *msg, json_object *obj)
{
    *msg = vesk_json_msg{};
    if (obj == nullptr)
        return VESK_RC_FAILURE;
    vesk_grc grc = init_members(msg, obj);
    if (grc != 0) {
        *msg = vesk_json_msg{};
        return grc;
    }
    msg->obj = json_object_get(obj);
    return 0;
}

bool vesk_json_msg_is_void(const vesk_json_msg *msg)
{
    return msg->obj == nullptr;
}

bool vesk_json_msg_is_valid(const vesk_json_msg *msg)
{
    if (msg == nullptr)
        return false;
    if (msg->obj == nullptr)
        return true;
    return msg->host != nullptr && msg->user != nullptr && msg->term != nullptr &&
           msg->session != 0 && msg->timing_ptr != nullptr && msg->in_txt_ptr != nullptr &&
           msg->out_txt_ptr != nullptr && msg->in_bin_obj != nullptr &&
           msg->out_bin_obj != nullptr && msg->in_bin_pos >= 0 && msg->out_bin_pos >= 0;
}

bool vesk_json_msg_is_done(const vesk_json_msg *msg)
{
    if (msg->obj == nullptr || msg->rem != 0)
        return false;
    const char *p = msg->timing_ptr;
    while (is_space(*p))
        p++;
    return *p == '\0';
}

size_t vesk_json_msg_utf8_len(uint8_t byte)
{
    if ((byte & 0x80) == 0)
        return 1;
    if ((byte & 0xE0) == 0xC0)
        return 2;
    if ((byte & 0xF0) == 0xE0)
        return 3;
    if ((byte & 0xF8) == 0xF0)
        return 4;
    return 0;
}

vesk_grc vesk_json_msg_read(vesk_json_msg *msg, vesk_pkt *pkt, uint8_t *buf, size_t size)
{
    size_t n = 0;
    bool output = false;

    for (;;) {
        if (msg->rem == 0) {
            const char *p = msg->timing_ptr;
            while (is_space(*p))
                p++;
            msg->timing_ptr = p;
            if (*p == '\0')
                break;
            char marker = *p;
            if (!is_marker(marker))
                return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TIMING;
            p++;
            unsigned long first, second = 0;
            if (!scan_ulong(&p, &first))
                return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TIMING;
            if (marker == '[' || marker == ']' || marker == '=') {
                if (*p != (marker == '=' ? 'x' : '/'))
                    return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TIMING;
                p++;
                if (!scan_ulong(&p, &second))
                    return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TIMING;
            }

            if (marker == '+') {
                if (first == 0) {
                    msg->timing_ptr = p;
                    continue;
                }
                if (first > ms_max)
                    return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TIMING;
                if (n > 0)
                    break;  // the packet keeps the time before the delay
                struct timespec delay = ms_to_timespec(first);
                vesk_timespec_cap_add(&msg->pos, &delay, &msg->pos);
                msg->timing_ptr = p;
                continue;
            }
            if (marker == '=') {
                if (n > 0)
                    break;  // the I/O packet first, the window with the next call
                if (first > dim_max || second > dim_max)
                    return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TIMING;
                vesk_pkt_init_window(pkt, &msg->pos, &msg->time, static_cast<uint16_t>(first),
                                     static_cast<uint16_t>(second));
                msg->timing_ptr = p;
                return 0;
            }

            bool rec_output = marker == '>' || marker == ']';
            msg->output = rec_output;
            msg->binary = marker == '[' || marker == ']';
            msg->rem = msg->binary ? second : first;
            msg->txt_ptr = rec_output ? &msg->out_txt_ptr : &msg->in_txt_ptr;
            msg->txt_len = rec_output ? &msg->out_txt_len : &msg->in_txt_len;
            msg->bin_obj = rec_output ? &msg->out_bin_obj : &msg->in_bin_obj;
            msg->bin_pos = rec_output ? &msg->out_bin_pos : &msg->in_bin_pos;
            msg->timing_ptr = p;
            if (msg->binary) {
                // Skip the replacement characters that stand for the bytes.
                for (unsigned long i = 0; i < first; i++) {
                    size_t len = next_char_len(msg);
                    if (len == 0) {
                        msg->rem = 0;
                        return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TXT;
                    }
                    advance_txt(msg, len);
                }
            }
            if (msg->rem == 0)
                continue;
        }

        if (n == 0)
            output = msg->output;
        else if (msg->output != output)
            break;

        bool full = false;
        if (msg->binary) {
            json_object *array = *msg->bin_obj;
            size_t array_len = json_object_array_length(array);
            while (msg->rem != 0) {
                int idx = *msg->bin_pos;
                json_object *elem = static_cast<size_t>(idx) < array_len && idx < INT_MAX
                                        ? json_object_array_get_idx(array, static_cast<size_t>(idx))
                                        : nullptr;
                if (elem == nullptr || !json_object_is_type(elem, json_type_int))
                    return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_BIN;
                int64_t byte = json_object_get_int64(elem);
                if (byte < 0 || byte > 255)
                    return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_BIN;
                if (n == size) {
                    full = true;
                    break;
                }
                buf[n++] = static_cast<uint8_t>(byte);
                msg->rem--;
                (*msg->bin_pos)++;
            }
        } else {
            while (msg->rem != 0) {
                // Plain ASCII is copied without looking at character lengths.
                const char *txt = *msg->txt_ptr;
                size_t run = 0;
                size_t run_max = msg->rem;
                if (run_max > *msg->txt_len)
                    run_max = *msg->txt_len;
                if (run_max > size - n)
                    run_max = size - n;
                while (run + 8 <= run_max) {
                    uint64_t word;
                    memcpy(&word, txt + run, sizeof(word));
                    if ((word & 0x8080808080808080ULL) != 0)
                        break;
                    run += 8;
                }
                while (run < run_max && static_cast<uint8_t>(txt[run]) < 0x80)
                    run++;
                if (run > 0) {
                    memcpy(buf + n, txt, run);
                    n += run;
                    msg->rem -= run;
                    advance_txt(msg, run);
                    continue;
                }
                size_t len = next_char_len(msg);
                if (len == 0)
                    return VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TXT;
                if (n + len > size) {
                    full = true;
                    break;
                }
                memcpy(buf + n, *msg->txt_ptr, len);
                n += len;
                msg->rem--;
                advance_txt(msg, len);
            }
        }
        if (full)
            break;
    }

    if (n > 0)
        vesk_pkt_init_io(pkt, &msg->pos, &msg->time, output, buf, false, n);
    return 0;
}

void vesk_json_msg_cleanup(vesk_json_msg *msg)
{
    json_object_put(msg->obj);
    *msg = vesk_json_msg{};
}
