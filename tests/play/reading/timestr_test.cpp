// Tests of the time-string parser: whole-text conversion and character-by-character feeding.
#include "play/timestr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Rows with ok false never have sec and nsec compared, so their zeros mean nothing.
struct convert_case {
    const char *text;
    bool ok;
    int64_t sec;
    long nsec;
};

class ConvertTest : public testing::TestWithParam<convert_case> {};

TEST_P(ConvertTest, Converts)
{
    const convert_case &c = GetParam();
    // No accepted row expects -1, so a write made while refusing a text would show in the checks
    // below.
    struct timespec ts = {-1, -1};
    EXPECT_EQ(vesk_timestr_to_timespec(c.text, &ts), c.ok);
    if (c.ok) {
        EXPECT_EQ(ts.tv_sec, c.sec);
        EXPECT_EQ(ts.tv_nsec, c.nsec);
    } else {
        EXPECT_EQ(ts.tv_sec, -1);  // untouched
        EXPECT_EQ(ts.tv_nsec, -1);
    }
}

// Parts count from the right, so "1:02:03.5" is 3600 + 120 + 3 = 3723 seconds and half a second. A
// part may pass 59 ("1:75" is 60 + 75 = 135) and an empty part is zero ("5:" is 300). The long
// rows sit on the int64 edge: 153722867280912930 * 60 + 7 is exactly INT64_MAX, and one second
// more is refused.
const convert_case convert_cases[] = {
    {"1:2:3", true, 3723, 0},
    {"1:02:03.5", true, 3723, 500000000},
    {"62:03.5", true, 3723, 500000000},
    {"3723.5", true, 3723, 500000000},
    {"0:0:0.000000001", true, 0, 1},
    {"90", true, 90, 0},
    {"1:75", true, 135, 0},
    {"5:", true, 300, 0},
    {":30", true, 30, 0},
    {".5", true, 0, 500000000},
    {"1.", true, 1, 0},
    {"", true, 0, 0},
    {" \t\n\v\f\r", true, 0, 0},
    {"  42  ", true, 42, 0},
    {"42x", false, 0, 0},
    {"4 2", false, 0, 0},
    {"1:2:3:4", false, 0, 0},
    {"1.5:3", false, 0, 0},
    {"1.2.3", false, 0, 0},
    {"0.1234567890", false, 0, 0},
    {"0.123456789", true, 0, 123456789},
    {"-1", false, 0, 0},
    {"9223372036854775807", true, INT64_MAX, 0},
    {"92233720368547758070", false, 0, 0},
    {"2562047788015215:0:0", true, 2562047788015215LL * 3600, 0},
    {"2562047788015216:0:0", false, 0, 0},
    {"153722867280912930:7", true, 153722867280912930LL * 60 + 7, 0},
    {"153722867280912930:8", false, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Texts, ConvertTest, testing::ValuesIn(convert_cases));

TEST(Timestr, FeedRefusesWithoutChangingTheParser)
{
    // The refusals cover a fourth part, a colon or second point after the fraction, a tenth
    // fraction digit, and a digit that would push the number past int64. A blank is refused here,
    // although whole-text conversion accepts blanks around the number.
    struct {
        const char *accepted;  // fed first, all accepted
        char refused;          // then refused
    } cases[] = {
        {"1:2:3", ':'},
        {"1.5", ':'},
        {"1.2", '.'},
        {"0.123456789", '9'},
        {"", 'x'},
        {"12", ' '},
        {"9223372036854775807", '0'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.accepted);
        vesk_timestr_parser parser;
        vesk_timestr_parser_reset(&parser);
        for (const char *p = c.accepted; *p != '\0'; p++)
            ASSERT_TRUE(vesk_timestr_parser_feed(&parser, *p)) << *p;
        // The copy is compared with memcmp, so a digit counter that moved on a refused character
        // fails the test too.
        vesk_timestr_parser before = parser;
        EXPECT_FALSE(vesk_timestr_parser_feed(&parser, c.refused));
        EXPECT_EQ(memcmp(&before, &parser, sizeof(parser)), 0);
        EXPECT_TRUE(vesk_timestr_parser_is_valid(&parser));
    }
}

// Yielding reads the value so far without closing the last part: "1:3" gives 63, and a further '0'
// turns the 3 into 30, giving 90.
TEST(Timestr, YieldLeavesTheParserFeedable)
{
    vesk_timestr_parser parser;
    vesk_timestr_parser_reset(&parser);
    struct timespec ts;
    ASSERT_TRUE(vesk_timestr_parser_yield(&parser, &ts));
    EXPECT_EQ(ts.tv_sec, 0);
    EXPECT_EQ(ts.tv_nsec, 0);
    for (char c : std::string("1:3"))
        ASSERT_TRUE(vesk_timestr_parser_feed(&parser, c));
    ASSERT_TRUE(vesk_timestr_parser_yield(&parser, &ts));
    EXPECT_EQ(ts.tv_sec, 63);
    ASSERT_TRUE(vesk_timestr_parser_feed(&parser, '0'));
    ASSERT_TRUE(vesk_timestr_parser_yield(&parser, &ts));
    EXPECT_EQ(ts.tv_sec, 90);
}

// The hour count fits an int64 by itself, so feeding succeeds. Only 2562047788015216 * 3600
// overflows, which makes yield the place that reports it, with ts left as it was.
TEST(Timestr, HoursThatOverflowAreFedButDoNotYield)
{
    vesk_timestr_parser parser;
    vesk_timestr_parser_reset(&parser);
    for (char c : std::string("2562047788015216:0:0"))
        ASSERT_TRUE(vesk_timestr_parser_feed(&parser, c));
    struct timespec ts = {7, 7};
    EXPECT_FALSE(vesk_timestr_parser_yield(&parser, &ts));
    EXPECT_EQ(ts.tv_sec, 7);
    EXPECT_EQ(ts.tv_nsec, 7);
}

TEST(Timestr, Validity)
{
    vesk_timestr_parser parser;
    vesk_timestr_parser_reset(&parser);
    EXPECT_TRUE(vesk_timestr_parser_is_valid(&parser));
    EXPECT_FALSE(vesk_timestr_parser_is_valid(nullptr));
    parser.part_count = 4;
    EXPECT_FALSE(vesk_timestr_parser_is_valid(&parser));
    // The reset clears the bad part count, so the next refusal can come only from the fraction
    // fields.
    vesk_timestr_parser_reset(&parser);
    parser.has_fraction = true;
    parser.fraction_digits = 10;
    EXPECT_FALSE(vesk_timestr_parser_is_valid(&parser));
}

}  // namespace
