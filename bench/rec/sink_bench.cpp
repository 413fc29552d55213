// Throughput of the log sink: 4096-byte output packets of ASCII text, mixed
// UTF-8 and random bytes at a payload of 2048 (PAYLOAD in the environment
// sets another), sent by the file descriptor writer to /dev/null, beside
// memcpy of the same packets. A counting
// allocator shows what the sink allocates per packet.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/pkt.h"
#include "lib/sink.h"
#include "rec/fd_json_writer.h"
#include "rec/json_sink.h"

// Every allocation of the process goes through these and is counted.
static std::atomic<uint64_t> allocations{0};

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void *realloc(void *ptr, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(ptr, size);
}
void free(void *ptr)
{
    __libc_free(ptr);
}
}

namespace {

constexpr size_t pkt_size = 4096;
constexpr size_t pkt_count = 64;

size_t payload_size()
{
    const char *text = getenv("PAYLOAD");
    return text != nullptr ? strtoul(text, nullptr, 10) : 2048;
}

// Lines of printable text.
std::string make_ascii(std::mt19937 &rng)
{
    std::string s;
    while (s.size() < pkt_size * pkt_count) {
        size_t line = 20 + rng() % 100;
        for (size_t i = 0; i < line; i++)
            s += static_cast<char>(rng() % 7 == 0 ? ' ' : 'a' + rng() % 26);
        s += "\r\n";
    }
    return s;
}

// Text of one-, two-, three- and four-byte characters, split anywhere.
std::string make_mixed(std::mt19937 &rng)
{
    static const char *const chars[] = {"a",
                                        "e",
                                        " ",
                                        "\xC3\xA9",
                                        "\xD0\x96",
                                        "\xE2\x82\xAC",
                                        "\xE4\xB8\xAD",
                                        "\xF0\x9F\x98\x80",
                                        "\r\n",
                                        "\x1B[0m"};
    std::string s;
    while (s.size() < pkt_size * pkt_count)
        s += chars[rng() % 10];
    return s;
}

std::string make_random(std::mt19937 &rng)
{
    std::string s(pkt_size * pkt_count, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// With SINK_LOG_DIR in the environment, the log of four rounds of the
// input's packets is written to DIR/NAME.log before the measurement, so that
// two builds of the encoder can be compared byte for byte.
void dump_log(const std::string &data, const char *name)
{
    const char *dir = getenv("SINK_LOG_DIR");
    if (dir == nullptr)
        return;
    const std::string path = std::string(dir) + "/" + name + ".log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    vesk_fd log_fd(fd);
    vesk_sink_ptr sink;
    vesk_json_sink_params params = {
        nullptr, "bench.example.com", "0123456789-1", "bench", "xterm-256color", 1, payload_size()};
    if (fd < 0 || vesk_fd_json_writer_create(&params.writer, &log_fd) != 0 ||
        vesk_json_sink_create(&sink, &params) != 0)
        abort();
    struct timespec ts = {1000, 0};
    for (size_t n = 0; n < 4 * pkt_count; n++) {
        ts.tv_nsec += 50000;
        vesk_pkt pkt;
        vesk_pkt_init_io(
            &pkt, &ts, &ts, true,
            reinterpret_cast<uint8_t *>(const_cast<char *>(&data[pkt_size * (n % pkt_count)])),
            false, pkt_size);
        vesk_pkt_pos pos = VESK_PKT_POS_VOID;
        if (vesk_sink_write(sink.get(), &pkt, &pos, nullptr) != 0)
            abort();
    }
    if (sink->cut() != 0 || sink->flush() != 0)
        abort();
    sink.reset();
}

void run_sink(benchmark::State &state, std::string (*make)(std::mt19937 &), const char *name)
{
    std::mt19937 rng(42);
    std::string data = make(rng);
    dump_log(data, name);
    const uint64_t at_setup = allocations.load();
    int fd = open("/dev/null", O_WRONLY);
    vesk_fd log_fd(fd);
    vesk_sink_ptr sink;
    vesk_json_sink_params params = {
        nullptr, "bench.example.com", "0123456789-1", "bench", "xterm-256color", 1, payload_size()};
    if (fd < 0 || vesk_fd_json_writer_create(&params.writer, &log_fd) != 0 ||
        vesk_json_sink_create(&sink, &params) != 0) {
        state.SkipWithError("no sink");
        return;
    }
    struct timespec ts = {1000, 0};
    size_t n = 0;
    // Making the sink allocates its buffers: proof that the count works.
    state.counters["allocs_at_setup"] = static_cast<double>(allocations.load() - at_setup);
    uint64_t before = allocations.load();
    for (auto _ : state) {
        vesk_pkt pkt;
        ts.tv_nsec += 50000;  // 20 000 packets a second
        if (ts.tv_nsec >= 1000000000) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000;
        }
        vesk_pkt_init_io(&pkt, &ts, &ts, true,
                         reinterpret_cast<uint8_t *>(&data[pkt_size * (n++ % pkt_count)]), false,
                         pkt_size);
        vesk_pkt_pos pos = VESK_PKT_POS_VOID;
        if (vesk_sink_write(sink.get(), &pkt, &pos, nullptr) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    uint64_t after = allocations.load();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt_size));
    state.counters["allocs_per_packet"] = benchmark::Counter(
        static_cast<double>(after - before) / static_cast<double>(state.iterations()));
    sink->flush();
    sink.reset();
}

void BM_memcpy(benchmark::State &state)
{
    std::mt19937 rng(42);
    std::string data = make_random(rng);
    std::vector<char> dst(pkt_size);
    size_t n = 0;
    for (auto _ : state) {
        // The destination escapes, or the copy is optimised away.
        char *out = dst.data();
        benchmark::DoNotOptimize(out);
        memcpy(out, &data[pkt_size * (n++ % pkt_count)], pkt_size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt_size));
}

void BM_sink_ascii(benchmark::State &state)
{
    run_sink(state, make_ascii, "ascii");
}
void BM_sink_mixed_utf8(benchmark::State &state)
{
    run_sink(state, make_mixed, "mixed_utf8");
}
void BM_sink_random(benchmark::State &state)
{
    run_sink(state, make_random, "random");
}

}  // namespace

BENCHMARK(BM_memcpy);
BENCHMARK(BM_sink_ascii);
BENCHMARK(BM_sink_mixed_utf8);
BENCHMARK(BM_sink_random);
BENCHMARK_MAIN();
