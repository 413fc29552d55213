// A terminal screen kept by libvterm, and its contents written out as the bytes that draw it again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <vterm.h>

namespace vesk_web {

// An emulated terminal fed with a recording's output.  libvterm keeps the
// cells, the cursor and the pen; the state that decides where and how later
// output lands but that libvterm does not report (the scrolling region, the
// origin, autowrap and insert modes, the character sets, tab stops, saved
// cursors, the main screen under the alternate one, a wrap pending at the
// right margin, a sequence cut off between two writes) is followed here
// from the same bytes, as an xterm-like terminal (the page's) keeps it.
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

    // Bytes that, written to a reset terminal of the same size, give it the
    // same state: the main screen and its saved cursor under the alternate
    // one when that is in use, every cell's characters, colours and
    // attributes, the saved cursor, tab stops, the scrolling region, the
    // origin, insert and autowrap modes, the cursor's place, visibility and
    // pending wrap, the pen, the character sets, and the start of a sequence
    // the output has not finished.  The cursor's place is lost only when
    // origin mode holds it outside the scrolling region (where a restored
    // cursor can leave it): no sequence puts it there, so it goes to the
    // region's nearest row; exact() says so.  Not carried over: lines that scrolled
    // off, which rows were wrapped (for reflow on a later resize), colours
    // set by OSC, the cursor's shape, titles and input modes.
    std::string snapshot() const;

    // Whether snapshot() gives the whole state back (see above).
    bool exact() const;

    // The text of the screen, rows joined by line feeds, trailing blanks cut.
    std::string text() const;

    bool altScreen() const { return alt_; }
    bool cursorVisible() const { return cursorVisible_; }

private:
    // The designations of G0 to G3 (the bytes after ESC: "(B" US ASCII in
    // G0, ")0" DEC line drawing in G1, ...) and which one is shifted in.
    struct Charsets {
        std::array<std::array<char, 4>, 4> g = {{{'(', 'B'}, {')', 'B'}, {'*', 'B'}, {'+', 'B'}}};
        uint8_t gl = 0;
        bool operator==(const Charsets &) const = default;
    };
    // What DECSC saved in one screen buffer.
    struct Saved {
        bool set = false;
        VTermPos pos = {0, 0};
        VTermScreenCell pen = {};
        Charsets charsets;
    };
    enum class Lex : uint8_t { ground, esc, csi, str };

    static int setTermProp(int prop, void *val, void *user);
    static int damage(VTermRect rect, void *user);

    void feed(const uint8_t *data, size_t len);  // to libvterm
    void control(uint8_t c);
    void escape(uint8_t final);
    bool csi(uint8_t final);               // false: libvterm is not to see it
    bool needsState(uint8_t final) const;  // the sequence ending here reads libvterm's state
    void resetModes(bool hard);
    void defaultTabs(size_t from);
    void saveCursor(Saved &slot) const;
    void copyMain();
    static VTermScreenCell blankCell();
    static void appendCharsets(std::string &out, const Charsets &want, const Charsets &from);
    VTermScreenCell cellAt(int row, int col) const;
    VTermScreenCell pen() const;
    void drawCells(std::string &out, const std::vector<VTermScreenCell> *cells) const;
    bool wrapPending() const;

    VTerm *vt_;
    VTermScreen *screen_;
    uint16_t cols_, rows_;
    bool alt_ = false;
    bool cursorVisible_ = true;

    // Followed from the output.
    int top_ = 0, bottom_ = 0;  // scrolling region, rows counted from 0, bottom inclusive
    bool origin_ = false;       // DECOM
    bool autowrap_ = true;      // DECAWM
    bool insert_ = false;       // IRM
    bool newline_ = false;      // LNM: a line feed also returns the carriage
    bool reverse_ = false;      // DECSCNM
    Charsets charsets_;
    std::array<Saved, 2> saved_;         // the main and the alternate screen's
    std::vector<bool> tabs_;             // a stop at each column
    std::vector<VTermScreenCell> main_;  // the main screen while the alternate one is shown
    bool mainKept_ = false;
    bool textLast_ = false;                // printable output came last: a wrap may be pending
    bool printed_ = false;                 // a character has been drawn (REP has one to repeat)
    VTermRect lastDamage_ = {0, 0, 0, 0};  // cells libvterm changed last

    // The lexer, across writes.
    Lex lex_ = Lex::ground;
    std::array<uint8_t, 128> seq_;  // the unfinished sequence from its ESC (cut at its size)
    size_t seqLen_ = 0;
    size_t seqSeen_ = 0;           // its length uncut
    std::array<uint8_t, 4> utf8_;  // an unfinished UTF-8 character
    size_t utf8Len_ = 0, utf8Need_ = 0;
    size_t held_ = 0;  // of those, bytes not yet given to libvterm
};

}  // namespace vesk_web
