// Tests of the log message parser: member checks and unpacking of the timing string.
#include "play/json_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/rc.h"
#include "tests/play/reading/msg_helpers.h"

using vesk_test::describe;
using vesk_test::message_text;
using vesk_test::parse;

namespace {

// A row starts from the complete message that message_text builds by default; members gives values
// as JSON text (so a string carries its own quotes, as in "\"2.3\""), and drop lists the members
// to leave out.
struct init_case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> members;
    std::vector<std::string> drop;
    vesk_grc want;
};

class InitTest : public testing::TestWithParam<init_case> {};

// Whatever the code returned, the record must end up valid, and void exactly when init failed. A
// caller can therefore inspect or clean up the record without remembering the result.
TEST_P(InitTest, GivesCode)
{
    const init_case &c = GetParam();
    vesk_json_ref obj = parse(message_text(c.members, c.drop));
    ASSERT_TRUE(obj);
    vesk_json_msg msg;
    EXPECT_EQ(vesk_json_msg_init(&msg, obj.get()), c.want);
    EXPECT_EQ(vesk_json_msg_is_void(&msg), c.want != 0);
    EXPECT_TRUE(vesk_json_msg_is_valid(&msg));
    // Runs for the failing rows too, so cleanup has to accept the void record that a failed init
    // leaves behind.
    vesk_json_msg_cleanup(&msg);
}

// Rows mostly come in pairs around a limit. A member of the wrong JSON type gives INVALID_TYPE,
// while the right type with a bad value gives the member's own code: session "1" as text is a type
// error, session 0 a value error. Id 0 is accepted although session 0 is not. Pos is in
// milliseconds: 2147483647999 is 2147483647 s and 999 ms, and one more would need 2147483648 s,
// past a signed 32-bit count. A null counts as a wrong type, not as an absent member.
const init_case init_cases[] = {
    {"complete", {}, {}, 0},
    {"ver_2_3", {{"ver", R"("2.3")"}}, {}, 0},
    {"ver_2", {{"ver", R"("2")"}}, {}, 0},
    {"ver_1_9", {{"ver", R"("1.9")"}}, {}, 0},
    {"ver_leading_space", {{"ver", R"(" 2")"}}, {}, 0},
    {"ver_integer", {{"ver", "2"}}, {}, 0},
    {"ver_3_0", {{"ver", R"("3.0")"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_VER},
    {"ver_trailing_point", {{"ver", R"("2.")"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_VER},
    {"ver_three_parts", {{"ver", R"("2.3.1")"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_VER},
    {"ver_trailing_text", {{"ver", R"("2.3x")"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_VER},
    {"ver_empty", {{"ver", R"("")"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_VER},
    {"ver_embedded_nul", {{"ver", R"("2\u0000x")"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_VER},
    {"ver_integer_3", {{"ver", "3"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_VER},
    {"ver_double", {{"ver", "2.3"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"ver_null", {{"ver", "null"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"ver_missing", {}, {"ver"}, VESK_RC_JSON_MSG_FIELD_MISSING},
    // The first bad member in the fixed order is the one reported.
    {"ver_before_host", {{"ver", R"("9")"}}, {"host"}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_VER},
    {"host_missing", {}, {"host"}, VESK_RC_JSON_MSG_FIELD_MISSING},
    {"host_integer", {{"host", "5"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"rec_integer", {{"rec", "5"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"rec_null", {{"rec", "null"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"user_missing", {}, {"user"}, VESK_RC_JSON_MSG_FIELD_MISSING},
    {"term_array", {{"term", "[]"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"session_0", {{"session", "0"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_SESSION},
    {"session_max", {{"session", "4294967295"}}, {}, 0},
    {"session_above",
     {{"session", "4294967296"}},
     {},
     VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_SESSION},
    {"session_negative", {{"session", "-1"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_SESSION},
    {"session_text", {{"session", R"("1")"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"id_0", {{"id", "0"}}, {}, 0},
    {"id_huge", {{"id", "18446744073709551615"}}, {}, 0},
    {"id_negative", {{"id", "-1"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_ID},
    {"id_missing", {}, {"id"}, VESK_RC_JSON_MSG_FIELD_MISSING},
    {"pos_max", {{"pos", "2147483647999"}}, {}, 0},
    {"pos_above", {{"pos", "2147483648000"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_POS},
    {"pos_negative", {{"pos", "-1"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_POS},
    {"pos_double", {{"pos", "1.0"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"time_integer", {{"time", "5"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"time_negative", {{"time", "-1.5"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TIME},
    {"time_infinite", {{"time", "Infinity"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TIME},
    {"time_nan", {{"time", "NaN"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TIME},
    {"timing_missing", {}, {"timing"}, VESK_RC_JSON_MSG_FIELD_MISSING},
    {"timing_integer", {{"timing", "1"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"in_txt_integer", {{"in_txt", "1"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"in_bin_missing", {}, {"in_bin"}, VESK_RC_JSON_MSG_FIELD_MISSING},
    {"in_bin_object", {{"in_bin", "{}"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"out_txt_null", {{"out_txt", "null"}}, {}, VESK_RC_JSON_MSG_FIELD_INVALID_TYPE},
    {"out_bin_missing", {}, {"out_bin"}, VESK_RC_JSON_MSG_FIELD_MISSING},
    {"optional_members_absent", {}, {"rec", "time", "in_txt", "out_txt"}, 0},
};

INSTANTIATE_TEST_SUITE_P(Members, InitTest, testing::ValuesIn(init_cases),
                         [](const testing::TestParamInfo<init_case> &info) {
                             // GoogleTest builds the test's full name from this, so each row's
                             // name must be unique in its table and hold just letters, digits and
                             // underscores.
                             return std::string(info.param.name);
                         });

TEST(JsonMsg, InitWithoutObjectFailsAndLeavesVoid)
{
    // Deliberately left uninitialised: the two checks below pass only if init writes a void state
    // into the record even when it has no object to read.
    vesk_json_msg msg;
    EXPECT_EQ(vesk_json_msg_init(&msg, nullptr), VESK_RC_FAILURE);
    EXPECT_TRUE(vesk_json_msg_is_void(&msg));
    EXPECT_TRUE(vesk_json_msg_is_valid(&msg));
}

TEST(JsonMsg, NonObjectValueLacksMembers)
{
    // A JSON string is a real, non-null object to json-c, so this passes the null check and fails
    // at member lookup; the result is "missing", not "invalid type".
    vesk_json_ref obj = parse(R"("just text")");
    vesk_json_msg msg;
    EXPECT_EQ(vesk_json_msg_init(&msg, obj.get()), VESK_RC_JSON_MSG_FIELD_MISSING);
}

TEST(JsonMsg, InitFillsHeaderAndTakesItsOwnReference)
{
    // The position is in milliseconds and is split into seconds and nanoseconds: 3040 becomes 3 s
    // and 40 ms, which is 40000000 ns.
    vesk_json_ref obj = parse(message_text({{"pos", "3040"}, {"id", "7"}, {"session", "42"}}));
    vesk_json_msg msg;
    ASSERT_EQ(vesk_json_msg_init(&msg, obj.get()), 0);
    obj.reset();  // the record's own reference keeps the strings alive
    EXPECT_EQ(msg.ver_major, 2u);
    EXPECT_EQ(msg.ver_minor, 3u);
    EXPECT_STREQ(msg.host, "h");
    EXPECT_STREQ(msg.rec, "r");
    EXPECT_STREQ(msg.user, "u");
    EXPECT_STREQ(msg.term, "xterm");
    EXPECT_EQ(msg.session, 42u);
    EXPECT_EQ(msg.id, 7u);
    EXPECT_EQ(msg.pos.tv_sec, 3);
    EXPECT_EQ(msg.pos.tv_nsec, 40000000);
    EXPECT_EQ(msg.time.tv_sec, 1700000000);
    EXPECT_EQ(msg.time.tv_nsec, 250000000);
    vesk_json_msg_cleanup(&msg);
    EXPECT_TRUE(vesk_json_msg_is_void(&msg));
}

// Absence leaves a neutral value: a null rec, a zero time and zero text lengths. Readers of the
// record must therefore test rec for null before using it, unlike the required host, user and
// term.
TEST(JsonMsg, AbsentOptionalMembers)
{
    vesk_json_ref obj = parse(message_text({}, {"rec", "time", "in_txt", "out_txt"}));
    vesk_json_msg msg;
    ASSERT_EQ(vesk_json_msg_init(&msg, obj.get()), 0);
    EXPECT_EQ(msg.rec, nullptr);
    EXPECT_EQ(msg.time.tv_sec, 0);
    EXPECT_EQ(msg.time.tv_nsec, 0);
    EXPECT_EQ(msg.in_txt_len, 0u);
    EXPECT_EQ(msg.out_txt_len, 0u);
    vesk_json_msg_cleanup(&msg);
}

// The fraction is read digit by digit as decimal places and cut at three, not rounded: "5.005" has
// the fraction 005, so 5 ms or 5000000 ns, and "5.1239" keeps 123 ms.
TEST(JsonMsg, TimeText)
{
    struct {
        const char *text;
        long sec, nsec;
    } cases[] = {
        {"1700000000.250", 1700000000, 250000000},
        {"5.005", 5, 5000000},
        {"5.5", 5, 500000000},     // a short fraction is tenths, not milliseconds
        {"5.1239", 5, 123000000},  // digits past the millisecond are dropped
        {"0.0", 0, 0},
        {"1.5e3", 1500, 0},  // exponent form: taken from the value
    };
    for (const auto &c : cases) {
        // All the texts share one test, so this names the text in a failure message. The ASSERT
        // below still ends the whole loop at the first text that init refuses.
        SCOPED_TRACE(c.text);
        vesk_json_ref obj = parse(message_text({{"time", c.text}}));
        vesk_json_msg msg;
        ASSERT_EQ(vesk_json_msg_init(&msg, obj.get()), 0);
        EXPECT_EQ(msg.time.tv_sec, c.sec);
        EXPECT_EQ(msg.time.tv_nsec, c.nsec);
        vesk_json_msg_cleanup(&msg);
    }
}

// The length comes from the lead byte alone. Zero means that the byte cannot start a character:
// 0x80 to 0xBF are continuation bytes, and 0xF8 and 0xFF lie outside the lead bytes. NUL counts as
// an ordinary one-byte character, which lets texts with embedded NULs be unpacked.
TEST(JsonMsg, Utf8Length)
{
    EXPECT_EQ(vesk_json_msg_utf8_len(0x00), 1u);
    EXPECT_EQ(vesk_json_msg_utf8_len(0x7F), 1u);
    EXPECT_EQ(vesk_json_msg_utf8_len(0x80), 0u);
    EXPECT_EQ(vesk_json_msg_utf8_len(0xBF), 0u);
    EXPECT_EQ(vesk_json_msg_utf8_len(0xC3), 2u);
    EXPECT_EQ(vesk_json_msg_utf8_len(0xE2), 3u);
    EXPECT_EQ(vesk_json_msg_utf8_len(0xF0), 4u);
    EXPECT_EQ(vesk_json_msg_utf8_len(0xF8), 0u);
    EXPECT_EQ(vesk_json_msg_utf8_len(0xFF), 0u);
}

// Unpacking: the timing string and data members give this list of packets
// (see describe()), ending with "end" (message used up) or "err N".
struct read_case {
    const char *name;
    // The two txt fields are raw bytes, put into the message as they stand; the two bin fields are
    // JSON array text, where an empty string is turned into "[]".
    std::string timing, in_txt, out_txt, in_bin, out_bin;
    // Must be at least 4, the longest UTF-8 character, since a text character is never split
    // between packets.
    size_t buf_size;
    std::vector<std::string> want;
};

// Builds the message object directly instead of parsing JSON text, so rows can hold NULs and
// broken UTF-8 without escaping. It then reads until the message ends or fails, and turns each
// packet into a string for comparison. If end_pos is given it receives the final position; it
// stays unset when init fails.
std::vector<std::string> unpack(const read_case &c, struct timespec *end_pos = nullptr)
{
    json_object *obj = json_object_new_object();
    json_object_object_add(obj, "ver", json_object_new_string("2.3"));
    json_object_object_add(obj, "host", json_object_new_string("h"));
    json_object_object_add(obj, "user", json_object_new_string("u"));
    json_object_object_add(obj, "term", json_object_new_string("t"));
    json_object_object_add(obj, "session", json_object_new_int(1));
    json_object_object_add(obj, "id", json_object_new_int(1));
    json_object_object_add(obj, "pos", json_object_new_int(0));
    // The double carries its source text as well, as a parsed number would. Each packet is later
    // expected to show this time as 7 s and 500000000 ns.
    json_object_object_add(obj, "time", json_object_new_double_s(7.5, "7.500"));
    // The explicit length keeps text after an embedded NUL, which a plain C string call would cut
    // off.
    json_object_object_add(
        obj, "timing",
        json_object_new_string_len(c.timing.data(), static_cast<int>(c.timing.size())));
    json_object_object_add(
        obj, "in_txt",
        json_object_new_string_len(c.in_txt.data(), static_cast<int>(c.in_txt.size())));
    json_object_object_add(obj, "in_bin",
                           json_tokener_parse(c.in_bin.empty() ? "[]" : c.in_bin.c_str()));
    json_object_object_add(
        obj, "out_txt",
        json_object_new_string_len(c.out_txt.data(), static_cast<int>(c.out_txt.size())));
    json_object_object_add(obj, "out_bin",
                           json_tokener_parse(c.out_bin.empty() ? "[]" : c.out_bin.c_str()));
    // Takes over the reference made at the top, so the object is released on the early return too.
    // The children were handed to the object when added and need no release of their own.
    vesk_json_ref held(obj);

    vesk_json_msg msg;
    std::vector<std::string> got;
    if (vesk_json_msg_init(&msg, obj) != 0) {
        got.push_back("init failed");
        return got;
    }
    std::vector<uint8_t> buf(c.buf_size);
    // The bound turns a reader that never finishes into a plain mismatch, as the list then lacks
    // its closing "end", instead of a hung test.
    for (int i = 0; i < 1000; i++) {
        vesk_pkt pkt;
        vesk_pkt_init(&pkt);
        vesk_grc grc = vesk_json_msg_read(&msg, &pkt, buf.data(), buf.size());
        // Checked before the void test below: a failed read also leaves the packet void, so in the
        // other order an error would pass for the end of the message.
        if (grc != 0) {
            EXPECT_TRUE(vesk_pkt_is_void(&pkt));
            got.push_back("err " + std::to_string(grc));
            break;
        }
        if (vesk_pkt_is_void(&pkt)) {
            got.push_back("end");
            break;
        }
        // The wall-clock time is the message's own and is the same in every packet; delays in the
        // timing string move only the packet's timestamp.
        EXPECT_EQ(pkt.real_timestamp.tv_sec, 7);
        EXPECT_EQ(pkt.real_timestamp.tv_nsec, 500000000);
        // The text has to be made now, because the next read reuses buf and overwrites the bytes
        // the packet refers to.
        got.push_back(describe(pkt));
    }
    // Has to come before cleanup, which resets the record to void.
    if (end_pos != nullptr)
        *end_pos = msg.pos;
    vesk_json_msg_cleanup(&msg);
    return got;
}

class ReadTest : public testing::TestWithParam<read_case> {};

TEST_P(ReadTest, YieldsPackets)
{
    EXPECT_EQ(unpack(GetParam()), GetParam().want);
}

// U+FFFD in UTF-8. In the text members it holds the place of undecodable bytes: "]1/2" skips one
// of these in out_txt and takes two bytes from out_bin.
const std::string fffd = "\xEF\xBF\xBD";

// In the timing, < and > count input and output characters, [ and ] are their binary forms, + is a
// delay in milliseconds and = a window size. Bytes of one direction gather into a packet until the
// direction changes, a non-zero delay or a window comes, or the next character does not fit: "ab"
// plus a three-byte character needs 5 bytes, so a buffer of 4 gives two packets. Error 9 is bad
// timing, 10 bad text, 11 bad binary data. A bad delay after output fails that same read, so "a"
// is not delivered; a bad window fails the next one.
const read_case read_cases[] = {
    {"empty_timing", "", "", "", "", "", 16, {"end"}},
    {"delay_splits_direction", "<2+10<1", "abc", "", "", "", 16, {"i@0:ab", "i@10:c", "end"}},
    {"direction_change", ">1<1", "b", "a", "", "", 16, {"o@0:a", "i@0:b", "end"}},
    {"same_direction_merges", ">1>1", "", "ab", "", "", 16, {"o@0:ab", "end"}},
    {"io_before_window", ">1=80x24", "", "a", "", "", 16, {"o@0:a", "w@0:80x24", "end"}},
    {"window_before_io", "=80x24>1", "", "a", "", "", 16, {"w@0:80x24", "o@0:a", "end"}},
    {"record_larger_than_buffer", ">6", "", "abcdef", "", "", 4, {"o@0:abcd", "o@0:ef", "end"}},
    {"character_not_fitting",
     ">3",
     "",
     "ab\xE2\x82\xAC",
     "",
     "",
     4,
     {"o@0:ab", "o@0:\xE2\x82\xAC", "end"}},
    {"four_byte_characters",
     ">2",
     "",
     "\xF0\x9F\x98\x80\xF0\x9F\x98\x81",
     "",
     "",
     4,
     {"o@0:\xF0\x9F\x98\x80", "o@0:\xF0\x9F\x98\x81", "end"}},
    {"delay_alone", "+5", "", "", "", "", 16, {"end"}},
    {"zero_delay", "+0>1", "", "a", "", "", 16, {"o@0:a", "end"}},
    {"binary_record", "]1/2", "", fffd, "", "[255,254]", 16, {"o@0:\xFF\xFE", "end"}},
    {"binary_then_text_merge", "[1/1<1", fffd + "(", "", "[195]", "", 16, {"i@0:\xC3(", "end"}},
    {"binary_larger_than_buffer",
     "]1/6",
     "",
     fffd,
     "",
     "[1,2,3,4,5,6]",
     4,
     {"o@0:\x01\x02\x03\x04", "o@0:\x05\x06", "end"}},
    {"white_space_between_records",
     ">1 >1\t+3\n>1 ",
     "",
     "abc",
     "",
     "",
     16,
     {"o@0:ab", "o@3:c", "end"}},
    {"nul_character",
     ">2",
     "",
     std::string("\0z", 2),
     "",
     "",
     16,
     {std::string("o@0:\0z", 6), "end"}},
    {"recorded_example",
     "=80x24+10>2+990<1+1>1+249<1+1>1+749<1+1>2",
     "ls\r",
     "$ ls\r\n",
     "",
     "",
     4096,
     {"w@0:80x24", "o@10:$ ", "i@1000:l", "o@1001:l", "i@1250:s", "o@1251:s", "i@2000:\r",
      "o@2001:\r\n", "end"}},
    {"marker_unknown", "x1", "", "", "", "", 16, {"err 9"}},
    {"marker_without_number", ">", "", "", "", "", 16, {"err 9"}},
    {"delay_without_number", "+", "", "", "", "", 16, {"err 9"}},
    {"binary_without_bytes", "]1", "", fffd, "", "[1]", 16, {"err 9"}},
    {"window_without_height", "=80", "", "", "", "", 16, {"err 9"}},
    {"window_without_x_number", "=80x", "", "", "", "", 16, {"err 9"}},
    {"window_too_wide", "=65536x1", "", "", "", "", 16, {"err 9"}},
    {"window_max", "=65535x65535", "", "", "", "", 16, {"w@0:65535x65535", "end"}},
    {"delay_too_long", "+2147483648000", "", "", "", "", 16, {"err 9"}},
    {"delay_too_long_after_io", ">1+2147483648000", "", "a", "", "", 16, {"err 9"}},
    {"window_too_high_after_io", ">1=1x65536", "", "a", "", "", 16, {"o@0:a", "err 9"}},
    {"text_ends_early", ">2", "", "a", "", "", 16, {"err 10"}},
    {"text_continuation_byte", ">1", "", "\x80", "", "", 16, {"err 10"}},
    {"text_cut_character", ">1", "", "\xE2\x82", "", "", 16, {"err 10"}},
    {"binary_replacement_missing", "]1/1", "", "", "", "[1]", 16, {"err 10"}},
    {"binary_array_short", "]1/2", "", fffd, "", "[1]", 16, {"err 11"}},
    {"binary_not_integer", "]1/1", "", fffd, "", "[\"a\"]", 16, {"err 11"}},
    {"binary_above_255", "]1/1", "", fffd, "", "[256]", 16, {"err 11"}},
    {"binary_negative", "]1/1", "", fffd, "", "[-1]", 16, {"err 11"}},
    {"negative_count_runs_out_of_text", ">-1", "", "abc", "", "", 16, {"err 10"}},
};

INSTANTIATE_TEST_SUITE_P(Timing, ReadTest, testing::ValuesIn(read_cases),
                         [](const testing::TestParamInfo<read_case> &info) {
                             return std::string(info.param.name);
                         });

// No packet carries a trailing delay, so the message's own position is the one place where it
// shows: +5 gives 5 ms, or 5000000 ns.
TEST(JsonMsg, DelayAloneAdvancesPos)
{
    struct timespec pos;
    read_case c{"", "+5", "", "", "", "", 16, {}};
    EXPECT_EQ(unpack(c, &pos), std::vector<std::string>{"end"});
    EXPECT_EQ(pos.tv_sec, 0);
    EXPECT_EQ(pos.tv_nsec, 5000000);
}

// Whatever the buffer size, the same bytes come out in the same order and
// no packet is larger than the buffer.
TEST(JsonMsg, EveryBufferSizeGivesTheSameBytes)
{
    // Mixes the record kinds so that the split points fall in different places as the buffer
    // grows: characters of one to four bytes, a window, a delay, and a binary record whose two
    // replacement characters stand for three bytes.
    read_case c{"",
                "=80x24>4+7]2/3<3>2",
                "x\xC3\xA9y",
                "ab\xE2\x82\xAC"
                "d" +
                    fffd + fffd + "\xF0\x9F\x98\x80z",
                "",
                "[128,129,130]",
                0,
                {}};
    // The literal is broken before "d" because a hex escape takes in every hex digit that follows,
    // so "\xACd" would be read as one escape.
    std::string out_want = "ab\xE2\x82\xAC"
                           "d\x80\x81\x82\xF0\x9F\x98\x80z";
    for (size_t size = 4; size <= 40; size++) {
        SCOPED_TRACE(size);
        c.buf_size = size;
        std::string out, in;
        for (const std::string &d : unpack(c)) {
            if (d[0] == 'o' || d[0] == 'i') {
                // Cuts at the first colon, which ends the "o@0:" prefix, so colons in the data
                // would be kept.
                std::string bytes = d.substr(d.find(':') + 1);
                EXPECT_LE(bytes.size(), size);
                (d[0] == 'o' ? out : in) += bytes;
            } else {
                // Also catches errors: an "err N" or "init failed" entry matches neither string
                // and is printed with the failure.
                EXPECT_TRUE(d == "w@0:80x24" || d == "end") << d;
            }
        }
        EXPECT_EQ(out, out_want);
        EXPECT_EQ(in, "x\xC3\xA9y");
    }
}

TEST(JsonMsg, IsDoneAfterTheLastRecord)
{
    // The space after the last record matters: the message must count as done once "a" has been
    // read, with no further read needed to get past trailing white space.
    vesk_json_ref obj = parse(message_text({{"timing", R"(">1 ")"}, {"out_txt", R"("a")"}}));
    vesk_json_msg msg;
    ASSERT_EQ(vesk_json_msg_init(&msg, obj.get()), 0);
    EXPECT_FALSE(vesk_json_msg_is_done(&msg));
    uint8_t buf[8];
    vesk_pkt pkt;
    vesk_pkt_init(&pkt);
    ASSERT_EQ(vesk_json_msg_read(&msg, &pkt, buf, sizeof(buf)), 0);
    EXPECT_EQ(describe(pkt), "o@0:a");
    EXPECT_TRUE(vesk_json_msg_is_done(&msg));
    vesk_json_msg_cleanup(&msg);
    // A void record is not "done", so this check cannot be used to tell whether a record has been
    // cleaned up or never filled.
    EXPECT_FALSE(vesk_json_msg_is_done(&msg));
}

}  // namespace
