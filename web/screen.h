// A terminal screen kept by libvterm, and its contents written out as the bytes that draw it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct VTerm;
struct VTermScreen;

namespace vesk_web {

// An emulated terminal fed with a recording's output.
class Screen {
public:
    Screen(uint16_t cols, uint16_t rows);
    ~Screen();
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    void resize(uint16_t cols, uint16_t rows);
    void write(const uint8_t *data, size_t len);

    uint16_t cols() const { return cols_; }
    uint16_t rows() const { return rows_; }

    // Bytes that, written to a reset terminal of the same size, draw the
    // same screen: the alternate screen when it is in use, every cell's
    // characters, colours and attributes, then the cursor's place and
    // visibility and the current pen.  Not carried over: the scrolling region,
    // modes other than the cursor's visibility, character sets, tab stops and
    // the main screen's contents while the alternate one is shown.
    std::string snapshot() const;

    // The text of the screen, rows joined by line feeds, trailing blanks cut.
    std::string text() const;

    bool altScreen() const { return alt_; }
    bool cursorVisible() const { return cursorVisible_; }

private:
    static int setTermProp(int prop, void *val, void *user);

    VTerm *vt_;
    VTermScreen *screen_;
    uint16_t cols_, rows_;
    bool alt_ = false;
    bool cursorVisible_ = true;
};

}  // namespace vesk_web
