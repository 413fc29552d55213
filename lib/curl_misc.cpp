// RAII handles for libcurl.
#include "lib/curl_misc.h"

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
