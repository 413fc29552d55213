// Tests of the return codes and the error stack.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netdb.h>
#include <string>

#include "lib/errs.h"
#include "lib/grc.h"
#include "lib/rc.h"
#include "tests/lib/test_util.h"

namespace {

struct FromCase {
    const vesk_grc_range *range;
    int32_t num;
    vesk_grc grc;
};

TEST(Grc, FromAndToMapEachRange)
{
    const FromCase cases[] = {
        {&vesk_grc_range_native, 0, 0},         {&vesk_grc_range_native, 18, 18},
        {&vesk_grc_range_errno, EINTR, -10004}, {&vesk_grc_range_errno, ENOENT, -10002},
        {&vesk_grc_range_systemd, -2, -10002},  {&vesk_grc_range_gai, -2, 10002},
        {&vesk_grc_range_json, 1, 20001},       {&vesk_grc_range_curl, 7, 30007},
    };
    for (const FromCase &c : cases) {
        SCOPED_TRACE(c.num);
        EXPECT_EQ(vesk_grc_from(c.range, c.num), c.grc);
        EXPECT_EQ(vesk_grc_to(c.range, c.grc), c.num);
        EXPECT_TRUE(vesk_grc_is(c.range, c.grc));
        EXPECT_TRUE(vesk_grc_is_valid(c.grc));
    }
}

TEST(Grc, RangesAreValidAndListed)
{
    for (const vesk_grc_range *range : vesk_grc_range_list)
        EXPECT_TRUE(vesk_grc_range_is_valid(range));
    EXPECT_TRUE(vesk_grc_range_is_valid(&vesk_grc_range_systemd));
    EXPECT_FALSE(vesk_grc_range_is_valid(nullptr));
    vesk_grc_range zero_mult = {0, 1, 0, 0, vesk_grc_range_native_strerror};
    vesk_grc_range inverted = {2, 1, 0, 1, vesk_grc_range_native_strerror};
    vesk_grc_range no_text = {0, 1, 0, 1, nullptr};
    EXPECT_FALSE(vesk_grc_range_is_valid(&zero_mult));
    EXPECT_FALSE(vesk_grc_range_is_valid(&inverted));
    EXPECT_FALSE(vesk_grc_range_is_valid(&no_text));
    ASSERT_EQ(VESK_GRC_RANGE_LIST_LEN, 5u);
    EXPECT_EQ(vesk_grc_range_list[0], &vesk_grc_range_native);
    EXPECT_EQ(vesk_grc_range_list[1], &vesk_grc_range_errno);
    EXPECT_EQ(vesk_grc_range_list[2], &vesk_grc_range_gai);
    EXPECT_EQ(vesk_grc_range_list[3], &vesk_grc_range_json);
    EXPECT_EQ(vesk_grc_range_list[4], &vesk_grc_range_curl);
}

TEST(Grc, GapsBetweenRangesAreInvalid)
{
    for (vesk_grc grc : {19, 9999, -1, -9999, 40000, INT32_MAX}) {
        SCOPED_TRACE(grc);
        EXPECT_FALSE(vesk_grc_is_valid(grc));
        EXPECT_STREQ(vesk_grc_strerror(grc), "Unknown return code range");
    }
    for (vesk_grc grc : {0, 18, -10000, INT32_MIN, 10000, 19999, 20000, 29999, 30000, 39999})
        EXPECT_TRUE(vesk_grc_is_valid(grc)) << grc;
}

TEST(Grc, TextsComeFromEachSource)
{
    EXPECT_STREQ(vesk_grc_strerror(0), "Success");
    EXPECT_STREQ(vesk_grc_strerror(1), "Failure");
    EXPECT_STREQ(vesk_grc_strerror(18), vesk_grc_strerror(12));
    EXPECT_STREQ(vesk_grc_strerror(12), "Incomplete message object line encountered");
    EXPECT_STREQ(vesk_grc_strerror(4), "Message has unsupported \"ver\" field value");
    EXPECT_EQ(std::string(vesk_grc_strerror(vesk_grc_from_errno(EINTR))), strerror(EINTR));
    EXPECT_EQ(std::string(vesk_grc_strerror(vesk_grc_from(&vesk_grc_range_systemd, -ENOENT))),
              strerror(ENOENT));
    EXPECT_EQ(std::string(vesk_grc_strerror(vesk_grc_from(&vesk_grc_range_gai, EAI_NONAME))),
              gai_strerror(EAI_NONAME));
    EXPECT_EQ(std::string(vesk_grc_strerror(
                  vesk_grc_from(&vesk_grc_range_json, json_tokener_error_parse_eof))),
              json_tokener_error_desc(json_tokener_error_parse_eof));
}

// Without the player's libcurl module no curl-range code can arise; the whole
// range reads one text (the player's texts: tests/play/reading/curl_misc_test).
TEST(Grc, CurlRangeReadsOneTextWithoutLibcurl)
{
    for (vesk_grc grc : {30000, 30007, 30022, 39999}) {
        SCOPED_TRACE(grc);
        EXPECT_TRUE(vesk_grc_is_valid(grc));
        EXPECT_STREQ(vesk_grc_strerror(grc), "HTTP client error");
    }
}

TEST(Rc, TextTable)
{
    EXPECT_STREQ(vesk_rc_strerror(VESK_RC_JSON_SOURCE_TERM_MISMATCH),
                 "Message terminal type mismatch");
    EXPECT_STREQ(vesk_rc_strerror(17), "Invalid reply received from HTTP server");
    EXPECT_STREQ(vesk_rc_strerror(19), "Unknown return code");
    EXPECT_STREQ(vesk_rc_strerror(-1), "Unknown return code");
}

// An allocator that fails from the n-th call on, counting down.
int allocs_left = -1;
void *failing_alloc(size_t size)
{
    if (allocs_left == 0)
        return nullptr;
    if (allocs_left > 0)
        allocs_left--;
    return malloc(size);
}

class Errs : public ::testing::Test {
protected:
    void SetUp() override
    {
        vesk_errs_set_alloc(failing_alloc);
        allocs_left = -1;
    }
    void TearDown() override
    {
        vesk_errs_set_alloc(nullptr);
        vesk_errs_destroy(&errs);
    }
    vesk_errs *errs = nullptr;
};

const char nomem_line[] = "Failed allocating memory for the error stack, messages discarded\n";

TEST_F(Errs, PrintsOldestFirst)
{
    EXPECT_EQ(errs_text(errs), "");
    vesk_errs_pushs(&errs, "A");
    vesk_errs_pushf(&errs, "%s %d", "B", 2);
    vesk_errs_pushc(&errs, vesk_grc_from_errno(ENOENT));
    EXPECT_EQ(errs_text(errs), "A\nB 2\n" + std::string(strerror(ENOENT)) + "\n");
}

TEST_F(Errs, FailPushesTheCodesTextThenTheMessageAndReturnsTheCode)
{
    const struct {
        vesk_grc grc;
        const char *path;
        std::string text;
    } cases[] = {
        {vesk_grc_from_errno(ENOENT), "/x",
         std::string(strerror(ENOENT)) + "\nFailed opening \"/x\"\n"},
        {VESK_RC_FAILURE, "100%", "Failure\nFailed opening \"100%\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(vesk_errs_fail(&errs, c.grc, "Failed opening \"%s\"", c.path), c.grc);
        EXPECT_EQ(errs_text(errs), c.text);
        vesk_errs_destroy(&errs);
    }
    EXPECT_EQ(vesk_errs_fail(nullptr, VESK_RC_FAILURE, "%d", 1), VESK_RC_FAILURE);
}

TEST_F(Errs, NullAddressIgnoresPushes)
{
    vesk_errs_pushs(nullptr, "A");
    vesk_errs_pushf(nullptr, "%d", 1);
    vesk_errs_pushc(nullptr, 1);
    vesk_errs_destroy(nullptr);
    vesk_errs *other = nullptr;
    vesk_errs_pushs(&other, "lost");
    vesk_errs_push(nullptr, other);  // destroyed; the leak checker sees it
    EXPECT_EQ(errs, nullptr);
}

TEST_F(Errs, AllocationFailureCollapsesToOneMessage)
{
    // Failing the text and failing the node both collapse the stack.
    for (int ok_allocs : {0, 1}) {
        SCOPED_TRACE(ok_allocs);
        vesk_errs_pushs(&errs, "one");
        vesk_errs_pushs(&errs, "two");
        vesk_errs_pushf(&errs, "three %d", 3);
        allocs_left = ok_allocs;
        vesk_errs_pushs(&errs, "four");
        allocs_left = -1;
        EXPECT_EQ(errs, &vesk_errs_nomem);
        EXPECT_EQ(errs_text(errs), nomem_line);
        vesk_errs_pushs(&errs, "after");
        EXPECT_EQ(errs_text(errs), std::string(nomem_line) + "after\n");
        vesk_errs_destroy(&errs);
        EXPECT_EQ(errs, nullptr);
    }
    allocs_left = 0;
    vesk_errs_pushf(&errs, "%s", "formatted");
    EXPECT_EQ(errs, &vesk_errs_nomem);
}

TEST_F(Errs, PushStackKeepsOrder)
{
    vesk_errs_pushs(&errs, "A");
    vesk_errs_pushs(&errs, "B");
    vesk_errs *other = nullptr;
    vesk_errs_push(&errs, other);
    vesk_errs_pushs(&other, "C");
    vesk_errs_pushs(&other, "D");
    vesk_errs_push(&errs, other);
    EXPECT_EQ(errs_text(errs), "A\nB\nC\nD\n");
}

TEST_F(Errs, PushCollapsedStackLosesOwnMessages)
{
    vesk_errs_pushs(&errs, "A");
    vesk_errs *other = nullptr;
    allocs_left = 0;
    vesk_errs_pushs(&other, "lost");
    allocs_left = -1;
    vesk_errs_pushs(&other, "C");
    vesk_errs_push(&errs, other);
    EXPECT_EQ(errs_text(errs), std::string(nomem_line) + "C\n");
}

TEST_F(Errs, PrintReportsWriteFailure)
{
    vesk_errs_pushs(&errs, "A");
    FILE *stream = fopen("/dev/full", "w");
    ASSERT_NE(stream, nullptr);
    setvbuf(stream, nullptr, _IONBF, 0);
    EXPECT_LT(vesk_errs_print(stream, errs), 0);
    fclose(stream);
}

}  // namespace
