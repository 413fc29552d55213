// Tests of the JSON helpers and the build-tree/installed path choice.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/grc.h"
#include "lib/json_misc.h"
#include "lib/misc.h"
#include "tests/lib/test_util.h"

namespace {

vesk_json_ref parse(const char *text)
{
    vesk_json_ref obj(json_tokener_parse(text));
    EXPECT_TRUE(obj || strcmp(text, "null") == 0) << text;
    return obj;
}

std::string compact(json_object *obj)
{
    return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

TEST(JsonOverlay, Table)
{
    struct Case {
        const char *lower, *upper, *want;
    } cases[] = {
        {R"({"alpha":1,"beta":{"x":1,"y":2}})", R"({"beta":{"y":3},"gamma":4})",
         R"({"alpha":1,"beta":{"x":1,"y":3},"gamma":4})"},
        {R"({"args":["one","two"]})", R"({"args":["three"]})", R"({"args":["three"]})"},
        {R"({"a":{"b":1}})", R"({"a":5})", R"({"a":5})"},
        {R"({"a":5})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
        {R"({"a":1})", "null", R"({"a":1})"},
        {R"([1,2])", R"({"a":1})", R"({"a":1})"},
        {"null", R"({"a":[{"b":1}]})", R"({"a":[{"b":1}]})"},
        {R"({"a":1,"b":2})", R"({"b":null})", R"({"a":1,"b":2})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.lower) + " + " + c.upper);
        vesk_json_ref lower = parse(c.lower), upper = parse(c.upper);
        json_object *result = json_object_new_string("previous");  // released on success
        ASSERT_EQ(vesk_json_overlay(&result, lower.get(), upper.get()), 0);
        EXPECT_EQ(compact(result), c.want);
        json_object_put(result);
    }
    json_object *none = nullptr;
    ASSERT_EQ(vesk_json_overlay(&none, nullptr, nullptr), 0);
    EXPECT_EQ(none, nullptr);
}

TEST(JsonOverlay, CopiesContainersAndSharesScalars)
{
    vesk_json_ref lower = parse(R"({"s":"x","o":{"k":1}})");
    vesk_json_ref result;
    ASSERT_EQ(vesk_json_overlay(result.out(), lower.get(), nullptr), 0);
    json_object *lo = nullptr, *ro = nullptr, *ls = nullptr, *rs = nullptr;
    json_object_object_get_ex(lower.get(), "o", &lo);
    json_object_object_get_ex(result.get(), "o", &ro);
    json_object_object_get_ex(lower.get(), "s", &ls);
    json_object_object_get_ex(result.get(), "s", &rs);
    EXPECT_NE(lo, ro);
    EXPECT_EQ(ls, rs);
    json_object_object_add(ro, "k", json_object_new_int(2));  // the lower object is untouched
    EXPECT_EQ(compact(lower.get()), R"({"s":"x","o":{"k":1}})");
}

TEST(JsonPath, GetAndAdd)
{
    vesk_json_ref conf = parse(R"({"log":{"input":true},"latency":10})");
    struct Case {
        const char *path;
        bool found;
        const char *value;
    } cases[] = {
        {"log.input", true, "true"}, {"latency", true, "10"},  {"log", true, R"({"input":true})"},
        {"log.output", false, ""},   {"latency.x", false, ""}, {"nope.input", false, ""},
        {"log.input.x", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        json_object *value = reinterpret_cast<json_object *>(0x1);
        bool found = !c.found;
        ASSERT_EQ(vesk_json_object_object_get_path(conf.get(), c.path, &value, &found), 0);
        EXPECT_EQ(found, c.found);
        if (c.found)
            EXPECT_EQ(compact(value), c.value);
        else
            EXPECT_EQ(value, nullptr);
    }
    EXPECT_EQ(vesk_json_object_object_get_path(conf.get(), "latency", nullptr, nullptr), 0);

    ASSERT_EQ(
        vesk_json_object_object_add_path(conf.get(), "log.output", json_object_new_boolean(0)), 0);
    ASSERT_EQ(
        vesk_json_object_object_add_path(conf.get(), "file.path", json_object_new_string("f")), 0);
    ASSERT_EQ(vesk_json_object_object_add_path(conf.get(), "latency", json_object_new_int(3)), 0);
    ASSERT_EQ(vesk_json_object_object_add_path(conf.get(), "a.b.c", json_object_new_int(1)), 0);
    EXPECT_EQ(compact(conf.get()),
              R"({"log":{"input":true,"output":false},"latency":3,"file":{"path":"f"},)"
              R"("a":{"b":{"c":1}}})");
}

TEST(JsonFromStr, WholeTextIsOneValue)
{
    struct Case {
        const char *text;
        json_tokener_error error;
        const char *value;
    } cases[] = {
        {"{\"a\":1}", json_tokener_success, R"({"a":1})"},
        {"  {}  \n", json_tokener_success, "{}"},
        {"{} // note\n/* more */\n", json_tokener_success, "{}"},
        {"{/* inside */\"a\":[1]}", json_tokener_success, R"({"a":[1]})"},
        {"null", json_tokener_success, "null"},
        {"{} x", json_tokener_error_parse_unexpected, nullptr},
        {"{\"a\":1}}", json_tokener_error_parse_unexpected, nullptr},
        {"{\"a\":1} {\"b\":2}", json_tokener_error_parse_unexpected, nullptr},
        {"{} /* open", json_tokener_success, "{}"},  // json-c takes it as a comment
        {"{\"a\":", json_tokener_error_parse_eof, nullptr},
        {"", json_tokener_error_parse_eof, nullptr},
        {"{\"a\" 1}", json_tokener_error_parse_object_key_sep, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        json_object *obj = reinterpret_cast<json_object *>(0x1);
        vesk_grc grc = vesk_json_object_from_str(&obj, c.text);
        EXPECT_EQ(grc, c.error == json_tokener_success
                           ? 0
                           : vesk_grc_from(&vesk_grc_range_json, c.error));
        if (c.value != nullptr) {
            EXPECT_EQ(obj == nullptr ? std::string("null") : compact(obj), c.value);
            json_object_put(obj);
        } else {
            EXPECT_EQ(obj, reinterpret_cast<json_object *>(0x1));
        }
    }
}

TEST_F(TempDir, ObjectFromFile)
{
    vesk_json_ref obj;
    ASSERT_EQ(vesk_json_object_from_file(obj.out(), write("ok", R"({"a": [1, 2]})").c_str()), 0);
    EXPECT_EQ(compact(obj.get()), R"({"a":[1,2]})");

    // Larger than the first buffer, growing it several times.
    std::string big = "[";
    for (int i = 0; i < 20000; i++)
        big += std::to_string(i) + ",";
    big += "0]";
    ASSERT_EQ(vesk_json_object_from_file(obj.out(), write("big", big).c_str()), 0);
    EXPECT_EQ(json_object_array_length(obj.get()), 20001u);

    // Sizes around the first doubling.
    for (size_t len : {1022u, 1023u, 1024u, 1025u, 2046u, 2047u, 2048u, 4097u}) {
        std::string text = "\"" + std::string(len - 2, 'x') + "\"";
        ASSERT_EQ(vesk_json_object_from_file(obj.out(), write("s", text).c_str()), 0) << len;
        EXPECT_EQ(json_object_get_string_len(obj.get()), static_cast<int>(len - 2));
    }

    json_object *untouched = nullptr;
    vesk_grc grc = vesk_json_object_from_file(&untouched, write("bad", "{\"a\": ").c_str());
    EXPECT_TRUE(vesk_grc_is(&vesk_grc_range_json, grc)) << grc;
    EXPECT_EQ(untouched, nullptr);
    grc = vesk_json_object_from_file(&untouched, write("bad2", "{\"a\" 1}").c_str());
    EXPECT_TRUE(vesk_grc_is(&vesk_grc_range_json, grc)) << grc;
    EXPECT_EQ(vesk_json_object_from_file(&untouched, (dir + "/missing").c_str()),
              vesk_grc_from_errno(ENOENT));
    EXPECT_EQ(vesk_json_object_from_file(&untouched, dir.c_str()), vesk_grc_from_errno(EISDIR));
}

TEST_F(TempDir, BuildOrInstPath)
{
    ASSERT_EQ(mkdir((dir + "/.libs").c_str(), 0700), 0);
    std::string prog = write(".libs/prog", "");
    write("prog.default.conf", "{}");
    std::string plain_prog = write("plain", "");
    char real_dir[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real_dir), nullptr);

    struct Case {
        const char *name;
        std::string prog;
        const char *rel;
        vesk_grc grc;
        std::string want;
    } cases[] = {
        {"build tree", prog, "../prog.default.conf", 0,
         std::string(real_dir) + "/prog.default.conf"},
        {"build tree, missing file", prog, "../nope.conf", vesk_grc_from_errno(ENOENT), ""},
        {"bare name", "vesk-no-such-program", "../x", 0, "/usr/share/vesk/x.conf"},
        {"not in .libs", plain_prog, "../prog.default.conf", 0, "/usr/share/vesk/x.conf"},
        {"through a file", plain_prog + "/x", "../x", 0, "/usr/share/vesk/x.conf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *path = nullptr;
        EXPECT_EQ(vesk_build_or_inst_path(&path, c.prog.c_str(), c.rel, "/usr/share/vesk/x.conf"),
                  c.grc);
        if (c.grc == 0) {
            ASSERT_NE(path, nullptr);
            EXPECT_EQ(path, c.want);
        } else {
            EXPECT_EQ(path, nullptr);
        }
        free(path);
    }
    // A link to the build-tree program resolves to the tree.
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(prog.c_str(), link.c_str()), 0);
    char *path = nullptr;
    ASSERT_EQ(vesk_build_or_inst_path(&path, link.c_str(), "../prog.default.conf", "/inst"), 0);
    EXPECT_EQ(std::string(path), std::string(real_dir) + "/prog.default.conf");
    free(path);
}

TEST(JsonRef, OwnsOneReference)
{
    json_object *obj = json_object_new_object();
    {
        vesk_json_ref a(json_object_get(obj));
        vesk_json_ref b = a;  // a second reference
        vesk_json_ref c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(c.get(), obj);
    }
    // Only the original reference is left: one put frees it (checked by ASan).
    EXPECT_EQ(json_object_put(obj), 1);
}

}  // namespace
