// Tests of the player's libcurl module: curl-range codes read libcurl's own
// texts in the player, and the other ranges read as in the recorders.
#include "play/curl_misc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/grc.h"
#include "lib/rc.h"

namespace {

TEST(CurlMisc, EveryCurlCodeReadsLibcurlsText)
{
    // Each code libcurl names, and numbers past its list up to the end of the range.
    for (int num = 1; num <= 9999; num += num < CURL_LAST + 2 ? 1 : 997) {
        SCOPED_TRACE(num);
        vesk_grc grc = num < CURL_LAST ? vesk_grc_from_curl(static_cast<CURLcode>(num))
                                       : vesk_grc_from(&vesk_grc_range_curl, num);
        EXPECT_EQ(grc, 30000 + num);
        EXPECT_EQ(vesk_grc_to(&vesk_grc_range_curl, grc), num);
        EXPECT_EQ(std::string(vesk_grc_strerror(grc)),
                  curl_easy_strerror(static_cast<CURLcode>(num)));
    }
    EXPECT_EQ(std::string(vesk_grc_strerror(39999)),
              curl_easy_strerror(static_cast<CURLcode>(9999)));
    EXPECT_STREQ(vesk_grc_strerror(vesk_grc_from_curl(CURLE_COULDNT_CONNECT)),
                 "Couldn't connect to server");
    EXPECT_EQ(vesk_grc_from_curl(CURLE_OK), 0);
}

TEST(CurlMisc, OtherRangesReadAsWithoutLibcurl)
{
    EXPECT_STREQ(vesk_grc_strerror(0), "Success");
    EXPECT_STREQ(vesk_grc_strerror(VESK_RC_ES_JSON_READER_CURL_INIT_FAILED),
                 "Curl handle creation failed");
    EXPECT_EQ(std::string(vesk_grc_strerror(vesk_grc_from_errno(ECONNREFUSED))),
              strerror(ECONNREFUSED));
    EXPECT_STREQ(vesk_grc_strerror(40000), "Unknown return code range");
}

TEST(CurlMisc, GlobalStateInitialises)
{
    vesk_curl_global global;
    EXPECT_EQ(global.init(CURL_GLOBAL_NOTHING), 0);
}

}  // namespace
