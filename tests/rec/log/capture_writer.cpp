// A log writer for the tests that keeps every message it is given.
#include "tests/rec/log/capture_writer.h"

#include <cstdarg>

#include "lib/pkt.h"
#include "rec/json_sink.h"

namespace {

struct capture_writer {
    vesk_json_writer writer;
    capture_log *log;
};

vesk_grc capture_init(vesk_json_writer *writer, va_list ap)
{
    reinterpret_cast<capture_writer *>(writer)->log = va_arg(ap, capture_log *);
    return 0;
}

vesk_grc capture_write(vesk_json_writer *writer, size_t id, const char *buf, size_t len)
{
    capture_log *log = reinterpret_cast<capture_writer *>(writer)->log;
    log->writes++;
    if (log->fail_count > 0) {
        log->fail_count--;
        return log->fail_code;
    }
    log->lines.emplace_back(buf, len);
    log->ids.push_back(id);
    return 0;
}

void capture_end(vesk_json_writer *writer)
{
    reinterpret_cast<capture_writer *>(writer)->log->ended = true;
}

const vesk_json_writer_type capture_writer_type = {
    .size = sizeof(capture_writer),
    .init = capture_init,
    .is_valid = nullptr,
    .write = capture_write,
    .cleanup = nullptr,
    .end = capture_end,
};

// A fixed wall-clock origin, so that "time" values are predictable.
constexpr int64_t real_origin_sec = 1700000000;

}  // namespace

std::string capture_log::text() const
{
    std::string all;
    for (const auto &line : lines)
        all += line;
    return all;
}

vesk_grc capture_writer_create(vesk_json_writer **pwriter, capture_log *log)
{
    return vesk_json_writer_create(pwriter, &capture_writer_type, log);
}

vesk_sink_ptr capture_sink_create(capture_log *log, size_t payload, const char *terminal)
{
    vesk_json_writer *writer = nullptr;
    if (capture_writer_create(&writer, log) != 0)
        return nullptr;
    vesk_json_sink_params params = {writer, true, "host", "rec", "user", terminal, 1, payload};
    vesk_sink_ptr sink;
    if (vesk_json_sink_create(&sink, &params) != 0) {
        vesk_json_writer_destroy(writer);
        return nullptr;
    }
    return sink;
}

struct timespec test_us(int64_t us)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000 * 1000);
    return ts;
}

namespace {

struct timespec real_us(int64_t us)
{
    struct timespec ts = test_us(us);
    ts.tv_sec += real_origin_sec;
    return ts;
}

}  // namespace

vesk_grc test_write_io(vesk_sink *sink, int64_t us, bool output, const std::string &bytes)
{
    vesk_pkt pkt;
    struct timespec ts = test_us(us), real = real_us(us);
    vesk_pkt_init_io(&pkt, &ts, &real, output,
                     reinterpret_cast<uint8_t *>(const_cast<char *>(bytes.data())), false,
                     bytes.size());
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    return vesk_sink_write(sink, &pkt, &pos, nullptr);
}

vesk_grc test_write_window(vesk_sink *sink, int64_t us, unsigned width, unsigned height)
{
    vesk_pkt pkt;
    struct timespec ts = test_us(us), real = real_us(us);
    vesk_pkt_init_window(&pkt, &ts, &real, static_cast<uint16_t>(width),
                         static_cast<uint16_t>(height));
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    return vesk_sink_write(sink, &pkt, &pos, nullptr);
}
