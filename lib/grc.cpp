// Global return codes: the ranges, conversions and messages.
#include "lib/grc.h"

#include <cstring>
#include <json-c/json.h>
#include <netdb.h>

#include "lib/rc.h"

const char *vesk_grc_range_native_strerror(int32_t num)
{
    return vesk_rc_strerror(num);
}

const char *vesk_grc_range_errno_strerror(int32_t num)
{
    return strerror(num);
}

const char *vesk_grc_range_systemd_strerror(int32_t num)
{
    // Negating INT32_MIN would overflow; no errno value is that large anyway.
    return strerror(num == INT32_MIN ? INT32_MAX : -num);
}

const char *vesk_grc_range_gai_strerror(int32_t num)
{
    return gai_strerror(num);
}

const char *vesk_grc_range_json_strerror(int32_t num)
{
    // json-c checks the range itself and names an invalid value.
    return json_tokener_error_desc(static_cast<json_tokener_error>(num));
}

// What the curl range reads until libcurl's texts are installed.
static const char *vesk_grc_curl_generic_strerror(int32_t)
{
    return "HTTP client error";
}

using vesk_grc_text_fn = const char *(*)(int32_t num);
static constinit vesk_grc_text_fn vesk_grc_curl_strerror = vesk_grc_curl_generic_strerror;

void vesk_grc_range_curl_set_strerror(const char *(*strerror)(int32_t num))
{
    vesk_grc_curl_strerror = strerror;
}

const char *vesk_grc_range_curl_strerror(int32_t num)
{
    return vesk_grc_curl_strerror(num);
}

const vesk_grc_range vesk_grc_range_native = {0, 18, 0, 1, vesk_grc_range_native_strerror};
const vesk_grc_range vesk_grc_range_errno = {INT32_MIN, -10000, 10000, -1,
                                             vesk_grc_range_errno_strerror};
const vesk_grc_range vesk_grc_range_systemd = {INT32_MIN, -10000, -10000, 1,
                                               vesk_grc_range_systemd_strerror};
const vesk_grc_range vesk_grc_range_gai = {10000, 19999, -10000, -1, vesk_grc_range_gai_strerror};
const vesk_grc_range vesk_grc_range_json = {20000, 29999, 20000, 1, vesk_grc_range_json_strerror};
const vesk_grc_range vesk_grc_range_curl = {30000, 39999, 30000, 1, vesk_grc_range_curl_strerror};

const vesk_grc_range *const vesk_grc_range_list[VESK_GRC_RANGE_LIST_LEN] = {
    &vesk_grc_range_native, &vesk_grc_range_errno, &vesk_grc_range_gai,
    &vesk_grc_range_json,   &vesk_grc_range_curl,
};

bool vesk_grc_range_is_valid(const vesk_grc_range *range)
{
    return range != nullptr && range->first <= range->last && range->multiplier != 0 &&
           range->strerror != nullptr;
}

bool vesk_grc_is(const vesk_grc_range *range, vesk_grc grc)
{
    return range->first <= grc && grc <= range->last;
}

vesk_grc vesk_grc_from(const vesk_grc_range *range, int32_t num)
{
    // Wrap like 32-bit hardware arithmetic instead of overflowing.
    uint32_t sum = static_cast<uint32_t>(num) + static_cast<uint32_t>(range->offset);
    return static_cast<vesk_grc>(sum * static_cast<uint32_t>(range->multiplier));
}

int32_t vesk_grc_to(const vesk_grc_range *range, vesk_grc grc)
{
    int64_t num = static_cast<int64_t>(grc) / range->multiplier - range->offset;
    return static_cast<int32_t>(static_cast<uint32_t>(num));
}

static const vesk_grc_range *vesk_grc_find_range(vesk_grc grc)
{
    for (const vesk_grc_range *range : vesk_grc_range_list) {
        if (vesk_grc_is(range, grc))
            return range;
    }
    return nullptr;
}

bool vesk_grc_is_valid(vesk_grc grc)
{
    return vesk_grc_find_range(grc) != nullptr;
}

const char *vesk_grc_strerror(vesk_grc grc)
{
    const vesk_grc_range *range = vesk_grc_find_range(grc);
    if (range == nullptr)
        return "Unknown return code range";
    return range->strerror(vesk_grc_to(range, grc));
}
