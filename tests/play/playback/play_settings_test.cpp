// Tests of the player's settings: what a validated configuration fills in,
// and what the search reader's check refuses.
#include "play/settings.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <string>

#include "lib/json_misc.h"
#include "play/play_conf_validate.h"
#include "tests/lib/test_util.h"

namespace {

// Parses text, validates it from the command line and fills settings.
void fill(const char *text, vesk_play_settings *settings, vesk_json_ref *conf)
{
    *conf = vesk_json_ref(json_tokener_parse(text));
    // json-c returns null for text it cannot parse, which leaves the reference empty.
    ASSERT_TRUE(*conf) << text;
    vesk_errs *errs = nullptr;
    // Validation comes before filling, as the settings are meant to be taken from a configuration
    // already checked. The tree itself is handed out through conf, so it stays alive as long as
    // the caller's settings are in use.
    ASSERT_EQ(vesk_play_conf_validate(&errs, conf->get(), VESK_CONF_ORIGIN_CMD), 0)
        << errs_text(errs);
    vesk_play_settings_fill(settings, conf->get());
}

TEST(PlaySettings, FilledFromAValidatedConfiguration)
{
    vesk_json_ref conf;
    vesk_play_settings s;
    fill("{}", &s, &conf);
    // An empty object is a valid configuration: the optional parts stay unset, the strings null
    // and the flags false.
    EXPECT_FALSE(s.reader || s.file || s.es || s.speed);
    EXPECT_EQ(s.go_to, nullptr);
    EXPECT_FALSE(s.follow || s.paused || s.persist || s.lax);

    fill(R"({"reader":"file","file":{"path":"/l","match":"r1"},"speed":2.5,)"
         R"("goto":"end","follow":true,"paused":true,"persist":true,"lax":true})",
         &s, &conf);
    ASSERT_TRUE(s.reader && s.file && s.speed);
    EXPECT_EQ(*s.reader, vesk_play_reader_kind::file);
    EXPECT_STREQ(s.file->path, "/l");
    EXPECT_STREQ(s.file->match, "r1");
    EXPECT_EQ(*s.speed, 2.5);
    EXPECT_STREQ(s.go_to, "end");
    EXPECT_TRUE(s.follow && s.paused && s.persist && s.lax);

    fill(R"({"reader":"es","es":{"baseurl":"http://h:9200/i/_search","query":"rec:x",)"
         R"("cacert":"/ca","verbose":true,"paging":"after","size":7,"connect_timeout":3,)"
         R"("low_speed_time":9}})",
         &s, &conf);
    ASSERT_TRUE(s.reader && s.es);
    EXPECT_EQ(*s.reader, vesk_play_reader_kind::es);
    EXPECT_STREQ(s.es->baseurl, "http://h:9200/i/_search");
    EXPECT_STREQ(s.es->query, "rec:x");
    EXPECT_STREQ(s.es->cacert, "/ca");
    EXPECT_TRUE(s.es->verbose && s.es->paging_after);
    EXPECT_EQ(s.es->size, 7);
    EXPECT_EQ(s.es->connect_timeout, 3);
    EXPECT_EQ(s.es->low_speed_time, 9);

    // The same settings object is filled again, so the size, timeout and base URL of the previous
    // configuration must be gone and not merely left alone.
    fill(R"({"es":{"paging":"from"}})", &s, &conf);
    ASSERT_TRUE(s.es);
    EXPECT_FALSE(s.es->paging_after || s.es->size || s.es->connect_timeout);
    EXPECT_EQ(s.es->baseurl, nullptr);
}

TEST(PlaySettings, SearchReaderCheck)
{
    // The check stops at the first problem, the base URL before the query: the empty object lacks
    // both but reports only the URL. A base URL that already carries a query part is refused.
    const struct {
        const char *es;
        const char *errs;
    } cases[] = {
        {R"({})", "Elasticsearch base URL is not specified\n"},
        {R"({"baseurl":"http://h/i/_search?q=x","query":"q"})",
         "Invalid Elasticsearch base URL: http://h/i/_search?q=x\n"},
        {R"({"baseurl":"http://h/i/_search"})", "Elasticsearch query is not specified\n"},
        {R"({"baseurl":"http://h/i/_search","query":"q"})", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.es);
        vesk_json_ref es(json_tokener_parse(c.es));
        vesk_play_es_settings settings;
        // Filled straight from the object without validation, so that missing members reach the
        // check.
        vesk_play_es_settings_fill(&settings, es.get());
        vesk_errs *errs = nullptr;
        // An empty expected text means success and 0; a refusal returns 1 and leaves its message
        // in errs.
        EXPECT_EQ(vesk_play_es_settings_check(&errs, settings), *c.errs == '\0' ? 0 : 1);
        EXPECT_EQ(errs_text(errs), c.errs);
        vesk_errs_destroy(&errs);
    }
}

}  // namespace
