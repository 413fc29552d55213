// Tests of the log sink, with the chunk and stream encoder behind it: the
// message format's worked example, message numbering and sizes, failures,
// cuts, and the edge cases of the encoding.
#include "rec/json_sink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/grc.h"
#include "lib/sink.h"
#include "rec/json_stream.h"
#include "tests/rec/log/capture_writer.h"
#include "tests/rec/log/log_check.h"

namespace {

constexpr int64_t ms = 1000;  // microseconds

// A log sink over a capture writer, destroyed with the test.
struct sink_fixture {
    capture_log log;
    vesk_sink_ptr owned;
    vesk_sink *sink;

    explicit sink_fixture(size_t payload, const char *terminal = "xterm")
        : owned(capture_sink_create(&log, payload, terminal)), sink(owned.get())
    {}

    void out(int64_t us, const std::string &bytes)
    {
        ASSERT_EQ(test_write_io(sink, us, true, bytes), 0);
    }
    void in(int64_t us, const std::string &bytes)
    {
        ASSERT_EQ(test_write_io(sink, us, false, bytes), 0);
    }
    void window(int64_t us, unsigned w, unsigned h)
    {
        ASSERT_EQ(test_write_window(sink, us, w, h), 0);
    }
    void flush() { ASSERT_EQ(sink->flush(), 0); }
    void finish()
    {
        ASSERT_EQ(sink->cut(), 0);
        flush();
    }
    // The messages so far, each checked against every rule of the format.
    std::vector<log_msg> msgs(size_t payload)
    {
        log_recording rec;
        std::string why;
        EXPECT_TRUE(log_check_recording(log.lines, payload, &rec, &why)) << why << "\n"
                                                                         << log.text();
        return rec.msgs;
    }
};

const char example_head[] =
    "{\"ver\":\"2.3\",\"host\":\"host\",\"rec\":\"rec\",\"user\":\"user\",\"term\":\"xterm\","
    "\"session\":1,\"id\":1,\"pos\":0,\"time\":1700000000.250,\"timing\":\"";

// The session of the format's worked example, starting 250 ms into a second;
// last_out is what the program prints at 2001 ms.
void play_example(sink_fixture &f, const std::string &last_out)
{
    const int64_t t0 = 250 * ms;
    f.window(t0, 80, 24);
    f.out(t0 + 10 * ms, "$ ");
    f.in(t0 + 1000 * ms, "l");
    f.out(t0 + 1001 * ms, "l");
    f.in(t0 + 1250 * ms, "s");
    f.out(t0 + 1251 * ms, "s");
    f.in(t0 + 2000 * ms, "\r");
    f.out(t0 + 2001 * ms, last_out);
    f.finish();
}

TEST(JsonSink, WorkedExample)
{
    sink_fixture f(1024);
    play_example(f, "\r\n");
    ASSERT_EQ(f.log.lines.size(), 1u);
    EXPECT_EQ(f.log.lines[0],
              std::string(example_head) +
                  "=80x24+10>2+990<1+1>1+249<1+1>1+749<1+1>2\",\"in_txt\":\"ls\\r\","
                  "\"in_bin\":[],\"out_txt\":\"$ ls\\r\\n\",\"out_bin\":[]}\n");
    EXPECT_EQ(f.log.ids, std::vector<size_t>{1});
}

TEST(JsonSink, WorkedExampleWithInvalidByte)
{
    sink_fixture f(1024);
    play_example(f, "\r\xFF");
    ASSERT_EQ(f.log.lines.size(), 1u);
    EXPECT_EQ(f.log.lines[0],
              std::string(example_head) +
                  "=80x24+10>2+990<1+1>1+249<1+1>1+749<1+1>1]1/1\",\"in_txt\":\"ls\\r\","
                  "\"in_bin\":[],\"out_txt\":\"$ ls\\r\xEF\xBF\xBD\",\"out_bin\":[255]}\n");
}

// One case of the encoding: packets (direction, time in microseconds,
// bytes), then the timing string and the text and byte members expected of
// the single message a flush makes of them.
struct io_step {
    bool output;
    int64_t us;
    std::string bytes;
};
struct encoding_case {
    const char *name;
    std::vector<io_step> steps;
    const char *timing, *in_txt, *in_bin, *out_txt, *out_bin;
};

class JsonSinkEncoding : public testing::TestWithParam<encoding_case> {};

TEST_P(JsonSinkEncoding, OneMessage)
{
    const encoding_case &c = GetParam();
    sink_fixture f(1024);
    for (const io_step &s : c.steps)
        (s.output ? f.out(s.us, s.bytes) : f.in(s.us, s.bytes));
    f.finish();
    std::vector<log_msg> msgs = f.msgs(1024);
    ASSERT_EQ(msgs.size(), 1u) << f.log.text();
    EXPECT_EQ(msgs[0].timing, c.timing);
    EXPECT_EQ(msgs[0].in_txt, c.in_txt);
    EXPECT_EQ(msgs[0].in_bin, c.in_bin);
    EXPECT_EQ(msgs[0].out_txt, c.out_txt);
    EXPECT_EQ(msgs[0].out_bin, c.out_bin);
}

const encoding_case encoding_cases[] = {
    {"DelayJustBelowOneSecond",
     {{true, 0, "a"}, {true, 999900, "b"}},
     ">1+999>1",
     "",
     "",
     "ab",
     ""},
    {"DelayOfOneMinute", {{true, 0, "a"}, {true, 60000 * ms, "b"}}, ">1+60000>1", "", "", "ab", ""},
    {"SubMillisecondStepsAreLost",
     {{true, 0, "a"}, {true, 400, "b"}, {true, 800, "c"}, {true, 1200, "d"}},
     ">4",
     "",
     "",
     "abcd",
     ""},
    {"ThirdOfThreeStepsOfSixTenthsSharesTheFirstInstant",
     {{true, 0, "a"}, {true, 600, "b"}, {true, 1200, "c"}},
     ">3",
     "",
     "",
     "abc",
     ""},
    {"BrokenTwoByteSequence", {{false, 0, "\xC3\x28"}}, "[1/1<1", "\xEF\xBF\xBD(", "195", "", ""},
    // NUL travels among the binary bytes: rsyslog's JSON parser cuts a
    // string at an escaped one. DEL stays an escape.
    {"NulIsBinaryDelIsEscaped",
     {{true, 0, std::string("\0\x7F", 2)}},
     "]1/1>1",
     "",
     "",
     "\xEF\xBF\xBD\\u007f",
     "0"},
    {"NulBetweenLetters",
     {{false, 0, std::string("a\0b", 3)}},
     "<1[1/1<1",
     "a\xEF\xBF\xBD"
     "b",
     "0",
     "",
     ""},
    {"NulsAndInvalidBytesOneRun",
     {{true, 0, std::string("\xFF\0\xC3\0\0", 5)}},
     "]5/5",
     "",
     "",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
     "255,0,195,0,0"},
    {"PendingLeadByteBrokenByNulTimedByFirst",
     {{false, 0, "\xC3"}, {false, 7 * ms, std::string("\0", 1)}},
     "[1/1+7[1/1",
     "\xEF\xBF\xBD\xEF\xBF\xBD",
     "195,0",
     "",
     ""},
    {"EscapesOfTheTable",
     {{true, 0, "\"\\\b\t\n\f\r\x1B/"}},
     ">9",
     "",
     "",
     "\\\"\\\\\\b\\t\\n\\f\\r\\u001b/",
     ""},
    {"MultiByteCharactersCopied",
     {{true, 0, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
     ">3",
     "",
     "",
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     ""},
    {"InvalidByteInsideText",
     {{true, 0,
       "a\xFF"
       "b"}},
     ">1]1/1>1",
     "",
     "",
     "a\xEF\xBF\xBD"
     "b",
     "255"},
    {"TwoInvalidBytesOneRun",
     {{true, 0, "\xFE\xFF"}},
     "]2/2",
     "",
     "",
     "\xEF\xBF\xBD\xEF\xBF\xBD",
     "254,255"},
    {"CharacterSplitAcrossPacketsTimedBySecond",
     {{true, 0, "a\xC3"}, {true, 5 * ms, "\xA9"}},
     ">1+5>1",
     "",
     "",
     "a\xC3\xA9",
     ""},
    {"PendingLeadByteBrokenByLetterTimedByFirst",
     {{true, 0, "\xC3"}, {true, 7 * ms, "x"}},
     "]1/1+7>1",
     "",
     "",
     "\xEF\xBF\xBDx",
     "195"},
    {"InputBeforeOutputWithinOneInstant",
     {{true, 0, "a"}, {false, 100, "b"}, {true, 200, "c"}},
     "<1>2",
     "b",
     "",
     "ac",
     ""},
    {"TenCharactersNeedTwoDigits", {{false, 0, "0123456789"}}, "<10", "0123456789", "", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, JsonSinkEncoding, testing::ValuesIn(encoding_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// NULs in every shape of data the encoder takes different paths for: each
// decodes back from the binary bytes, never from an escaped NUL (the checker
// refuses one), and the direct encoding gives the same messages as the steps.
struct nul_case {
    const char *name;
    std::string (*make)();
};

std::string repeat(const std::string &piece, size_t len)
{
    std::string s;
    while (s.size() < len)
        s += piece;
    return s.substr(0, len);
}

const nul_case nul_cases[] = {
    {"TextWithAnOccasionalNul",
     [] { return repeat(std::string("a line of plain text\0", 22), 700); }},
    {"NulsOnly", [] { return std::string(300, '\0'); }},
    {"NulsAmongInvalidBytesAndEscapes",
     [] { return repeat(std::string("\0a\xFF\0\x1B\0\xC3\0\"b", 10), 700); }},
    {"NulsAmongCharacters",
     [] { return repeat(std::string("\xC3\xA9\0\xE2\x82\xAC\0\xF0\x9F\x98\x80\0\0", 13), 700); }},
};

class JsonSinkNul : public testing::TestWithParam<nul_case> {
protected:
    void TearDown() override { vesk_json_stream_set_direct(true); }
};

TEST_P(JsonSinkNul, DecodesFromBinaryBytes)
{
    const std::string data = GetParam().make();
    for (size_t payload : {40, 1024}) {
        std::vector<std::string> lines[2];
        for (bool direct : {true, false}) {
            vesk_json_stream_set_direct(direct);
            sink_fixture f(payload);
            for (size_t at = 0; at < data.size(); at += 100)
                f.out(static_cast<int64_t>(at) * ms, data.substr(at, 100));
            f.in(0, data.substr(0, 50));
            f.finish();
            log_recording rec;
            std::string why;
            ASSERT_TRUE(log_check_recording(f.log.lines, payload, &rec, &why)) << why;
            EXPECT_EQ(rec.out, data) << "payload " << payload;
            EXPECT_EQ(rec.in, data.substr(0, 50)) << "payload " << payload;
            lines[direct] = f.log.lines;
        }
        EXPECT_EQ(lines[true], lines[false]) << "payload " << payload;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonSinkNul, testing::ValuesIn(nul_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(JsonSink, FlushRightAfterCreationSendsNothing)
{
    sink_fixture f(64);
    f.flush();
    EXPECT_TRUE(f.log.lines.empty());
    EXPECT_EQ(f.log.writes, 0);
    f.in(0, "x");
    f.flush();
    EXPECT_EQ(f.log.ids, std::vector<size_t>{1});
}

TEST(JsonSink, TwoKeystrokesInTwoMessages)
{
    sink_fixture f(64);
    f.in(100 * ms, "a");
    f.flush();  // the latency timer
    f.in(3140 * ms, "b");
    f.finish();
    std::vector<log_msg> msgs = f.msgs(64);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].id, 1u);
    EXPECT_EQ(msgs[0].pos, 0u);
    EXPECT_EQ(msgs[1].id, 2u);
    EXPECT_EQ(msgs[1].pos, 3040u);
    EXPECT_EQ(msgs[1].timing, "<1");
}

TEST(JsonSink, FirstEventLaterThanFirstPacket)
{
    // The first packet only starts a character; the message begins with the
    // packet that completes it.
    sink_fixture f(64);
    f.out(0, "\xE2\x82");
    f.out(25 * ms, "\xAC");
    f.finish();
    std::vector<log_msg> msgs = f.msgs(64);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].pos, 25u);
    EXPECT_EQ(msgs[0].timing, ">1");
}

TEST(JsonSink, PacketLargerThanPayloadMakesSeveralMessages)
{
    sink_fixture f(1024);
    std::string data(3000, 'x');
    for (size_t i = 0; i < data.size(); i += 7)
        data[i] = '\n';  // escapes, so that records and escapes meet the limit
    f.out(0, data);
    size_t sent = f.log.lines.size();
    EXPECT_GE(sent, 3u);  // sent by the write itself
    f.flush();
    EXPECT_EQ(f.log.lines.size(), sent + 1);  // the rest waited for the flush
    log_recording rec;
    std::string why;
    ASSERT_TRUE(log_check_recording(f.log.lines, 1024, &rec, &why)) << why;
    EXPECT_EQ(rec.out, data);
    for (const log_msg &m : rec.msgs)
        EXPECT_EQ(m.pos, 0u);
}

TEST(JsonSink, FortyLettersIntoPayloadOf32)
{
    sink_fixture f(32);
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
    f.in(0, "x");  // the recording starts earlier than the letters
    f.flush();
    f.out(70 * ms, letters);
    f.flush();
    std::vector<log_msg> msgs = f.msgs(32);
    ASSERT_EQ(msgs.size(), 3u);
    // The first message of letters holds as many as fit: 2 + 28 + 1 + 1 = 32.
    EXPECT_EQ(msgs[1].timing, ">29");
    EXPECT_EQ(msgs[1].payload, 32u);
    EXPECT_EQ(msgs[2].timing, ">11");
    EXPECT_EQ(msgs[1].out_txt + msgs[2].out_txt, letters);
    EXPECT_EQ(msgs[1].pos, 70u);
    EXPECT_EQ(msgs[2].pos, 70u);
}

TEST(JsonSink, WriterFailingOnceKeepsTheMessageAndItsId)
{
    sink_fixture f(256);
    f.in(0, "a");
    f.flush();
    f.in(5 * ms, "b");
    f.log.fail_count = 1;
    EXPECT_EQ(f.sink->flush(), vesk_grc_from_errno(EINTR));
    f.in(9 * ms, "c");
    f.flush();
    std::vector<log_msg> msgs = f.msgs(256);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(f.log.ids, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(msgs[1].in_txt, "bc");
    EXPECT_EQ(msgs[1].timing, "<1+4<1");
}

TEST(JsonSink, WriterFailingInsideWriteContinuesWhereItStopped)
{
    sink_fixture f(64);
    const std::string data(200, 'q');
    vesk_pkt pkt;
    struct timespec ts = test_us(0);
    vesk_pkt_init_io(&pkt, &ts, &ts, true,
                     reinterpret_cast<uint8_t *>(const_cast<char *>(data.data())), false,
                     data.size());
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    f.log.fail_count = 1;
    ASSERT_EQ(vesk_sink_write(f.sink, &pkt, &pos, nullptr), vesk_grc_from_errno(EINTR));
    EXPECT_GT(pos.val, 0u);  // taken into the message that could not be sent
    EXPECT_LT(pos.val, data.size());
    ASSERT_EQ(vesk_sink_write(f.sink, &pkt, &pos, nullptr), 0);
    EXPECT_EQ(pos.val, data.size());
    f.flush();
    log_recording rec;
    std::string why;
    ASSERT_TRUE(log_check_recording(f.log.lines, 64, &rec, &why)) << why;
    EXPECT_EQ(rec.out, data);
}

// A writer that takes many messages at once gets the same bytes as one that
// takes one at a time, in fewer writes: the finished messages are held until
// write_held, a flush, or more than the held maximum.
TEST(JsonSink, AWriterOfManyGetsTheSameMessagesInFewerWrites)
{
    const size_t payload = 100;
    capture_log one_log, many_log;
    many_log.many = true;
    vesk_sink_ptr one = capture_sink_create(&one_log, payload);
    vesk_sink_ptr many = capture_sink_create(&many_log, payload);
    ASSERT_TRUE(one && many);
    int64_t us = 0;
    auto out = [&](size_t packets) {
        for (size_t i = 0; i < packets; i++, us += 1500) {
            std::string bytes = "line " + std::to_string(i) + " \xc3\xa9\x01\r\n";
            ASSERT_EQ(test_write_io(one.get(), us, true, bytes), 0);
            ASSERT_EQ(test_write_io(many.get(), us, true, bytes), 0);
            ASSERT_TRUE(many->is_valid());
        }
    };
    auto lines = [](const capture_log &log) {
        std::vector<std::string> all;
        std::string text = log.text();
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start) + 1;
            all.push_back(text.substr(start, end - start));
            start = end;
        }
        return all;
    };

    out(40);
    EXPECT_GT(one_log.lines.size(), 3u);
    EXPECT_EQ(many_log.writes, 0);
    EXPECT_TRUE(many->holds());
    EXPECT_FALSE(one->holds());
    // Interrupted: all stay held, and go out whole the next time.
    many_log.fail_count = 1;
    EXPECT_EQ(many->write_held(), vesk_grc_from_errno(EINTR));
    EXPECT_TRUE(many->holds());
    ASSERT_EQ(many->write_held(), 0);
    EXPECT_FALSE(many->holds());
    ASSERT_EQ(many_log.lines.size(), 1u);
    EXPECT_EQ(many_log.lines[0], one_log.text());
    EXPECT_EQ(many_log.ids[0], 1u);
    EXPECT_EQ(many->write_held(), 0);  // nothing held: nothing written
    EXPECT_EQ(many_log.writes, 2);

    // Past the maximum, the held messages go without being asked for.
    const size_t before = one_log.lines.size();
    out(4000);
    ASSERT_GT(many_log.lines.size(), 2u);
    for (size_t i = 1; i < many_log.lines.size(); i++) {
        EXPECT_GT(many_log.lines[i].size(), vesk_json_sink_held_max);
        EXPECT_LE(many_log.lines[i].size(), vesk_json_sink_held_max + payload + 1024);
    }
    EXPECT_EQ(many_log.ids[1], before + 1);

    // A full disk: what fits goes one message at a time, the rest stays held
    // and goes out whole once there is room again.
    ASSERT_EQ(many->write_held(), 0);
    const size_t whole = one_log.lines.size(), base = many_log.lines.size();
    out(40);
    const size_t fit = 3;
    many_log.room = one_log.lines[whole + fit].size() - 1;
    for (size_t i = whole; i < whole + fit; i++)
        many_log.room += one_log.lines[i].size();
    EXPECT_EQ(many->write_held(), vesk_grc_from_errno(ENOSPC));
    EXPECT_TRUE(many->holds());
    ASSERT_EQ(many_log.lines.size(), base + fit);
    for (size_t i = 0; i < fit; i++) {
        EXPECT_EQ(many_log.lines[base + i], one_log.lines[whole + i]);
        EXPECT_EQ(many_log.ids[base + i], whole + i + 1);
    }
    many_log.room = SIZE_MAX;
    ASSERT_EQ(many->write_held(), 0);
    EXPECT_FALSE(many->holds());
    EXPECT_EQ(many_log.ids.back(), whole + fit + 1);
    EXPECT_EQ(many_log.text(), one_log.text());

    ASSERT_EQ(one->cut(), 0);
    ASSERT_EQ(one->flush(), 0);
    ASSERT_EQ(many->cut(), 0);
    ASSERT_EQ(many->flush(), 0);
    EXPECT_FALSE(many->holds());
    EXPECT_EQ(lines(many_log), one_log.lines);
    log_recording rec;
    std::string why;
    EXPECT_TRUE(log_check_recording(lines(many_log), payload, &rec, &why)) << why;
}

TEST(JsonSink, TerminalTypeTooLongForTheHeaderAllowance)
{
    const std::string term(1000, 't');
    sink_fixture f(64, term.c_str());
    f.in(0, "a");
    EXPECT_EQ(f.sink->flush(), vesk_grc_from_errno(ENOMEM));
    EXPECT_EQ(f.sink->flush(), vesk_grc_from_errno(ENOMEM));
    EXPECT_EQ(f.log.writes, 0);
}

TEST(JsonSink, EndOfFilePacketIsPassed)
{
    sink_fixture f(64);
    vesk_pkt pkt;
    struct timespec ts = test_us(0);
    vesk_pkt_init_eof(&pkt, &ts, &ts, true);
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    ASSERT_EQ(vesk_sink_write(f.sink, &pkt, &pos, nullptr), 0);
    EXPECT_FALSE(vesk_pkt_pos_is_in(&pos, &pkt));
    f.flush();
    EXPECT_TRUE(f.log.lines.empty());
}

TEST(JsonSink, CutWritesBothPendingSequencesInputFirst)
{
    sink_fixture f(256);
    f.out(0, "\xE2\x82");
    f.in(3 * ms, "\xF0\x9F\x98");
    f.finish();
    EXPECT_TRUE(f.log.ended);
    std::vector<log_msg> msgs = f.msgs(256);
    ASSERT_EQ(msgs.size(), 1u);
    // Input first: the output's earlier time cannot come after it, so both
    // share the instant of the input's packet.
    EXPECT_EQ(msgs[0].timing, "[1/3]1/2");
    EXPECT_EQ(msgs[0].pos, 3u);
    EXPECT_EQ(msgs[0].in_bin, "240,159,152");
    EXPECT_EQ(msgs[0].out_bin, "226,130");
}

TEST(JsonSink, CutWithNothingPendingWritesNothing)
{
    sink_fixture f(64);
    ASSERT_EQ(f.sink->cut(), 0);
    f.flush();
    EXPECT_TRUE(f.log.lines.empty());
}

TEST(JsonSink, CutOfBothDirectionsBelow48BytesGoesInTwoMessages)
{
    // A restated five-digit window size and two pending three-byte prefixes
    // need 12 + 2 * 14 = 40 bytes: more than a payload of 32 holds.
    sink_fixture f(32);
    f.window(0, 10000, 10000);
    f.flush();
    f.in(1 * ms, "\xE2\x82");
    f.out(2 * ms, "\xEF\xBF");
    f.finish();
    std::vector<log_msg> msgs = f.msgs(32);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[1].timing, "=10000x10000[1/2");
    EXPECT_EQ(msgs[2].timing, "=10000x10000]1/2");
    log_recording rec;
    std::string why;
    ASSERT_TRUE(log_check_recording(f.log.lines, 32, &rec, &why)) << why;
    EXPECT_EQ(rec.in, "\xE2\x82");
    EXPECT_EQ(rec.out, "\xEF\xBF");
}

TEST(JsonSink, PendingSequenceNeverTimedBeforeThePreviousMessage)
{
    // The output's lead byte arrives at 0 ms; input at 10 ms is sent alone.
    // The lead byte broken at 20 ms (or cut) belongs to 0 ms, but the next
    // message must not start before the 10 ms already sent.
    for (bool by_cut : {false, true}) {
        SCOPED_TRACE(by_cut ? "cut" : "broken");
        sink_fixture f(64);
        f.out(0, "\xC3");
        f.in(10 * ms, "a");
        f.flush();
        if (!by_cut)
            f.out(20 * ms, "x");
        f.finish();
        std::vector<log_msg> msgs = f.msgs(64);
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(msgs[1].pos, 10u);
        EXPECT_EQ(msgs[1].timing, by_cut ? "]1/1" : "]1/1+10>1");
    }
}

TEST(JsonSink, PendingSequenceBrokenWhenItsBreakerDoesNotFitAfterIt)
{
    // The broken sequence fills the message up to 28 of 32 bytes; the byte
    // that broke it needs a delay record too and goes into the next message.
    sink_fixture f(32);
    f.window(0, 10000, 132);
    f.flush();
    f.in(1 * ms, "\xF0\x9F\x98");
    f.in(10 * ms, "im");
    f.flush();
    std::vector<log_msg> msgs = f.msgs(32);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[1].timing, "=10000x132[1/3");
    EXPECT_EQ(msgs[1].pos, 1u);
    EXPECT_EQ(msgs[2].timing, "=10000x132<2");
    EXPECT_EQ(msgs[2].pos, 10u);
}

TEST(JsonSink, WindowPackets)
{
    sink_fixture f(64);
    f.window(0, 0, 0);  // the first size is recorded even when 0 by 0
    f.window(1 * ms, 0, 0);
    f.in(2 * ms, "ab");
    f.window(5 * ms, 100, 40);  // ends the open run, then delay, then size
    f.flush();
    f.window(6 * ms, 100, 40);  // no change: nothing, not even a restatement
    f.flush();
    f.out(9 * ms, "z");  // restated before the character
    f.flush();
    f.window(12 * ms, 7, 8);  // a new size replaces the restatement
    f.flush();
    std::vector<log_msg> msgs = f.msgs(64);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].timing, "=0x0+2<2+3=100x40");
    EXPECT_EQ(msgs[1].timing, "=100x40>1");
    EXPECT_EQ(msgs[1].pos, 9u);
    EXPECT_EQ(msgs[2].timing, "=7x8");
    EXPECT_EQ(msgs[2].out_txt, "");
}

// The tenth character of a run costs a second digit of the run's count: with
// room for exactly nine characters and their record, the tenth does not fit.
TEST(JsonSink, TenthCharacterReservesADigit)
{
    for (size_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        sink_fixture f(32);
        // 2 + 17 + 1 = 20 bytes of input leave 12; with extra, 19 leave 13.
        f.in(0, std::string(17 - extra, 'i'));
        f.out(0, std::string(10, 'o'));
        f.flush();
        std::vector<log_msg> msgs = f.msgs(32);
        EXPECT_EQ(msgs[0].out_txt, std::string(extra != 0 ? 10 : 9, 'o'));
        EXPECT_EQ(msgs.size(), extra != 0 ? 1u : 2u);
    }
}

TEST(JsonSink, ParamsValidity)
{
    capture_log log;
    // Good parameters with one change each.
    auto params = [&log](void (*change)(vesk_json_sink_params &)) {
        vesk_json_sink_params p = {nullptr, "h", "r", "u", "", 7, 32};
        EXPECT_EQ(capture_writer_create(&p.writer, &log), 0);
        if (change != nullptr)
            change(p);
        return p;
    };
    struct Case {
        const char *name;
        void (*change)(vesk_json_sink_params &);
        bool valid;
    } cases[] = {
        {"good", nullptr, true},
        {"payload below 32", [](vesk_json_sink_params &p) { p.chunk_size = 31; }, false},
        {"session 0", [](vesk_json_sink_params &p) { p.session_id = 0; }, false},
        {"user not UTF-8", [](vesk_json_sink_params &p) { p.username = "\xFF"; }, false},
        {"no writer", [](vesk_json_sink_params &p) { p.writer.reset(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_json_sink_params p = params(c.change);
        EXPECT_EQ(vesk_json_sink_params_is_valid(&p), c.valid);
    }

    vesk_json_sink_params good = params(nullptr);
    vesk_sink_ptr sink;
    ASSERT_EQ(vesk_json_sink_create(&sink, &good), 0);
    EXPECT_EQ(good.writer, nullptr);  // taken by the sink
    EXPECT_TRUE(sink->is_valid());
    sink.reset();
}

TEST(JsonSink, HeaderTextsAreEscaped)
{
    capture_log log;
    vesk_json_writer_ptr writer;
    ASSERT_EQ(capture_writer_create(&writer, &log), 0);
    vesk_json_sink_params params = {std::move(writer), "h\"1", "r\\2", "\xC3\xA9", "a\tb",
                                    4294967295u,       64};
    vesk_sink_ptr sink;
    ASSERT_EQ(vesk_json_sink_create(&sink, &params), 0);
    ASSERT_EQ(test_write_io(sink.get(), 0, false, "k"), 0);
    ASSERT_EQ(sink->flush(), 0);
    sink.reset();
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string head =
        "{\"ver\":\"2.3\",\"host\":\"h\\\"1\",\"rec\":\"r\\\\2\",\"user\":\"\xC3\xA9\","
        "\"term\":\"a\\tb\",\"session\":4294967295,\"id\":1,\"";
    EXPECT_EQ(log.lines[0].substr(0, head.size()), head);
    log_msg msg;
    std::string why;
    ASSERT_TRUE(log_parse_msg(log.lines[0], &msg, &why)) << why;
    EXPECT_EQ(msg.host, "h\"1");
    EXPECT_EQ(msg.term, "a\tb");
}

}  // namespace
