// Benchmark of UTF-8 validation and JSON escaping on 4 KiB of terminal
// text, beside memcpy of the same buffer (the limit) in the same run.
#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <vector>

#include "lib/utf8.h"

namespace {

constexpr size_t BUF_SIZE = 4096;

// ASCII lines as a shell prints them, each ending in CR LF (which escape),
// or without the line ends: printable ASCII only.
std::string ascii_text(bool line_ends)
{
    static const char line[] = "drwxr-xr-x  2 user group  4096 Dec 20 07:00 some-directory\r\n";
    static const char printable[] = "drwxr-xr-x  2 user group  4096 Dec 20 07:00 some-directory  ";
    std::string text;
    while (text.size() < BUF_SIZE)
        text += line_ends ? line : printable;
    text.resize(BUF_SIZE);
    return text;
}

// Mixed text: ASCII with two-, three- and four-byte characters, cut at a
// character boundary so that it stays valid.
std::string mixed_text()
{
    static const char line[] = "caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC 12 \xE2\x94\x80\xE2\x94\x80 "
                               "\xF0\x9F\x98\x80 ok\r\n";
    std::string text;
    while (text.size() + sizeof(line) - 1 <= BUF_SIZE)
        text += line;
    while (text.size() < BUF_SIZE)
        text += 'x';
    return text;
}

// The inputs, by benchmark argument.
const char *const input_names[] = {"ascii", "lines", "mixed"};

const std::string &input(int kind)
{
    static const std::string inputs[] = {ascii_text(false), ascii_text(true), mixed_text()};
    return inputs[kind];
}

void label(benchmark::State &state)
{
    state.SetLabel(input_names[state.range(0)]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BUF_SIZE);
}

void BM_memcpy(benchmark::State &state)
{
    const std::string &in = input(static_cast<int>(state.range(0)));
    std::vector<char> out(BUF_SIZE);
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    label(state);
}

void BM_utf8_buf_is_valid(benchmark::State &state)
{
    const std::string &in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(in.data());
        bool valid = vesk_utf8_buf_is_valid(in.data(), in.size());
        benchmark::DoNotOptimize(valid);
    }
    label(state);
}

void BM_json_esc_buf(benchmark::State &state)
{
    const std::string &in = input(static_cast<int>(state.range(0)));
    std::vector<char> out(vesk_json_esc_buf(nullptr, 0, in.data(), in.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(in.data());
        size_t need = vesk_json_esc_buf(out.data(), out.size(), in.data(), in.size());
        benchmark::DoNotOptimize(need);
        benchmark::ClobberMemory();
    }
    label(state);
}

}  // namespace

BENCHMARK(BM_memcpy)->DenseRange(0, 2);
BENCHMARK(BM_utf8_buf_is_valid)->DenseRange(0, 2);
BENCHMARK(BM_json_esc_buf)->DenseRange(0, 2);

BENCHMARK_MAIN();
