// A terminal screen kept by libvterm, written out as the bytes that draw it again.
#include "web/screen.h"

#include <cstring>
#include <vterm.h>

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

Screen::Screen(uint16_t cols, uint16_t rows) : cols_(cols ? cols : 80), rows_(rows ? rows : 24)
{
    vt_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, discardOutput, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    static const VTermScreenCallbacks callbacks = {
        .damage = nullptr,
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
}

Screen::~Screen()
{
    vterm_free(vt_);
}

void Screen::resize(uint16_t cols, uint16_t rows)
{
    if (cols == 0 || rows == 0 || (cols == cols_ && rows == rows_)) {
        return;
    }
    cols_ = cols;
    rows_ = rows;
    vterm_set_size(vt_, rows_, cols_);
}

void Screen::write(const uint8_t *data, size_t len)
{
    vterm_input_write(vt_, reinterpret_cast<const char *>(data), len);
}

std::string Screen::snapshot() const
{
    std::string out;
    out.reserve(static_cast<size_t>(cols_) * rows_ * 2 + 64);
    if (alt_) {
        out += "\x1b[?1049h";
    }
    out += "\x1b[0m\x1b[H\x1b[2J";
    VTermColor defaultFg, defaultBg;
    vterm_state_get_default_colors(vterm_obtain_state(vt_), &defaultFg, &defaultBg);
    auto cellAt = [&](int row, int col, VTermScreenCell *cell) {
        vterm_screen_get_cell(screen_, VTermPos{row, col}, cell);
        normalise(*cell, defaultFg, defaultBg);
    };
    VTermScreenCell plain = {};
    vterm_color_indexed(&plain.fg, 7);
    plain.fg.type = VTERM_COLOR_DEFAULT_FG;
    plain.bg.type = VTERM_COLOR_DEFAULT_BG;
    for (int row = 0; row < rows_; ++row) {
        // The row's last cell that needs drawing.
        int last = -1;
        VTermScreenCell cell;
        for (int col = cols_ - 1; col >= 0; --col) {
            cellAt(row, col, &cell);
            if (!blank(cell)) {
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
            cellAt(row, col, &cell);
            if (!sameLook(cell, pen)) {
                out += sgr(cell);
                pen = cell;
            }
            if (cell.chars[0] == 0) {
                out += ' ';
                continue;
            }
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
                appendUtf8(out, cell.chars[i]);
            }
            if (cell.width > 1) {
                col += cell.width - 1;
            }
        }
        out += "\x1b[0m";
    }
    // The pen as the program left it.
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
    normalise(cur, defaultFg, defaultBg);
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    out += "\x1b[" + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "H";
    out += sgr(cur);
    if (!cursorVisible_) {
        out += "\x1b[?25l";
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
