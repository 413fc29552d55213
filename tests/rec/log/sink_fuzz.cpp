// Fuzz target of the log side: a script of packets, flushes, time steps and
// writer failures goes through the log sink; every message must satisfy the
// format, the messages must decode to exactly the bytes written, and the
// encoder's direct steps must give the same messages as its step-by-step
// path.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/grc.h"
#include "lib/pkt.h"
#include "lib/sink.h"
#include "rec/json_stream.h"
#include "tests/rec/log/capture_writer.h"
#include "tests/rec/log/log_check.h"

namespace {

// Script: the first byte picks the payload, then each command byte:
//   0: window (two bytes each of width and height), 1: flush,
//   2: time step (one byte: 0-127 microseconds * 8, else milliseconds),
//   3: the next writer call fails, else: an I/O packet (bit 0: output) of
//   the next byte's count of bytes.
struct script {
    const uint8_t *p, *end;
    bool more() const { return p < end; }
    uint8_t byte() { return p < end ? *p++ : 0; }
};

void check(bool ok, const std::string &what)
{
    if (!ok) {
        fprintf(stderr, "%s\n", what.c_str());
        abort();
    }
}

// Runs the script through a new sink into *log, with the encoder's direct
// steps on or off; *in and *out get the bytes written. Returns the payload.
size_t run_script(const uint8_t *data, size_t size, bool direct, capture_log *plog,
                  std::string *pin, std::string *pout)
{
    static const size_t payloads[] = {32, 33, 40, 48, 64, 100, 1024, 4096};
    vesk_json_stream_set_direct(direct);
    script s{data, data + size};
    const size_t payload = payloads[s.byte() % 8];
    capture_log &log = *plog;
    std::string &in = *pin, &out = *pout;
    vesk_sink_ptr owned = capture_sink_create(&log, payload);
    vesk_sink *sink = owned.get();
    check(sink != nullptr, "no sink");
    const vesk_grc eintr = vesk_grc_from_errno(EINTR);
    int64_t us = 1000000;
    auto retry = [&](auto op) {
        vesk_grc grc;
        while ((grc = op()) == eintr)
            ;
        check(grc == 0, "operation failed");
        check(sink->is_valid(), "sink invariants broken");
    };
    while (s.more()) {
        uint8_t op = s.byte();
        switch (op % 8) {
        case 0: {
            unsigned w = s.byte() << 8, h;
            w |= s.byte();
            h = s.byte() << 8;
            h |= s.byte();
            retry([&] { return test_write_window(sink, us, w, h); });
            break;
        }
        case 1: retry([&] { return sink->flush(); }); break;
        case 2: {
            uint8_t step = s.byte();
            us += step < 128 ? step * 8 : (step - 127) * 1000;
            break;
        }
        case 3: log.fail_count = 1; break;
        default: {
            bool output = op & 1;
            size_t len = s.byte();
            std::string bytes;
            while (len-- > 0 && s.more())
                bytes += static_cast<char>(s.byte());
            (output ? out : in) += bytes;
            // A write interrupted half-way continues where it stopped.
            vesk_pkt pkt;
            struct timespec ts = test_us(us);
            vesk_pkt_init_io(&pkt, &ts, &ts, output, reinterpret_cast<uint8_t *>(bytes.data()),
                             false, bytes.size());
            vesk_pkt_pos pos = VESK_PKT_POS_VOID;
            retry([&] { return vesk_sink_write(sink, &pkt, &pos, nullptr); });
            break;
        }
        }
    }
    log.fail_count = 0;
    check(sink->cut() == 0, "cut failed");
    check(sink->flush() == 0, "flush failed");
    owned.reset();
    vesk_json_stream_set_direct(true);
    return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    capture_log log, slow_log;
    std::string in, out, slow_in, slow_out;
    const size_t payload = run_script(data, size, true, &log, &in, &out);
    // The sequence-by-sequence steps alone give the same messages.
    run_script(data, size, false, &slow_log, &slow_in, &slow_out);
    check(slow_log.lines == log.lines, "direct and step-by-step encoding differ");

    log_recording rec;
    std::string why;
    check(log_check_recording(log.lines, payload, &rec, &why), why);
    check(rec.in == in, "input differs");
    check(rec.out == out, "output differs");
    return 0;
}
