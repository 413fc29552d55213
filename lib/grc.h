// Global return codes: error numbers of several sources packed into one
// signed 32-bit code that can always be turned back into a message.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

// A return code: 0 is success everywhere, any other value a failure from one
// of the ranges below.
typedef int32_t vesk_grc;

// One source of error numbers and where its codes lie.
struct vesk_grc_range {
    int32_t first;       // lowest return code of the range
    int32_t last;        // highest return code of the range
    int32_t offset;      // added to an error number before scaling
    int32_t multiplier;  // non-zero scale factor (1 or -1)
    // Constant text for an error number of this source; never null.
    const char *(*strerror)(int32_t num);
};

extern const vesk_grc_range vesk_grc_range_native;   // 0 .. 18, code = number
extern const vesk_grc_range vesk_grc_range_errno;    // code = -(errno + 10000)
extern const vesk_grc_range vesk_grc_range_systemd;  // code = -errno - 10000, for negated errnos
extern const vesk_grc_range vesk_grc_range_gai;      // code = 10000 - EAI_* (EAI_* are negative)
extern const vesk_grc_range vesk_grc_range_json;     // code = json_tokener_error + 20000
extern const vesk_grc_range vesk_grc_range_curl;     // code = CURLcode + 30000

// The ranges a code is looked up in, in this order: native, errno, gai,
// json, curl. The systemd range is left out: its codes read back through the
// errno range.
inline constexpr size_t VESK_GRC_RANGE_LIST_LEN = 5;
extern const vesk_grc_range *const vesk_grc_range_list[VESK_GRC_RANGE_LIST_LEN];

// Text functions of the ranges; each takes an error number of its source and
// returns a constant text, never null.
const char *vesk_grc_range_native_strerror(int32_t num);
const char *vesk_grc_range_errno_strerror(int32_t num);
const char *vesk_grc_range_systemd_strerror(int32_t num);  // num is a negated errno
const char *vesk_grc_range_gai_strerror(int32_t num);
const char *vesk_grc_range_json_strerror(int32_t num);
const char *vesk_grc_range_curl_strerror(int32_t num);  // the installed texts, see below

// Installs the text function behind vesk_grc_range_curl_strerror. The
// player's libcurl module (play/curl_misc), which makes every curl-range code,
// installs libcurl's texts before main wherever it is linked in. Programs
// without it (the recorders) cannot meet a curl-range code; there each reads
// "HTTP client error". Call before a second thread starts.
void vesk_grc_range_curl_set_strerror(const char *(*strerror)(int32_t num));

// True when the range exists, first <= last, the multiplier is non-zero and
// the text function exists.
bool vesk_grc_range_is_valid(const vesk_grc_range *range);

// True when range->first <= grc <= range->last.
bool vesk_grc_is(const vesk_grc_range *range, vesk_grc grc);

// (num + offset) * multiplier, wrapping in 32-bit signed arithmetic.
vesk_grc vesk_grc_from(const vesk_grc_range *range, int32_t num);

// grc / multiplier - offset: the error number back from a code of the range.
int32_t vesk_grc_to(const vesk_grc_range *range, vesk_grc grc);

// True when some range of vesk_grc_range_list encloses the code.
bool vesk_grc_is_valid(vesk_grc grc);

// Constant message of any code: the text of the first listed range that
// encloses it, or "Unknown return code range". Never null.
const char *vesk_grc_strerror(vesk_grc grc);

// Shorthand for vesk_grc_from(&vesk_grc_range_errno, num).
inline vesk_grc vesk_grc_from_errno(int num)
{
    return vesk_grc_from(&vesk_grc_range_errno, num);
}

// The errno-range code of the current errno value; call it right after the
// failed system call.
inline vesk_grc vesk_grc_errno()
{
    return vesk_grc_from_errno(errno);
}
