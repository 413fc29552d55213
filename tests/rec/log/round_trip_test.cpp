// Round trip of the log side: seeded random terminal traffic written through
// the log sink comes back, decoded from the messages, byte for byte and with
// its times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib/grc.h"
#include "lib/pkt.h"
#include "lib/sink.h"
#include "rec/json_stream.h"
#include "tests/rec/log/capture_writer.h"
#include "tests/rec/log/log_check.h"

namespace {

// One generated packet.
struct gen_pkt {
    int64_t us;  // time since the origin
    bool window;
    bool output;
    std::string bytes;
    unsigned width, height;
};

// What one direction was given, with the time of each byte's packet.
struct gen_dir {
    std::string bytes;
    std::vector<int64_t> us;
    std::string carry;  // generated but not yet put into a packet
};

class traffic {
public:
    traffic(uint64_t seed, bool sub_ms) : rng_(seed), sub_ms_(sub_ms) {}

    // A run of packets with windows, both directions and gaps of every size.
    std::vector<gen_pkt> make(size_t count)
    {
        std::vector<gen_pkt> pkts;
        int64_t us = 5000000 + (sub_ms_ ? pick(0, 999) : 123);
        for (size_t n = 0; n < count; n++) {
            us += gap();
            gen_pkt p{us, false, false, "", 0, 0};
            if (pick(0, 19) == 0) {
                p.window = true;
                static const unsigned sizes[] = {0, 1, 80, 24, 65535, 10000, 132};
                p.width = pick(0, 3) == 0 ? sizes[pick(0, 6)] : pick(1, 300);
                p.height = pick(0, 3) == 0 ? sizes[pick(0, 6)] : pick(1, 100);
            } else {
                p.output = pick(0, 2) != 0;
                p.bytes = take(p.output ? out_ : in_, packet_len());
            }
            pkts.push_back(p);
        }
        return pkts;
    }

private:
    unsigned pick(unsigned lo, unsigned hi)
    {
        return std::uniform_int_distribution<unsigned>(lo, hi)(rng_);
    }

    int64_t gap()
    {
        unsigned k = pick(0, 99);
        if (k < 30)
            return 0;
        if (k < 50)
            return sub_ms_ ? pick(1, 999) : 1000;
        if (k < 85)
            return 1000 * static_cast<int64_t>(pick(1, 60)) + (sub_ms_ ? pick(0, 999) : 0);
        if (k < 97)
            return 1000 * static_cast<int64_t>(pick(900, 5000)) + (sub_ms_ ? pick(0, 999) : 0);
        return 1000000 * static_cast<int64_t>(pick(59, 4000)) + (sub_ms_ ? pick(0, 999999) : 0);
    }

    size_t packet_len()
    {
        unsigned k = pick(0, 9);
        return k < 6 ? pick(1, 8) : k < 9 ? pick(9, 300) : pick(1000, 5000);
    }

    static void put_utf8(std::string *s, uint32_t cp)
    {
        if (cp < 0x80) {
            *s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *s += static_cast<char>(0xC0 | cp >> 6);
            *s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *s += static_cast<char>(0xE0 | cp >> 12);
            *s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            *s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *s += static_cast<char>(0xF0 | cp >> 18);
            *s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            *s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            *s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // One piece of traffic: words, controls, characters of every length,
    // and invalid sequences of every kind.
    std::string piece()
    {
        if (pick(0, 199) == 0)
            return long_run();
        std::string s;
        unsigned k = pick(0, 99);
        if (k < 40) {
            size_t n = pick(1, 40);
            for (size_t i = 0; i < n; i++)
                s += static_cast<char>(pick(0x20, 0x7E));
        } else if (k < 50) {
            s += static_cast<char>(pick(0, 9) == 0 ? 0x7F : pick(0, 0x1F));
        } else if (k < 70) {
            uint32_t cp;
            switch (pick(0, 2)) {
            case 0: cp = pick(0x80, 0x7FF); break;
            case 1: cp = pick(0x800, 0xFFFD); break;
            default: cp = pick(0x10000, 0x10FFFF); break;
            }
            if (cp >= 0xD800 && cp <= 0xDFFF)
                cp = 0xE000;
            put_utf8(&s, cp);
        } else if (k < 80) {
            s += static_cast<char>(pick(0x80, 0xFF));
        } else if (k < 90) {
            std::string ch;
            put_utf8(&ch, pick(0x800, 0x10FFFF) | 0x800);
            s = ch.substr(0, pick(1, static_cast<unsigned>(ch.size()) - 1));  // cut short
        } else {
            static const char *const bad[] = {"\xC0\x80",         "\xE0\x80\x80", "\xED\xA0\x80",
                                              "\xF4\x90\x80\x80", "\xF5",         "\xC1\xBF"};
            s = bad[pick(0, 5)];
        }
        return s;
    }

    // A run long enough that its counts pass 256 and gain several digits:
    // bytes that each make an invalid sequence, or characters of every
    // length with escapes and NULs among them; or bytes of any value, as a
    // program that prints a binary file shows them.
    std::string long_run()
    {
        const size_t n = pick(250, 12000);
        std::string s;
        const unsigned kind = pick(0, 2);
        const bool binary = kind == 0;
        if (kind == 2) {
            while (s.size() < n)
                s += static_cast<char>(pick(0, 255));
            return s;
        }
        while (s.size() < n) {
            if (binary) {
                s += static_cast<char>(pick(0, 1) == 0 ? pick(0x80, 0xC1) : pick(0xF5, 0xFF));
            } else {
                static const uint32_t cps[] = {'a',  '"',  '\\',   '\n',    0x01,
                                               0x7F, 0xE9, 0x20AC, 0x1F600, 0x00};
                put_utf8(&s, cps[pick(0, 9)]);
            }
        }
        return s;
    }

    std::string take(gen_dir &d, size_t len)
    {
        while (d.carry.size() < len)
            d.carry += piece();
        std::string bytes = d.carry.substr(0, len);
        d.carry.erase(0, len);
        return bytes;
    }

    std::mt19937_64 rng_;
    bool sub_ms_;
    gen_dir in_, out_;
};

struct round_trip_case {
    size_t payload;
    uint64_t seed;
    bool sub_ms;
};

class RoundTrip : public testing::TestWithParam<round_trip_case> {
protected:
    void TearDown() override { vesk_json_stream_set_direct(true); }
};

// Writes a packet as the recording loop does, retrying an interrupted write.
void write_pkt(vesk_sink *sink, const vesk_pkt *pkt)
{
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    vesk_grc grc;
    while ((grc = vesk_sink_write(sink, pkt, &pos, nullptr)) == vesk_grc_from_errno(EINTR))
        ;
    ASSERT_EQ(grc, 0);
}

void flush(vesk_sink *sink)
{
    vesk_grc grc;
    while ((grc = sink->flush()) == vesk_grc_from_errno(EINTR))
        ;
    ASSERT_EQ(grc, 0);
}

TEST_P(RoundTrip, DecodesToWhatWasWritten)
{
    const round_trip_case &c = GetParam();
    traffic gen(c.seed * 1000 + c.payload, c.sub_ms);
    std::vector<gen_pkt> pkts = gen.make(c.payload >= 2048 ? 600 : 300);
    capture_log log, slow_log;
    gen_dir in, out;
    std::vector<std::pair<unsigned, unsigned>> windows;
    std::vector<int64_t> window_us;
    // The same traffic through the sequence-by-sequence steps alone, with
    // the same interruptions, must give the same messages byte for byte.
    for (bool direct : {true, false}) {
        vesk_json_stream_set_direct(direct);
        capture_log &l = direct ? log : slow_log;
        std::mt19937 chance(static_cast<unsigned>(c.seed));
        vesk_sink_ptr owned = capture_sink_create(&l, c.payload);
        vesk_sink *sink = owned.get();
        ASSERT_NE(sink, nullptr);
        for (const gen_pkt &g : pkts) {
            // Now and then the writer is interrupted, or the latency timer fires.
            l.fail_count = chance() % 16 == 0 ? 1 : 0;
            vesk_pkt pkt;
            struct timespec ts = test_us(g.us);
            if (g.window) {
                vesk_pkt_init_window(&pkt, &ts, &ts, static_cast<uint16_t>(g.width),
                                     static_cast<uint16_t>(g.height));
                if (direct &&
                    (windows.empty() || windows.back() != std::make_pair(g.width, g.height))) {
                    windows.emplace_back(g.width, g.height);
                    window_us.push_back(g.us);
                }
            } else {
                vesk_pkt_init_io(&pkt, &ts, &ts, g.output,
                                 reinterpret_cast<uint8_t *>(const_cast<char *>(g.bytes.data())),
                                 false, g.bytes.size());
                gen_dir &d = g.output ? out : in;
                if (direct) {
                    d.bytes += g.bytes;
                    d.us.insert(d.us.end(), g.bytes.size(), g.us);
                }
            }
            write_pkt(sink, &pkt);
            if (chance() % 10 == 0)
                flush(sink);
        }
        l.fail_count = 0;
        ASSERT_EQ(sink->cut(), 0);
        flush(sink);
        owned.reset();
    }
    vesk_json_stream_set_direct(true);
    // The first message that differs says more than the counts.
    for (size_t k = 0; k < std::min(log.lines.size(), slow_log.lines.size()); k++)
        ASSERT_EQ(slow_log.lines[k], log.lines[k]) << "message " << k + 1;
    ASSERT_EQ(slow_log.lines.size(), log.lines.size());

    log_recording rec;
    std::string why;
    ASSERT_TRUE(log_check_recording(log.lines, c.payload, &rec, &why)) << why;
    for (auto [got, want] : {std::pair{&rec.in, &in.bytes}, std::pair{&rec.out, &out.bytes}}) {
        auto diff = std::mismatch(got->begin(), got->end(), want->begin(), want->end());
        ASSERT_TRUE(diff.first == got->end() && diff.second == want->end())
            << "decoded " << got->size() << " bytes of " << want->size() << ", first difference at "
            << diff.first - got->begin();
    }

    // Times: the log counts from the first packet, in whole milliseconds,
    // and never goes back.
    const int64_t start_us = pkts.front().us;
    auto log_ms = [&](int64_t us) { return (us - start_us) / 1000; };
    int64_t last = 0;
    size_t in_i = 0, out_i = 0, win_i = 0;
    std::vector<std::pair<unsigned, unsigned>> got_windows;
    for (const log_event &ev : rec.events) {
        ASSERT_GE(ev.time_ms, last);
        last = ev.time_ms;
        if (ev.window) {
            if (!got_windows.empty() && got_windows.back() == std::make_pair(ev.width, ev.height))
                continue;  // a restatement
            got_windows.emplace_back(ev.width, ev.height);
            ASSERT_LT(win_i, window_us.size());
            if (c.sub_ms)
                EXPECT_LE(ev.time_ms, log_ms(window_us[win_i]));
            else
                EXPECT_EQ(ev.time_ms, log_ms(window_us[win_i]));
            win_i++;
            continue;
        }
        // A byte is logged no earlier than its packet (exactly then when
        // the clock has whole milliseconds), and no later than the packet
        // that completes or breaks its character, three bytes on at most.
        gen_dir &d = ev.output ? out : in;
        size_t &i = ev.output ? out_i : in_i;
        for (size_t k = 0; k < ev.bytes.size(); k++, i++) {
            int64_t latest = log_ms(d.us[std::min(i + 3, d.us.size() - 1)]);
            if (i + 3 >= d.us.size())
                latest = log_ms(pkts.back().us);  // cut at the end
            if (!c.sub_ms)
                ASSERT_GE(ev.time_ms, log_ms(d.us[i])) << "byte " << i;
            ASSERT_LE(ev.time_ms, latest) << "byte " << i;
        }
    }
    EXPECT_EQ(got_windows, windows);
}

std::vector<round_trip_case> round_trip_cases()
{
    std::vector<round_trip_case> cases;
    for (size_t payload : {32, 33, 48, 100, 1024, 2048, 65536})
        for (uint64_t seed : {1, 2})
            for (bool sub_ms : {false, true})
                cases.push_back({payload, seed, sub_ms});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Payloads, RoundTrip, testing::ValuesIn(round_trip_cases()),
                         [](const auto &info) {
                             return "Payload" + std::to_string(info.param.payload) + "Seed" +
                                    std::to_string(info.param.seed) +
                                    (info.param.sub_ms ? "SubMs" : "WholeMs");
                         });

}  // namespace
