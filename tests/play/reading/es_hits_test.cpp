// Tests of the search reply's hit scan: shapes, strict JSON, duplicate keys, the kept count, reuse.
#include "play/es_hits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds reply bodies to vesk_es_hits::scan() and checks its verdict, the number of elements kept
// and the byte range of each one. The list holds offsets into the body, not text, so the tests cut
// each range out of the body they passed in and compare that. Valid JSON without an array at
// hits.hits is expected to give "shape", while text that is not strict JSON, or nests too deep,
// gives "bad"; both leave the list empty. The later tests scan many bodies with one list, so
// anything left from an earlier scan would show.
struct scan_case {
    const char *name;
    std::string body;
    size_t max;
    vesk_es_hits_scan want;
    // With ok: each kept element's "_source" text ("" for none) and
    // whether it is an object.
    std::vector<std::pair<std::string, bool>> sources;
};

// Five containers surround the arrays: the root object, "hits", the inner array, the hit and its
// "_source". The innermost 1 therefore sits levels + 5 deep, which is why VESK_ES_HITS_DEPTH - 5
// is the last accepted argument in the table and VESK_ES_HITS_DEPTH - 4 the first refused one.
std::string deep(int levels)
{
    return R"({"hits":{"hits":[{"_source":{"a":)" + std::string(levels, '[') + "1" +
           std::string(levels, ']') + "}}]}}";
}

// The first entry is also the body of the prefix test below, so keep a full reply there. With max
// 1, "more_than_max" keeps one of three hits and still succeeds, but "kept_up_to_max" fails on a
// bad third element: hits past the limit are not kept, yet they are still checked. For duplicate
// keys the last one counts, even when it turns a good reply into a "shape" one.
const scan_case scan_cases[] = {
    {"reply",
     R"({"took":1,"timed_out":false,"hits":{"total":{"value":2,"relation":"eq"},)"
     R"("max_score":null,"hits":[{"_index":"vesk","_id":"a","_score":null,)"
     R"("_source":{"id":1,"out_txt":"x\"}"},"sort":[1]},{"_source" : {"id":2} }]}})",
     10,
     vesk_es_hits_scan::ok,
     {{R"({"id":1,"out_txt":"x\"}"})", true}, {R"({"id":2})", true}}},
    {"white_space", " \r\n\t{ \"hits\" : { \"hits\" : [ ] } } \n", 10, vesk_es_hits_scan::ok, {}},
    {"empty_hits", R"({"hits":{"hits":[]}})", 10, vesk_es_hits_scan::ok, {}},
    {"source_first_in_hit",
     R"({"hits":{"hits":[{"_source":{"id":1},"_id":"a"}]}})",
     10,
     vesk_es_hits_scan::ok,
     {{R"({"id":1})", true}}},
    {"hits_before_other_members",
     R"({"hits":{"hits":[{"_source":{}}],"total":3},"took":1})",
     10,
     vesk_es_hits_scan::ok,
     {{"{}", true}}},
    {"hit_not_object",
     R"({"hits":{"hits":[3,"x",[],null,{"_source":{"id":1}}]}})",
     10,
     vesk_es_hits_scan::ok,
     {{"", false}, {"", false}, {"", false}, {"", false}, {R"({"id":1})", true}}},
    {"hit_without_source",
     R"({"hits":{"hits":[{"_id":"x"},{}]}})",
     10,
     vesk_es_hits_scan::ok,
     {{"", false}, {"", false}}},
    {"source_not_object",
     R"({"hits":{"hits":[{"_source":[1]},{"_source":"s"},{"_source":7}]}})",
     10,
     vesk_es_hits_scan::ok,
     {{"[1]", false}, {"\"s\"", false}, {"7", false}}},
    {"last_source_counts",
     R"({"hits":{"hits":[{"_source":{"id":1},"_source":{"id":2}}]}})",
     10,
     vesk_es_hits_scan::ok,
     {{R"({"id":2})", true}}},
    {"escaped_keys",
     R"({"h\u0069ts":{"hits":[{"\u005fsource":{"id":1}}]}})",
     10,
     vesk_es_hits_scan::ok,
     {{R"({"id":1})", true}}},
    {"nested_hits_not_taken",
     R"({"aggs":{"hits":{"hits":[{"_source":{"id":9}}]}},"hits":{"hits":[{"_source":{"id":1},)"
     R"("inner_hits":{"hits":{"hits":[{"_source":{"id":8}}]}}}]}})",
     10,
     vesk_es_hits_scan::ok,
     {{R"({"id":1})", true}}},
    {"kept_up_to_max",
     R"({"hits":{"hits":[{"_source":{"id":1}},{"_source":{"id":2}},bad]}})",
     1,
     vesk_es_hits_scan::bad,
     {}},
    {"more_than_max",
     R"({"hits":{"hits":[{"_source":{"id":1}},{"_source":{"id":2}},{}]}})",
     1,
     vesk_es_hits_scan::ok,
     {{R"({"id":1})", true}}},
    {"second_hits_replaces",
     R"({"hits":{"hits":[{"_source":{"id":1}}]},"hits":{"hits":[{}]}})",
     10,
     vesk_es_hits_scan::ok,
     {{"", false}}},
    {"second_hits_not_object",
     R"({"hits":{"hits":[]},"hits":1})",
     10,
     vesk_es_hits_scan::shape,
     {}},
    {"inner_hits_replaced", R"({"hits":{"hits":[],"hits":{}}})", 10, vesk_es_hits_scan::shape, {}},
    {"array", "[]", 10, vesk_es_hits_scan::shape, {}},
    {"number", "12", 10, vesk_es_hits_scan::shape, {}},
    {"no_hits", R"({"took":1})", 10, vesk_es_hits_scan::shape, {}},
    {"hits_not_object", R"({"hits":[]})", 10, vesk_es_hits_scan::shape, {}},
    {"hits_not_array", R"({"hits":{"hits":{}}})", 10, vesk_es_hits_scan::shape, {}},
    {"numbers_and_literals",
     R"({"a":[0,-0,1.5,-2e10,3E+2,4e-1,true,false,null,"\b\f\n\r\t\/\\"],"hits":{"hits":[]}})",
     10,
     vesk_es_hits_scan::ok,
     {}},
    {"depth_limit",
     deep(VESK_ES_HITS_DEPTH - 5),
     10,
     vesk_es_hits_scan::ok,
     {{"{\"a\":" + std::string(VESK_ES_HITS_DEPTH - 5, '[') + "1" +
           std::string(VESK_ES_HITS_DEPTH - 5, ']') + "}",
       true}}},
    {"too_deep", deep(VESK_ES_HITS_DEPTH - 4), 10, vesk_es_hits_scan::bad, {}},
    {"empty", "", 10, vesk_es_hits_scan::bad, {}},
    {"cut_short", R"({"hits":{"hits":[{"_source":)", 10, vesk_es_hits_scan::bad, {}},
    {"cut_in_string", R"({"hits":{"hits":[{"_source":{"a":"x)", 10, vesk_es_hits_scan::bad, {}},
    {"cut_in_escape", R"({"hits":{"hits":[{"_source":{"a":"\u00)", 10, vesk_es_hits_scan::bad, {}},
    {"trailing_text", R"({"hits":{"hits":[]}} x)", 10, vesk_es_hits_scan::bad, {}},
    {"two_values", R"({"hits":{"hits":[]}}{})", 10, vesk_es_hits_scan::bad, {}},
    {"html", "<html>oops</html>", 10, vesk_es_hits_scan::bad, {}},
    {"trailing_comma", R"({"hits":{"hits":[{},]}})", 10, vesk_es_hits_scan::bad, {}},
    {"missing_colon", R"({"hits" {"hits":[]}})", 10, vesk_es_hits_scan::bad, {}},
    {"key_not_string", R"({hits:{"hits":[]}})", 10, vesk_es_hits_scan::bad, {}},
    {"single_quotes", R"({'hits':{"hits":[]}})", 10, vesk_es_hits_scan::bad, {}},
    {"comment", R"({"hits":{"hits":[]}} /* x */)", 10, vesk_es_hits_scan::bad, {}},
    {"control_in_string",
     "{\"a\":\"x\ty\",\"hits\":{\"hits\":[]}}",
     10,
     vesk_es_hits_scan::bad,
     {}},
    {"bad_escape", R"({"a":"\x","hits":{"hits":[]}})", 10, vesk_es_hits_scan::bad, {}},
    {"bad_unicode", R"({"a":"\u12g4","hits":{"hits":[]}})", 10, vesk_es_hits_scan::bad, {}},
    {"leading_zero", R"({"a":01,"hits":{"hits":[]}})", 10, vesk_es_hits_scan::bad, {}},
    {"bare_fraction", R"({"a":1.,"hits":{"hits":[]}})", 10, vesk_es_hits_scan::bad, {}},
    {"bare_exponent", R"({"a":1e,"hits":{"hits":[]}})", 10, vesk_es_hits_scan::bad, {}},
    {"nan", R"({"a":NaN,"hits":{"hits":[]}})", 10, vesk_es_hits_scan::bad, {}},
    {"misspelt_literal", R"({"a":nul,"hits":{"hits":[]}})", 10, vesk_es_hits_scan::bad, {}},
};

class ScanTest : public testing::TestWithParam<scan_case> {};

TEST_P(ScanTest, FindsTheSources)
{
    const scan_case &c = GetParam();
    vesk_es_hits hits;
    // Starts out true, so the check below proves that scan() itself writes false, for refused
    // bodies as well.
    bool nomem = true;
    EXPECT_EQ(hits.scan(c.body.data(), c.body.size(), c.max, &nomem), c.want);
    EXPECT_FALSE(nomem);
    std::vector<std::pair<std::string, bool>> got;
    for (size_t i = 0; i < hits.count(); i++) {
        // Checked apart from the text, because substr() silently shortens a length that runs past
        // the end and could hide a range that is too long.
        EXPECT_LE(hits[i].off + hits[i].len, c.body.size());
        got.emplace_back(c.body.substr(hits[i].off, hits[i].len), hits[i].object);
    }
    EXPECT_EQ(got, c.sources);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ScanTest, testing::ValuesIn(scan_cases),
                         [](const testing::TestParamInfo<scan_case> &info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and use only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// Every prefix of a good reply is refused, so a body cut anywhere is never
// taken for a page.
TEST(EsHits, EveryPrefixOfAReplyIsRefused)
{
    // The body must end with its closing brace. With a blank after it, the longest prefix would
    // already be a complete reply and the loop would fail.
    const std::string body = scan_cases[0].body;
    vesk_es_hits hits;
    bool nomem = false;
    for (size_t n = 0; n < body.size(); n++) {
        SCOPED_TRACE(n);
        // Either kind of refusal will do here; what matters is that no cut yields "ok" and that
        // nothing stays in the list.
        EXPECT_NE(hits.scan(body.data(), n, 10, &nomem), vesk_es_hits_scan::ok);
        EXPECT_EQ(hits.count(), 0u);
    }
    EXPECT_EQ(hits.scan(body.data(), body.size(), 10, &nomem), vesk_es_hits_scan::ok);
}

// A string's end, an escape or a control character is found wherever it
// falls within the eight bytes the scan looks at together.
TEST(EsHits, StringEndsAtEveryOffset)
{
    vesk_es_hits hits;
    bool nomem = false;
    // Lengths 0 to 23 put the special byte at each position of an eight-byte group, three times
    // over, whatever offset the string starts at.
    for (size_t n = 0; n < 24; n++) {
        SCOPED_TRACE(n);
        std::string text(n, 'x');
        // The lone backslash is bad in two ways: with n = 0 it escapes the closing quote, so the
        // string runs on to the next quote and "u" follows it bare; with n > 0 it forms \x, which
        // JSON does not have. The bytes above 0x7f and 0x7f itself must pass, as only those below
        // 0x20 are control characters.
        struct variant {
            std::string text;
            vesk_es_hits_scan want;
        } variants[] = {
            {text, vesk_es_hits_scan::ok},
            {text + "\\\"" + text, vesk_es_hits_scan::ok},
            {text + "\\u00e9" + text, vesk_es_hits_scan::ok},
            {text + "\\" + text, vesk_es_hits_scan::bad},
            {text + "\n" + text, vesk_es_hits_scan::bad},
            {text + "\x1f" + text, vesk_es_hits_scan::bad},
            {text + "\xc3\xa9\x7f" + text, vesk_es_hits_scan::ok},
        };
        for (const variant &v : variants) {
            // The member after the string shows that the scan goes on from the right byte once the
            // string has ended.
            std::string source = R"({"id":1,"t":")" + v.text + R"(","u":2})";
            std::string body = R"({"hits":{"hits":[{"_source":)" + source + "}]}}";
            EXPECT_EQ(hits.scan(body.data(), body.size(), 10, &nomem), v.want) << v.text;
            if (v.want == vesk_es_hits_scan::ok && hits.count() == 1)
                EXPECT_EQ(body.substr(hits[0].off, hits[0].len), source);
        }
    }
}

// One list serves pages of any length in turn: longer pages grow it, a
// refused one leaves nothing behind.
TEST(EsHits, ListIsReusedAcrossPages)
{
    // Hit i carries id i, so the loop below can tell from the text alone that element i is in its
    // place.
    auto page = [](size_t n) {
        std::string body = R"({"hits":{"hits":[)";
        for (size_t i = 0; i < n; i++)
            body += (i ? "," : "") + std::string(R"({"_source":{"id":)") + std::to_string(i) + "}}";
        return body + "]}}";
    };
    vesk_es_hits hits;
    bool nomem = false;
    // The order matters: 3 then 1000 makes the list grow, 0 and 200 must show nothing of the
    // longer page before them, and 1500 exceeds the limit of 1000, so just ids 0 to 999 are kept.
    for (size_t n : {3, 1000, 0, 200, 1500}) {
        SCOPED_TRACE(n);
        std::string body = page(n);
        ASSERT_EQ(hits.scan(body.data(), body.size(), 1000, &nomem), vesk_es_hits_scan::ok);
        ASSERT_EQ(hits.count(), n < 1000 ? n : 1000);
        for (size_t i = 0; i < hits.count(); i++)
            EXPECT_EQ(body.substr(hits[i].off, hits[i].len), R"({"id":)" + std::to_string(i) + "}");
        // Without its last byte the root object stays open. The failure comes after all hits were
        // seen, so the scan has to drop elements it had already kept.
        EXPECT_EQ(hits.scan(body.data(), body.size() - 1, 1000, &nomem), vesk_es_hits_scan::bad);
        EXPECT_EQ(hits.count(), 0u);
    }
    hits.clear();
    EXPECT_EQ(hits.count(), 0u);
}

}  // namespace
