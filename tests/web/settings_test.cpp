// Tests of vesk-web's settings: what a validated configuration fills in.
#include "web/settings.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "lib/conf.h"
#include "lib/json_misc.h"
#include "tests/lib/test_util.h"
#include "web/web_conf.h"

namespace {

// Parses text, validates it as the command line's layer and fills settings.
void fill(const char *text, vesk_web_settings *settings, vesk_json_ref *conf)
{
    *conf = vesk_json_ref(json_tokener_parse(text));
    // ASSERT_TRUE leaves only the function it stands in, which must return void, so the results go
    // back through the two pointers. The tree is handed out as well, so the caller keeps it alive
    // while it reads the settings.
    ASSERT_TRUE(*conf) << text;
    vesk_errs *errs = nullptr;
    vesk_grc grc =
        vesk_conf_validate(&errs, conf->get(), VESK_CONF_ORIGIN_CMD, vesk_web_conf_prog.keys);
    // The messages are copied out before the list is destroyed, and the assertion comes last, so
    // the list is released on failure too.
    std::string messages = errs_text(errs);
    vesk_errs_destroy(&errs);
    ASSERT_EQ(grc, 0) << messages;
    vesk_web_settings_fill(settings, conf->get());
}

// One settings object is filled three times, so the later fills also show what happens to members
// that an earlier one had set.
TEST(WebSettings, FilledFromAValidatedConfiguration)
{
    vesk_json_ref conf;
    vesk_web_settings s;
    fill("{}", &s, &conf);
    EXPECT_EQ(s.args, 0u);
    EXPECT_FALSE(s.reader || s.keyframe || s.file.rescan || s.lax);
    EXPECT_EQ(s.listen, nullptr);
    EXPECT_EQ(s.page, nullptr);
    EXPECT_EQ(s.passwords, nullptr);
    EXPECT_EQ(s.file.dir, nullptr);
    EXPECT_EQ(s.tls.cert, nullptr);
    EXPECT_EQ(s.tls.key, nullptr);
    EXPECT_EQ(s.es.baseurl, nullptr);
    EXPECT_EQ(s.es.query, nullptr);

    fill(R"({"reader":"file","file":{"dir":"/logs","rescan":250},"listen":"0.0.0.0:1",)"
         R"("page":"/p","passwords":"/pw","keyframe":0,"tls":{"cert":"/c","key":"/k"},)"
         R"("lax":true,"args":["x","y"]})",
         &s, &conf);
    EXPECT_EQ(s.args, 2u);
    ASSERT_TRUE(s.reader);
    EXPECT_EQ(*s.reader, vesk_web_reader_kind::file);
    EXPECT_STREQ(s.file.dir, "/logs");
    EXPECT_EQ(s.file.rescan, 250);
    EXPECT_STREQ(s.listen, "0.0.0.0:1");
    EXPECT_STREQ(s.page, "/p");
    EXPECT_STREQ(s.passwords, "/pw");
    EXPECT_EQ(s.keyframe, 0);  // given as 0: no keyframes, not the default
    EXPECT_STREQ(s.tls.cert, "/c");
    EXPECT_STREQ(s.tls.key, "/k");
    EXPECT_TRUE(s.lax);

    // The second fill set tls.key and file.dir. This configuration names neither, and both must be
    // null again afterwards, so a fill has to reset what it does not find instead of leaving the
    // old value.
    fill(R"({"reader":"es","es":{"baseurl":"http://h:9200/i/_search","query":"rec:x",)"
         R"("paging":"after","size":7},"tls":{"cert":"/c"}})",
         &s, &conf);
    ASSERT_TRUE(s.reader);
    EXPECT_EQ(*s.reader, vesk_web_reader_kind::es);
    EXPECT_STREQ(s.es.baseurl, "http://h:9200/i/_search");
    EXPECT_STREQ(s.es.query, "rec:x");
    EXPECT_TRUE(s.es.paging_after);
    EXPECT_EQ(s.es.size, 7);
    EXPECT_STREQ(s.tls.cert, "/c");
    EXPECT_EQ(s.tls.key, nullptr);
    EXPECT_EQ(s.file.dir, nullptr);
}

}  // namespace
