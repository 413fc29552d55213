// A log writer for the tests that keeps every message it is given.
#include "tests/rec/log/capture_writer.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "lib/pkt.h"
#include "rec/json_sink.h"

namespace {

class capture_writer final : public vesk_json_writer {
public:
    explicit capture_writer(capture_log *log) : log_(log) {}

    vesk_grc write(size_t id, std::string_view msg) override
    {
        log_->writes++;
        if (log_->fail_count > 0) {
            log_->fail_count--;
            return log_->fail_code;
        }
        if (msg.size() > log_->room)
            return vesk_grc_from_errno(ENOSPC);
        log_->room -= msg.size();
        log_->lines.emplace_back(msg);
        log_->ids.push_back(id);
        return 0;
    }

    bool takes_many() const override { return log_->many; }
    void end() override { log_->ended = true; }

private:
    capture_log *log_;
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

vesk_grc capture_writer_create(vesk_json_writer_ptr *pwriter, capture_log *log)
{
    pwriter->reset(new capture_writer(log));
    return 0;
}

vesk_sink_ptr capture_sink_create(capture_log *log, size_t payload, const char *terminal)
{
    vesk_json_writer_ptr writer;
    if (capture_writer_create(&writer, log) != 0)
        return nullptr;
    vesk_json_sink_params params = {std::move(writer), "host", "rec", "user", terminal, 1, payload};
    vesk_sink_ptr sink;
    if (vesk_json_sink_create(&sink, &params) != 0)
        return nullptr;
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
