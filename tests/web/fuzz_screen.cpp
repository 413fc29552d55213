// Fuzz target of the keyframe screen: whatever a program drew with text,
// colours, cursor moves, erasing, scrolling and the alternate screen, the
// snapshot drawn on a fresh terminal of the same size gives the same text,
// alternate-screen state and cursor visibility, and its own snapshot again
// (so the modes, character sets, saved cursors and a cut-off sequence it
// carries come back as they were).
// Each input byte picks one token, so that the fuzzer spends its time on
// screens, not on finding escape sequences; characters of two columns are
// left out (a terminal narrower than them keeps them in one cell, which no
// redraw can give back).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/screen.h"

namespace {

const char *const tokens[] = {
    "a",
    "b",
    "Z",
    " ",
    "0",
    "\xc3\xa9",
    "\xe2\x94\x80",
    "\xe2\x94\x82",
    "\r",
    "\n",
    "\b",
    "\t",
    "\x1b[0m",
    "\x1b[1m",
    "\x1b[3m",
    "\x1b[4m",
    "\x1b[5m",
    "\x1b[7m",
    "\x1b[9m",
    "\x1b[31m",
    "\x1b[42m",
    "\x1b[95m",
    "\x1b[38;5;123m",
    "\x1b[48;5;200m",
    "\x1b[38;2;10;20;30m",
    "\x1b[39m",
    "\x1b[49m",
    "\x1b[22m",
    "\x1b[27m",
    "\x1b[H",
    "\x1b[3;4H",
    "\x1b[10;70H",
    "\x1b[A",
    "\x1b[B",
    "\x1b[C",
    "\x1b[D",
    "\x1b[2J",
    "\x1b[J",
    "\x1b[K",
    "\x1b[1K",
    "\x1b[2K",
    "\x1b[L",
    "\x1b[M",
    "\x1b[P",
    "\x1b[@",
    "\x1b[S",
    "\x1b[T",
    "\x1b[2;5r",
    "\x1b[r",
    "\x1bM",
    "\x1b"
    "D",
    "\x1b[?1049h",
    "\x1b[?1049l",
    "\x1b[?47h",
    "\x1b[?47l",
    "\x1b[?25l",
    "\x1b[?25h",
    "\x1b"
    "7",
    "\x1b"
    "8",
    "\x1b[4h",
    "\x1b[4l",
    "\x1b[X",
    "\x1b[5X",
    "\x1b[2G",
    "\x1b[3d",
    "\x1b[?6h",
    "\x1b[?6l",
    "\x1b[?7l",
    "\x1b[?7h",
    "\x1b[20h",
    "\x1b[20l",
    "\x1b(0",
    "\x1b(B",
    "\x1b)0",
    "\x0e",
    "\x0f",
    "q",
    "\x1bH",
    "\x1b[g",
    "\x1b[3g",
    "\x1b[s",
    "\x1b[u",
    "\x1b[?1047h",
    "\x1b[?1047l",
    "\x1b[?1048h",
    "\x1b[?1048l",
    "\x1b[",
    "\x1b]0;title",
    "\x07",
    "\xe2\x94",
    "\x82",
    "\x1b[3b",
};
constexpr size_t tokenCount = sizeof tokens / sizeof tokens[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // The first two bytes choose the size: small terminals wrap and scroll most.
    uint16_t cols = static_cast<uint16_t>(2 + data[0] % 100);
    uint16_t rows = static_cast<uint16_t>(1 + data[1] % 40);
    std::string drawn;
    for (size_t i = 2; i < size; ++i) {
        drawn += tokens[data[i] % tokenCount];
    }
    vesk_web::Screen a(cols, rows);
    a.write(reinterpret_cast<const uint8_t *>(drawn.data()), drawn.size());
    std::string snap = a.snapshot();
    vesk_web::Screen b(cols, rows);
    b.write(reinterpret_cast<const uint8_t *>(snap.data()), snap.size());
    if (b.text() != a.text() || b.altScreen() != a.altScreen() ||
        b.cursorVisible() != a.cursorVisible() || (a.exact() && b.snapshot() != snap)) {
        std::fprintf(stderr,
                     "text:\n%s\n--- redrawn:\n%s\n--- alt %d/%d cursor %d/%d\n"
                     "--- snapshot:\n%s\n--- its snapshot:\n%s\n",
                     a.text().c_str(), b.text().c_str(), a.altScreen(), b.altScreen(),
                     a.cursorVisible(), b.cursorVisible(), snap.c_str(), b.snapshot().c_str());
        std::abort();
    }
    return 0;
}
