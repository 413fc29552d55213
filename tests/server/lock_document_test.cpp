// Tests of the lock-document decoder and its RFC 3339 times.
#include "server/lock_document.h"

#include <gtest/gtest.h>

namespace mossgate {
namespace {

TEST(LockDocument, DecodesWellFormedDocuments)
{
    struct Case {
        const char *body;
        const char *id;
    } cases[] = {
        {R"({"ID":"a"})", "a"},
        {"  \n{\"ID\" : \"a\"}\t\r\n", "a"},
        {"null", ""},
        {" null ", ""},
        {"{}", ""},
        {R"({"id":"lower"})", "lower"},
        {R"({"iD":"mixed","Other":[1,{"x":null}],"n":-1.5e3})", "mixed"},
        {R"({"ID":"first","id":"second"})", "second"},
        {R"({"ID":"kept","ID":null})", "kept"},
        {R"({"ID":"\u00e9\ud83d\ude00\n\"\/"})", "\xC3\xA9\xF0\x9F\x98\x80\n\"/"},
        {R"({"ID":"\ud800x"})", "\xEF\xBF\xBDx"},
        {"{\"ID\":\"\xff\"}", "\xEF\xBF\xBD"},
        {R"({"ID":"x","Operation":"OperationTypeApply","Info":"","Who":"u@h","Version":"1.6.0",)"
         R"("Created":"2024-02-29T23:59:59.123456789+05:30","Path":""})",
         "x"},
        {R"({"Created":"2024-01-01T00:00:00Z"})", ""},
        {R"({"Created":null})", ""},
    };
    for (const auto &c : cases) {
        LockInfo info;
        Error e = decodeLockInfo(c.body, info);
        EXPECT_FALSE(failed(e)) << c.body << ": " << errorText(e);
        EXPECT_EQ(info.ID, c.id) << c.body;
    }
}

TEST(LockDocument, FieldsAndTime)
{
    LockInfo info;
    ASSERT_FALSE(failed(
        decodeLockInfo(R"({"ID":"i","OPERATION":"o","info":"n","Who":"w","Version":"v","path":"p",)"
                       R"("Created":"2021-03-04T05:06:07.5-01:30"})",
                       info)));
    EXPECT_EQ(info.Operation, "o");
    EXPECT_EQ(info.Info, "n");
    EXPECT_EQ(info.Who, "w");
    EXPECT_EQ(info.Version, "v");
    EXPECT_EQ(info.Path, "p");
    EXPECT_TRUE(info.Created.set);
    EXPECT_EQ(info.Created.year, 2021);
    EXPECT_EQ(info.Created.second, 7);
    EXPECT_EQ(info.Created.nanosecond, 500000000);
    EXPECT_EQ(info.Created.offsetMinutes, -90);
}

TEST(LockDocument, RejectsEverythingElse)
{
    const char *cases[] = {
        "",
        "   ",
        "[]",
        "[{\"ID\":\"a\"}]",
        "\"ID\"",
        "1",
        "true",
        "nul",
        "nullx",
        R"({"ID":1})",
        R"({"ID":true})",
        R"({"ID":{}})",
        R"({"Who":["x"]})",
        R"({"ID":"a"} x)",
        R"({"ID":"a"}{})",
        R"({"ID":"a",})",
        R"({"ID" "a"})",
        R"({ID:"a"})",
        R"({"ID":"a)",
        "{\"ID\":\"a\nb\"}",
        R"({"ID":"\x"})",
        R"({"ID":"\u12"})",
        R"({"n":01})",
        R"({"n":1.})",
        R"({"n":-})",
        R"({"n":1e})",
        R"({"Created":"yesterday"})",
        R"({"Created":"2021-02-29T00:00:00Z"})",
        R"({"Created":"2021-01-01 00:00:00Z"})",
        R"({"Created":"2021-01-01T24:00:00Z"})",
        R"({"Created":"2021-01-01T00:00:60Z"})",
        R"({"Created":"2021-01-01T00:00:00"})",
        R"({"Created":"2021-01-01T00:00:00+0100"})",
        R"({"Created":"2021-01-01T00:00:00z"})",
        R"({"Created":"2021-01-01T00:00:00.Z"})",
        R"({"Created":"2021-01-01T00:00:00+24:00"})",
        R"({"Created":12})",
    };
    for (const char *body : cases) {
        LockInfo info;
        EXPECT_TRUE(std::holds_alternative<DecodeError>(decodeLockInfo(body, info))) << body;
    }
}

TEST(LockDocument, DeepNestingFailsWithoutCrashing)
{
    std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    LockInfo info;
    EXPECT_TRUE(failed(decodeLockInfo(deep, info)));
}

}  // namespace
}  // namespace mossgate
