// The lock-document decoder: a strict JSON reader and the member table of a lock.
#include "server/lock_document.h"

#include <cstdint>
#include <functional>

#include "lib/ascii.h"

namespace mossgate {

namespace {

// Turns the text of a lock into a LockInfo and refuses anything that is not strict JSON.
// decodeLockInfo drives a JsonReader, a recursive-descent parser whose methods share one position
// and the first error met. A parsing method starts on the first byte of its construct and either
// moves the position past it or records an error and returns false, which its callers pass
// straight up. The top-level object is read through a callback that stores the known members;
// other values are only validated and skipped. The limit below bounds the recursion, which takes
// stack for each level of nesting.
constexpr int maxDepth = 10000;

// Picks the shortest form for cp, so U+20AC becomes the three bytes E2 82 AC. It checks nothing:
// callers pass no surrogate and nothing above U+10FFFF.
void appendUtf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Stands in for bytes that are not UTF-8 and for surrogate escapes without a partner, so such text
// is altered, not refused.
constexpr uint32_t replacement = 0xFFFD;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        // Continuation bytes (80 to BF) cannot start a sequence, C0 and C1 could start only
        // overlong ones, and F5 to FF would pass U+10FFFF.
        return 0;
    }
    // Must come before the loop, which reads up to n bytes without a bounds check of its own.
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // A value must use its shortest form: E0 80 AF would decode to 0x2F, which belongs in one
    // byte, and is refused.
    bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// A strict JSON reader over one text, enough to validate any value and
// to decode strings.
class JsonReader {
public:
    // Keeps a view, not a copy, so the text must outlive the reader.
    explicit JsonReader(std::string_view text) : s_(text) {}

    const std::string &error() const { return error_; }
    bool atEnd() const { return i_ == s_.size(); }
    // Yields a zero byte at the end, so callers can compare without a bounds check. A real zero
    // byte in the text looks the same; atEnd() tells them apart.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

    void skipSpace()
    {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
            ++i_;
        }
    }

    bool fail(const std::string &message)
    {
        // Only the first failure is kept, because it names the real position; later calls while
        // the error travels up change nothing.
        if (error_.empty()) {
            error_ = message + " at offset " + std::to_string(i_);
        }
        return false;
    }

    bool unexpected(const char *context)
    {
        if (atEnd()) {
            return fail("unexpected end of JSON input");
        }
        return fail(std::string("invalid character looking for ") + context);
    }

    bool expect(char c, const char *context)
    {
        skipSpace();
        if (peek() != c) {
            return unexpected(context);
        }
        ++i_;
        return true;
    }

    bool literal(std::string_view word)
    {
        // substr shortens at the end of the text, so a cut-off word such as "tru" compares
        // unequal. What follows the word is left to the caller: "nullx" passes here and fails at
        // the x.
        if (s_.substr(i_, word.size()) != word) {
            return unexpected("beginning of value");
        }
        i_ += word.size();
        return true;
    }

    bool isNull() const { return s_.substr(i_, 4) == "null"; }

    // Reads the string at the current position (which is '"') into out, if given.
    bool string(std::string *out)
    {
        // Steps over the opening quote, which the caller has already seen.
        ++i_;
        while (true) {
            if (atEnd()) {
                return fail("unexpected end of JSON input");
            }
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            // Raw control characters, line ends included, are allowed in a JSON string only as
            // escapes.
            if (c < 0x20) {
                return fail("invalid control character in string literal");
            }
            if (c == '\\') {
                if (!escape(out)) {
                    return false;
                }
                continue;
            }
            size_t n = utf8Length(s_, i_);
            if (out != nullptr) {
                if (n == 0) {
                    appendUtf8(*out, replacement);
                } else {
                    out->append(s_.substr(i_, n));
                }
            }
            // A bad byte is skipped alone, so a broken sequence gives one replacement per byte: E2
            // 82 before the closing quote becomes two.
            i_ += n == 0 ? 1 : n;
        }
    }

    // Validates the value at the current position and skips it.
    bool value(int depth)
    {
        skipSpace();
        // depth counts the containers around this value, so a value inside 10000 of them is still
        // read and one inside 10001 is refused.
        if (depth > maxDepth) {
            return fail("exceeded max depth");
        }
        switch (peek()) {
        case '{': return object(depth + 1, nullptr);
        case '[': return array(depth + 1);
        case '"': return string(nullptr);
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        // Anything else must be a number; number() also reports stray characters and the end of
        // the text.
        default: return number();
        }
    }

    // Reads an object; member(name) is called at each member's value and
    // must consume it (nullptr: every value is skipped).
    bool object(int depth, const std::function<bool(const std::string &)> *member)
    {
        ++i_;
        skipSpace();
        if (peek() == '}') {
            ++i_;
            return true;
        }
        while (true) {
            skipSpace();
            if (peek() != '"') {
                return unexpected("beginning of object key string");
            }
            std::string name;
            // The name is decoded only when a callback wants it; otherwise the key is just
            // validated.
            if (!string(member != nullptr ? &name : nullptr) ||
                !expect(':', "':' after object key")) {
                return false;
            }
            skipSpace();
            if (!(member != nullptr ? (*member)(name) : value(depth))) {
                return false;
            }
            skipSpace();
            if (peek() == ',') {
                // The loop now demands another key, so a comma before the closing brace is an
                // error.
                ++i_;
                continue;
            }
            return expect('}', "',' or '}' after object key:value pair");
        }
    }

private:
    bool escape(std::string *out)
    {
        // A backslash as the last byte: the position moves to the end so that the error reports
        // the offset there.
        if (i_ + 1 >= s_.size()) {
            ++i_;
            return fail("unexpected end of JSON input");
        }
        char e = s_[i_ + 1];
        i_ += 2;
        char plain = 0;
        switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            int32_t cp = hex4();
            if (cp < 0) {
                return fail("invalid character in \\u hexadecimal character escape");
            }
            uint32_t code = static_cast<uint32_t>(cp);
            if (code >= 0xD800 && code < 0xDC00) {
                // A high surrogate pairs with a following \u low surrogate.
                if (s_.substr(i_, 2) == "\\u") {
                    size_t mark = i_;
                    i_ += 2;
                    int32_t low = hex4();
                    if (low < 0) {
                        return fail("invalid character in \\u hexadecimal character escape");
                    }
                    if (low >= 0xDC00 && low < 0xE000) {
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) +
                               (static_cast<uint32_t>(low) - 0xDC00);
                    } else {
                        code = replacement;
                        i_ = mark;  // the second escape stands on its own
                    }
                } else {
                    code = replacement;
                }
            } else if (code >= 0xDC00 && code < 0xE000) {
                // A low surrogate that no high one introduced.
                code = replacement;
            }
            if (out != nullptr) {
                appendUtf8(*out, code);
            }
            return true;
        }
        default: return fail("invalid character in string escape code");
        }
        if (out != nullptr) {
            *out += plain;
        }
        return true;
    }

    int32_t hex4()
    {
        // Fewer than four characters are left, so there is no digit group to read.
        if (i_ + 4 > s_.size()) {
            i_ = s_.size();
            return -1;
        }
        int32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int h = vesk_hex_digit(s_[i_ + static_cast<size_t>(k)]);
            if (h < 0) {
                return -1;
            }
            v = v * 16 + h;
        }
        // The position moves only after four good digits; a bad one leaves it at the start of the
        // group, which the error offset then shows.
        i_ += 4;
        return v;
    }

    bool array(int depth)
    {
        ++i_;
        skipSpace();
        if (peek() == ']') {
            ++i_;
            return true;
        }
        while (true) {
            if (!value(depth)) {
                return false;
            }
            skipSpace();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            return expect(']', "',' or ']' after array element");
        }
    }

    bool digitRun()
    {
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            ++i_;
        }
        return i_ > start;
    }

    bool number()
    {
        if (peek() == '-') {
            ++i_;
        }
        // A leading zero stands alone: for 01 this accepts the 0, and the caller then fails on the
        // 1.
        if (peek() == '0') {
            ++i_;
        } else if (peek() < '1' || peek() > '9' || !digitRun()) {
            return unexpected("beginning of value");
        }
        if (peek() == '.') {
            ++i_;
            if (!digitRun()) {
                return unexpected("digit after decimal point");
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') {
                ++i_;
            }
            if (!digitRun()) {
                return unexpected("digit in exponent");
            }
        }
        return true;
    }

    std::string_view s_;
    // Never passes s_.size(), which the substr calls rely on, since they throw beyond the end.
    size_t i_ = 0;
    std::string error_;
};

}  // namespace

Error decodeLockInfo(std::string_view body, LockInfo &out)
{
    // Clears what the caller had in out, so absent members end up empty, as they do for a null
    // document.
    out = LockInfo{};
    JsonReader reader(body);
    reader.skipSpace();
    bool ok;
    if (reader.peek() == '{') {
        // Runs parallel to names below, index by index; the null entry marks Created, which needs
        // parsing instead of a plain move.
        std::string *texts[] = {&out.ID,      &out.Operation, &out.Info, &out.Who,
                                &out.Version, nullptr,        &out.Path};
        static constexpr std::string_view names[] = {"ID",      "Operation", "Info", "Who",
                                                     "Version", "Created",   "Path"};
        std::function<bool(const std::string &)> member = [&](const std::string &name) {
            size_t field = std::size(names);
            for (size_t k = 0; k < std::size(names); ++k) {
                if (names[k] == name) {
                    field = k;  // an exact match wins
                    break;
                }
                // Remembers the first match that ignores case but keeps looking, so "id" finds ID
                // while an exact name later in the table could still replace it.
                if (field == std::size(names) && vesk_ascii_equal_fold(names[k], name)) {
                    field = k;
                }
            }
            if (field == std::size(names)) {
                // Unknown members must still be valid JSON; depth 1 accounts for the enclosing
                // object.
                return reader.value(1);
            }
            // After {"ID":"a","ID":null} the ID is still "a", while a second string would
            // overwrite the first.
            if (reader.isNull()) {
                return reader.literal("null");  // null leaves the field as it is
            }
            if (reader.peek() != '"') {
                // The value is validated first, so a syntax error inside it is reported in
                // preference to the wrong type.
                return reader.value(1) &&
                       reader.fail("cannot decode a non-string into the member " +
                                   std::string(names[field]));
            }
            std::string text;
            if (!reader.string(&text)) {
                return false;
            }
            if (texts[field] != nullptr) {
                *texts[field] = std::move(text);
                return true;
            }
            if (!parseRfc3339(text, out.Created)) {
                return reader.fail("member Created is not an RFC 3339 time");
            }
            return true;
        };
        ok = reader.object(1, &member);
    } else if (reader.isNull()) {
        ok = reader.literal("null");
    } else {
        ok = reader.value(0) && reader.fail("cannot decode a non-object into a lock document");
    }
    if (ok) {
        // Only white space may follow the value; a second value or stray text fails the whole
        // document.
        reader.skipSpace();
        ok = reader.atEnd() || reader.fail("invalid character after top-level value");
    }
    if (!ok) {
        return DecodeError{"json: " + reader.error()};
    }
    return {};
}

}  // namespace mossgate
