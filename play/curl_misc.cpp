// RAII handles for libcurl, and the curl-range codes with libcurl's texts.
#include "play/curl_misc.h"

namespace {

const char *curl_strerror(int32_t num)
{
    return curl_easy_strerror(static_cast<CURLcode>(num));
}

// Static initialisation, so that the texts are in place wherever a code of
// this module can be met, whatever the order of start-up.
[[maybe_unused]] const bool curl_texts_installed =
    (vesk_grc_range_curl_set_strerror(curl_strerror), true);

}  // namespace

vesk_curl_global::~vesk_curl_global()
{
    if (inited_)
        curl_global_cleanup();
}

vesk_grc vesk_curl_global::init(long flags)
{
    CURLcode code = curl_global_init(flags);
    if (code != CURLE_OK)
        return vesk_grc_from_curl(code);
    inited_ = true;
    return 0;
}

vesk_grc vesk_grc_from_curl(CURLcode code)
{
    return code == CURLE_OK ? 0 : vesk_grc_from(&vesk_grc_range_curl, code);
}
