// The player's libcurl module: RAII handles for the global state, easy
// handles and texts that libcurl allocates, and the curl-range return codes
// with libcurl's texts.
#pragma once

#include <curl/curl.h>
#include <memory>

#include "lib/grc.h"

// curl_easy_cleanup as a deleter, and unique ownership of an easy handle.
struct vesk_curl_easy_deleter {
    void operator()(CURL *curl) const noexcept { curl_easy_cleanup(curl); }
};
using vesk_curl_easy = std::unique_ptr<CURL, vesk_curl_easy_deleter>;

// curl_free as a deleter, and unique ownership of a text from libcurl
// (curl_easy_escape and the like).
struct vesk_curl_free_deleter {
    void operator()(char *text) const noexcept { curl_free(text); }
};
using vesk_curl_str = std::unique_ptr<char, vesk_curl_free_deleter>;

// curl_slist_free_all as a deleter, and unique ownership of a header list.
struct vesk_curl_slist_deleter {
    void operator()(curl_slist *list) const noexcept { curl_slist_free_all(list); }
};
using vesk_curl_slist = std::unique_ptr<curl_slist, vesk_curl_slist_deleter>;

// libcurl's global state for the life of the object: curl_global_init on
// init(), curl_global_cleanup on destruction when init() succeeded.
class vesk_curl_global {
public:
    vesk_curl_global() noexcept = default;
    vesk_curl_global(const vesk_curl_global &) = delete;
    vesk_curl_global &operator=(const vesk_curl_global &) = delete;
    ~vesk_curl_global();
    // Initialises with the given flags (CURL_GLOBAL_*). Returns 0 or the
    // curl-range code of the failure. Call once.
    vesk_grc init(long flags = CURL_GLOBAL_DEFAULT);

private:
    bool inited_ = false;
};

// The curl-range code of a libcurl result (0 stays 0). Every curl-range code
// is made here, so a program linked with this module has libcurl's texts
// installed in the curl range (vesk_grc_range_curl_set_strerror) before main.
vesk_grc vesk_grc_from_curl(CURLcode code);
