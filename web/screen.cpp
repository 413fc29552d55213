// A terminal screen kept by libvterm, written out as the bytes that draw it again.
#include "web/screen.h"

#include <algorithm>
#include <cstring>

namespace vesk_web {

namespace {

void discardOutput(const char *, size_t, void *) {}

void appendUtf8(std::string &out, uint32_t c)
{
    // libvterm takes the five- and six-byte forms of old UTF-8 too; what is no
    // character is drawn as the replacement character.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = 0xFFFD;
    }
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendColour(std::string &out, const VTermColor &c, bool fg)
{
    if ((fg && VTERM_COLOR_IS_DEFAULT_FG(&c)) || (!fg && VTERM_COLOR_IS_DEFAULT_BG(&c))) {
        return;
    }
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        unsigned idx = c.indexed.idx;
        if (idx < 8) {
            out += ";" + std::to_string((fg ? 30 : 40) + idx);
        } else if (idx < 16) {
            out += ";" + std::to_string((fg ? 90 : 100) + idx - 8);
        } else {
            out += (fg ? ";38;5;" : ";48;5;") + std::to_string(idx);
        }
    } else {
        out += (fg ? ";38;2;" : ";48;2;") + std::to_string(c.rgb.red) + ";" +
               std::to_string(c.rgb.green) + ";" + std::to_string(c.rgb.blue);
    }
}

bool sameColour(const VTermColor &a, const VTermColor &b)
{
    return vterm_color_is_equal(&a, &b);
}

bool sameLook(const VTermScreenCell &a, const VTermScreenCell &b)
{
    return a.attrs.bold == b.attrs.bold && a.attrs.underline == b.attrs.underline &&
           a.attrs.italic == b.attrs.italic && a.attrs.blink == b.attrs.blink &&
           a.attrs.reverse == b.attrs.reverse && a.attrs.strike == b.attrs.strike &&
           sameColour(a.fg, b.fg) && sameColour(a.bg, b.bg);
}

// The SGR sequence that sets exactly this look from any other.
std::string sgr(const VTermScreenCell &c)
{
    std::string out = "\x1b[0";
    if (c.attrs.bold)
        out += ";1";
    if (c.attrs.italic)
        out += ";3";
    if (c.attrs.underline)
        out += ";4";
    if (c.attrs.blink)
        out += ";5";
    if (c.attrs.reverse)
        out += ";7";
    if (c.attrs.strike)
        out += ";9";
    appendColour(out, c.fg, true);
    appendColour(out, c.bg, false);
    return out + "m";
}

bool blank(const VTermScreenCell &c)
{
    return (c.chars[0] == 0 || c.chars[0] == ' ') && !c.attrs.reverse && !c.attrs.underline &&
           !c.attrs.strike && VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
}

// libvterm keeps some cells of the alternate screen with the default
// colours as plain RGB values; those are drawn as the defaults, which is
// how they look.
void normalise(VTermScreenCell &c, const VTermColor &fg, const VTermColor &bg)
{
    if (VTERM_COLOR_IS_RGB(&c.fg) && !VTERM_COLOR_IS_DEFAULT_FG(&c.fg) &&
        c.fg.rgb.red == fg.rgb.red && c.fg.rgb.green == fg.rgb.green &&
        c.fg.rgb.blue == fg.rgb.blue) {
        c.fg.type = static_cast<VTermColorType>(c.fg.type | VTERM_COLOR_DEFAULT_FG);
    }
    if (VTERM_COLOR_IS_RGB(&c.bg) && !VTERM_COLOR_IS_DEFAULT_BG(&c.bg) &&
        c.bg.rgb.red == bg.rgb.red && c.bg.rgb.green == bg.rgb.green &&
        c.bg.rgb.blue == bg.rgb.blue) {
        c.bg.type = static_cast<VTermColorType>(c.bg.type | VTERM_COLOR_DEFAULT_BG);
    }
}

void appendCell(std::string &out, const VTermScreenCell &cell)
{
    if (cell.chars[0] == 0) {
        out += ' ';
        return;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        appendUtf8(out, cell.chars[i]);
    }
}

std::string cup(int row, int col)
{
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

const char *const shifts[] = {"\x0f", "\x0e", "\x1bn", "\x1bo"};  // SI, SO, LS2, LS3

bool isDefaultTab(size_t col)
{
    return col % 8 == 0;
}

}  // namespace

int Screen::setTermProp(int prop, void *val, void *user)
{
    Screen *self = static_cast<Screen *>(user);
    VTermValue *v = static_cast<VTermValue *>(val);
    if (prop == VTERM_PROP_ALTSCREEN) {
        self->alt_ = v->boolean;
    } else if (prop == VTERM_PROP_CURSORVISIBLE) {
        self->cursorVisible_ = v->boolean;
    }
    return 1;
}

int Screen::damage(VTermRect rect, void *user)
{
    static_cast<Screen *>(user)->lastDamage_ = rect;
    return 1;
}

Screen::Screen(uint16_t cols, uint16_t rows) : cols_(cols ? cols : 80), rows_(rows ? rows : 24)
{
    vt_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, discardOutput, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    static const VTermScreenCallbacks callbacks = {
        .damage = [](VTermRect rect, void *user) { return damage(rect, user); },
        .moverect = nullptr,
        .movecursor = nullptr,
        .settermprop = [](VTermProp prop, VTermValue *val,
                          void *user) { return setTermProp(prop, val, user); },
        .bell = nullptr,
        .resize = nullptr,
        .sb_pushline = nullptr,
        .sb_popline = nullptr,
    };
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    resetModes(true);
}

Screen::~Screen()
{
    vterm_free(vt_);
}

void Screen::defaultTabs(size_t from)
{
    tabs_.resize(cols_);
    for (size_t col = from; col < cols_; ++col) {
        tabs_[col] = isDefaultTab(col);
    }
}

void Screen::resetModes(bool hard)
{
    top_ = 0;
    bottom_ = rows_ - 1;
    origin_ = false;
    autowrap_ = true;
    insert_ = false;
    charsets_ = Charsets{};
    saved_ = {};
    if (hard) {
        newline_ = false;
        reverse_ = false;
        mainKept_ = false;
        textLast_ = false;
        defaultTabs(0);
    }
}

void Screen::resize(uint16_t cols, uint16_t rows)
{
    if (cols == 0 || rows == 0 || (cols == cols_ && rows == rows_)) {
        return;
    }
    uint16_t oldCols = cols_, oldRows = rows_;
    cols_ = cols;
    rows_ = rows;
    vterm_set_size(vt_, rows_, cols_);
    // The page's terminal gives the whole screen back to scrolling on a
    // resize; new columns get the default stops.
    top_ = 0;
    bottom_ = rows_ - 1;
    defaultTabs(std::min(oldCols, cols_));
    for (Saved &s : saved_) {
        s.pos.row = std::min(s.pos.row, rows_ - 1);
        s.pos.col = std::min(s.pos.col, cols_ - 1);
    }
    textLast_ = false;
    if (mainKept_) {
        // The main screen under the alternate one keeps what still fits.
        std::vector<VTermScreenCell> kept(static_cast<size_t>(cols_) * rows_, blankCell());
        for (int row = 0; row < std::min(oldRows, rows_); ++row) {
            for (int col = 0; col < std::min(oldCols, cols_); ++col) {
                kept[static_cast<size_t>(row) * cols_ + col] =
                    main_[static_cast<size_t>(row) * oldCols + col];
            }
        }
        main_ = std::move(kept);
    }
}

VTermScreenCell Screen::blankCell()
{
    VTermScreenCell c = {};
    c.width = 1;
    vterm_color_indexed(&c.fg, 7);
    c.fg.type = VTERM_COLOR_DEFAULT_FG;
    vterm_color_indexed(&c.bg, 0);
    c.bg.type = VTERM_COLOR_DEFAULT_BG;
    return c;
}

VTermScreenCell Screen::cellAt(int row, int col) const
{
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
    VTermColor defaultFg, defaultBg;
    vterm_state_get_default_colors(vterm_obtain_state(vt_), &defaultFg, &defaultBg);
    normalise(cell, defaultFg, defaultBg);
    return cell;
}

VTermScreenCell Screen::pen() const
{
    VTermState *state = vterm_obtain_state(vt_);
    VTermScreenCell cur = {};
    VTermValue v;
    vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &v);
    cur.attrs.bold = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_UNDERLINE, &v);
    cur.attrs.underline = v.number;
    vterm_state_get_penattr(state, VTERM_ATTR_ITALIC, &v);
    cur.attrs.italic = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &v);
    cur.attrs.blink = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_REVERSE, &v);
    cur.attrs.reverse = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_STRIKE, &v);
    cur.attrs.strike = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v);
    cur.fg = v.color;
    vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v);
    cur.bg = v.color;
    VTermColor defaultFg, defaultBg;
    vterm_state_get_default_colors(state, &defaultFg, &defaultBg);
    normalise(cur, defaultFg, defaultBg);
    return cur;
}

void Screen::saveCursor(Saved &slot) const
{
    slot.set = true;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &slot.pos);
    slot.pen = pen();
    slot.charsets = charsets_;
}

void Screen::copyMain()
{
    main_.resize(static_cast<size_t>(cols_) * rows_);
    for (int row = 0; row < rows_; ++row) {
        for (int col = 0; col < cols_; ++col) {
            main_[static_cast<size_t>(row) * cols_ + col] = cellAt(row, col);
        }
    }
    mainKept_ = true;
}

void Screen::feed(const uint8_t *data, size_t len)
{
    if (len > 0) {
        vterm_input_write(vt_, reinterpret_cast<const char *>(data), len);
    }
}

// The sequences whose meaning takes the cursor, the pen or the screen as
// they are just before them.
bool Screen::needsState(uint8_t final) const
{
    if (lex_ == Lex::esc) {
        return seqLen_ == 1 && (final == '7' || final == 'H');
    }
    bool priv = seqLen_ > 2 && seq_[2] == '?';
    return final == 'g' || (final == 's' && !priv) || (priv && (final == 'h' || final == 'l')) ||
           (final == 'b' && !printed_);
}

void Screen::write(const uint8_t *data, size_t len)
{
    size_t fed = 0;  // bytes given to libvterm
    if (held_ > 0) {
        // libvterm takes a character only whole, in one write: the start
        // held back from the last write goes with its end.
        size_t end = 0;
        while (end < len && end < utf8Need_ && data[end] >= 0x80 && data[end] < 0xc0) {
            ++end;
        }
        if (end == len && end < utf8Need_) {
            std::copy(data, data + len, utf8_.begin() + utf8Len_);
            utf8Len_ += len;
            utf8Need_ -= len;
            held_ = utf8Len_;
            return;
        }
        std::array<uint8_t, 8> whole;
        std::copy(utf8_.begin(), utf8_.begin() + held_, whole.begin());
        std::copy(data, data + end, whole.begin() + held_);
        feed(whole.data(), held_ + end);
        held_ = 0;
        fed = end;
    }
    auto begin = [&]() {
        seq_[0] = 0x1b;
        seqLen_ = seqSeen_ = 1;
        lex_ = Lex::esc;
        utf8Len_ = utf8Need_ = 0;
    };
    auto add = [&](uint8_t c) {
        if (seqLen_ < seq_.size()) {
            seq_[seqLen_++] = c;
        }
        ++seqSeen_;
    };
    auto dispatch = [&](size_t at, uint8_t final, bool isCsi) {
        if (needsState(final)) {
            feed(data + fed, at - fed);
            fed = at;
        }
        bool pass = true;
        if (isCsi) {
            pass = csi(final);
        } else {
            escape(final);
        }
        if (!pass) {
            // Cancelled instead: libvterm does not finish it.
            static const uint8_t cancel = 0x18;
            feed(&cancel, 1);
            fed = at + 1;
        }
        lex_ = Lex::ground;
    };
    for (size_t i = 0; i < len; ++i) {
        uint8_t c = data[i];
        switch (lex_) {
        case Lex::ground:
            if (c == 0x1b) {
                begin();
            } else if (c < 0x20 || c == 0x7f) {
                control(c);
                utf8Len_ = utf8Need_ = 0;
            } else {
                printed_ = printed_ || c < 0x7f;
                // A character is drawn with its last byte (or a bad byte
                // as the replacement character).
                if (c >= 0xc2 && c <= 0xf4) {
                    utf8_[0] = c;
                    utf8Len_ = 1;
                    utf8Need_ = c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
                } else if (c >= 0x80 && c < 0xc0 && utf8Need_ > 0) {
                    utf8_[utf8Len_++] = c;
                    if (--utf8Need_ == 0) {
                        utf8Len_ = 0;
                        textLast_ = true;
                    }
                } else {
                    utf8Len_ = utf8Need_ = 0;
                    textLast_ = true;
                }
            }
            break;
        case Lex::esc:
        case Lex::csi:
            if (c == 0x1b) {
                begin();
            } else if (c == 0x18 || c == 0x1a || c >= 0x7f) {
                lex_ = Lex::ground;
            } else if (c < 0x20) {
                control(c);  // acted on within a sequence too
            } else if (lex_ == Lex::csi) {
                if (c < 0x40) {
                    add(c);
                } else {
                    dispatch(i, c, true);
                }
            } else if (c < 0x30) {
                add(c);
            } else if (seqLen_ == 1 && c == '[') {
                add(c);
                lex_ = Lex::csi;
            } else if (seqLen_ == 1 && std::strchr("]PX^_", c) != nullptr) {
                add(c);
                lex_ = Lex::str;
            } else {
                dispatch(i, c, false);
            }
            break;
        case Lex::str:
            if (c == 0x1b) {
                begin();
            } else if (c == 0x07 || c == 0x18 || c == 0x1a) {
                lex_ = Lex::ground;
            } else if (c >= 0x20) {
                add(c);
            } else {
                control(c);  // libvterm acts on controls within a string
            }
            break;
        }
    }
    held_ = lex_ == Lex::ground && utf8Need_ > 0 ? utf8Len_ : 0;
    feed(data + fed, len - fed - held_);
}

void Screen::control(uint8_t c)
{
    if (c == 0x0e) {
        charsets_.gl = 1;
    } else if (c == 0x0f) {
        charsets_.gl = 0;
    } else if (c != 0x00 && c != 0x07) {
        textLast_ = false;
    }
}

void Screen::escape(uint8_t final)
{
    if (seqLen_ == 1) {
        switch (final) {
        case '7': saveCursor(saved_[alt_]); break;
        case '8': charsets_ = saved_[alt_].charsets; break;
        case 'c': resetModes(true); break;
        case 'H': {
            VTermPos pos;
            vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
            tabs_[pos.col] = true;
            break;
        }
        case 'n': charsets_.gl = 2; return;
        case 'o': charsets_.gl = 3; return;
        }
        textLast_ = false;
        return;
    }
    // A designation: ESC, the set's intermediate ("(" to "+" for G0 to G3 of
    // 94 characters, "-" to "/" for G1 to G3 of 96), the set's name.
    const char *const slots = "()*+-./";
    const char *slot = seqLen_ <= 3 && seqSeen_ == seqLen_
                           ? std::strchr(slots, static_cast<char>(seq_[1]))
                           : nullptr;
    if (slot == nullptr || *slot == 0) {
        textLast_ = false;
        return;
    }
    size_t g = static_cast<size_t>(slot - slots);
    g = g < 4 ? g : g - 3;
    std::array<char, 4> name = {};
    size_t n = 0;
    for (size_t i = 1; i < seqLen_; ++i) {
        name[n++] = static_cast<char>(seq_[i]);
    }
    name[n] = static_cast<char>(final);
    charsets_.g[g] = name;
}

bool Screen::csi(uint8_t final)
{
    // ESC [, a private marker, parameters, intermediates.
    size_t at = 2;
    char marker = 0;
    if (at < seqLen_ && seq_[at] >= 0x3c && seq_[at] <= 0x3f) {
        marker = static_cast<char>(seq_[at++]);
    }
    std::array<int, 16> params;
    size_t count = 0;
    int value = -1;
    bool sub = false;
    for (; at < seqLen_ && seq_[at] >= 0x30 && seq_[at] < 0x3c; ++at) {
        uint8_t c = seq_[at];
        if (c >= '0' && c <= '9') {
            value = std::min((value < 0 ? 0 : value) * 10 + (c - '0'), 99999);
        } else if (c == ';') {
            if (count < params.size()) {
                params[count++] = value;
            }
            value = -1;
        } else {
            sub = true;
        }
    }
    if (count < params.size()) {
        params[count++] = value;
    }
    char inter = at < seqLen_ ? static_cast<char>(seq_[at]) : 0;
    if (seqSeen_ != seqLen_ || (inter == 0 && at != seqLen_)) {
        textLast_ = false;
        return true;
    }
    if (final == 'm' && marker == 0 && inter == 0) {
        return true;  // the pen: libvterm keeps it, and a pending wrap stays
    }
    if (final == 'b' && marker == 0 && inter == 0) {
        // REP repeats the last character drawn; before the first one
        // libvterm would loop for ever.
        textLast_ = printed_;
        return printed_;
    }
    if (sub) {
        textLast_ = false;
        return true;
    }
    bool keepsWrap = false;
    if ((final == 'h' || final == 'l') && inter == 0) {
        bool set = final == 'h';
        keepsWrap = true;
        for (size_t i = 0; i < count; ++i) {
            int p = params[i];
            if (marker == 0) {
                if (p == 4) {
                    insert_ = set;
                } else if (p == 20) {
                    newline_ = set;
                    keepsWrap = false;
                }
                continue;
            }
            if (marker != '?') {
                continue;
            }
            if (p != 25) {
                keepsWrap = false;
            }
            switch (p) {
            case 5: reverse_ = set; break;
            case 6: origin_ = set; break;
            case 7: autowrap_ = set; break;
            case 1047:
            case 1049:
                if (set && !alt_) {
                    if (p == 1049) {
                        saveCursor(saved_[0]);
                    }
                    copyMain();
                } else if (!set && alt_) {
                    if (p == 1049) {
                        charsets_ = saved_[0].charsets;
                    }
                    mainKept_ = false;
                }
                break;
            case 1048:
                if (set) {
                    saveCursor(saved_[alt_]);
                } else {
                    charsets_ = saved_[alt_].charsets;
                }
                break;
            }
        }
    } else if (marker == 0 && inter == 0) {
        int p0 = params[0];
        switch (final) {
        case 'r': {
            int top = p0 <= 0 ? 1 : p0;
            int bottom = count < 2 || params[1] <= 0 || params[1] > rows_ ? rows_ : params[1];
            if (top < bottom) {
                top_ = top - 1;
                bottom_ = bottom - 1;
            }
            break;
        }
        case 's': saveCursor(saved_[alt_]); break;
        case 'u': charsets_ = saved_[alt_].charsets; break;
        case 'g':
            if (p0 <= 0) {
                VTermPos pos;
                vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
                tabs_[pos.col] = false;
            } else if (p0 == 3) {
                std::fill(tabs_.begin(), tabs_.end(), false);
            }
            break;
        }
    } else if (final == 'p' && marker == 0 && inter == '!') {
        resetModes(false);  // DECSTR
    }
    if (!keepsWrap) {
        textLast_ = false;
    }
    return true;
}

// A wrap is pending when the last output was a character drawn in the
// last column with autowrap on: libvterm then leaves the cursor on it.
bool Screen::wrapPending() const
{
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return textLast_ && autowrap_ && lastDamage_.end_col == cols_ &&
           lastDamage_.end_col - lastDamage_.start_col <= 2 &&
           lastDamage_.end_row == lastDamage_.start_row + 1 && pos.row == lastDamage_.start_row &&
           pos.col == lastDamage_.start_col && cols_ - pos.col <= 2;
}

bool Screen::exact() const
{
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return !origin_ || (pos.row >= top_ && pos.row <= bottom_);
}

void Screen::drawCells(std::string &out, const std::vector<VTermScreenCell> *cells) const
{
    auto at = [&](int row, int col) {
        return cells ? (*cells)[static_cast<size_t>(row) * cols_ + col] : cellAt(row, col);
    };
    const VTermScreenCell plain = blankCell();
    for (int row = 0; row < rows_; ++row) {
        // The row's last cell that needs drawing.
        int last = -1;
        for (int col = cols_ - 1; col >= 0; --col) {
            if (!blank(at(row, col))) {
                last = col;
                break;
            }
        }
        if (last < 0) {
            continue;
        }
        out += "\x1b[" + std::to_string(row + 1) + "H";
        VTermScreenCell pen = plain;
        for (int col = 0; col <= last; ++col) {
            VTermScreenCell cell = at(row, col);
            if (!sameLook(cell, pen)) {
                out += sgr(cell);
                pen = cell;
            }
            appendCell(out, cell);
            if (cell.width > 1) {
                col += cell.width - 1;
            }
        }
        out += "\x1b[0m";
    }
}

void Screen::appendCharsets(std::string &out, const Charsets &want, const Charsets &from)
{
    for (size_t g = 0; g < want.g.size(); ++g) {
        if (want.g[g] != from.g[g]) {
            out += '\x1b';
            out += want.g[g].data();
        }
    }
    if (want.gl != from.gl) {
        out += shifts[want.gl];
    }
}

std::string Screen::snapshot() const
{
    std::string out;
    out.reserve(static_cast<size_t>(cols_) * rows_ * (mainKept_ ? 4 : 2) + 256);
    out += "\x1b[0m\x1b[H\x1b[2J";
    const Charsets standard;
    auto savedCursor = [&](const Saved &s) {
        if (!s.set) {
            return;
        }
        out += cup(s.pos.row, s.pos.col) + sgr(s.pen);
        appendCharsets(out, s.charsets, standard);
        out += "\x1b"
               "7";
        appendCharsets(out, standard, s.charsets);
        out += "\x1b[0m";
    };
    if (alt_) {
        // The main screen and the cursor it saved, then the alternate one.
        if (mainKept_) {
            drawCells(out, &main_);
        }
        savedCursor(saved_[0]);
        out += "\x1b[?1047h";
    }
    drawCells(out, nullptr);
    savedCursor(saved_[alt_]);
    bool tabsMoved = false;
    for (size_t col = 0; col < tabs_.size(); ++col) {
        tabsMoved = tabsMoved || tabs_[col] != isDefaultTab(col);
    }
    if (tabsMoved) {
        out += "\x1b[3g";
        for (size_t col = 0; col < tabs_.size(); ++col) {
            if (tabs_[col]) {
                out += cup(0, static_cast<int>(col)) + "\x1bH";
            }
        }
    }
    if (top_ != 0 || bottom_ != rows_ - 1) {
        out += "\x1b[" + std::to_string(top_ + 1) + ";" + std::to_string(bottom_ + 1) + "r";
    }
    if (origin_) {
        out += "\x1b[?6h";
    }
    if (!autowrap_) {
        out += "\x1b[?7l";
    }
    if (insert_) {
        out += "\x1b[4h";
    }
    if (newline_) {
        out += "\x1b[20h";
    }
    if (reverse_) {
        out += "\x1b[?5h";
    }
    if (!cursorVisible_) {
        out += "\x1b[?25l";
    }
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    out += cup(origin_ ? std::clamp(pos.row, top_, bottom_) - top_ : pos.row, pos.col);
    if (wrapPending()) {
        // Drawing the last column's character again leaves the wrap pending.
        VTermScreenCell cell = cellAt(pos.row, pos.col);
        out += sgr(cell);
        appendCell(out, cell);
    }
    out += sgr(pen());
    appendCharsets(out, charsets_, standard);
    // A sequence or character the output has begun and not finished.
    if (lex_ != Lex::ground) {
        out.append(reinterpret_cast<const char *>(seq_.data()), seqLen_);
    } else if (utf8Need_ > 0) {
        out.append(reinterpret_cast<const char *>(utf8_.data()), utf8Len_);
    }
    return out;
}

std::string Screen::text() const
{
    std::string out;
    VTermScreenCell cell;
    for (int row = 0; row < rows_; ++row) {
        std::string line;
        for (int col = 0; col < cols_; ++col) {
            vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
            if (cell.chars[0] == 0) {
                line += ' ';
                continue;
            }
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
                appendUtf8(line, cell.chars[i]);
            }
            if (cell.width > 1) {
                col += cell.width - 1;
            }
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out += line;
        if (row + 1 < rows_)
            out += '\n';
    }
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
}

}  // namespace vesk_web
