// A strict reader of recorded log messages for the tests.
#include "tests/rec/log/log_check.h"

#include <algorithm>
#include <cstring>

namespace {

// A cursor over one line; every reader stores its failure in why.
struct cursor {
    // Only a reference, so the string walked must outlive the cursor.
    const std::string &s;
    size_t i = 0;
    std::string *why;

    bool fail(const std::string &what)
    {
        // The first failure wins, so a caller that adds its own message while unwinding cannot
        // hide the cause. This needs why to be empty when reading starts.
        if (why->empty())
            *why = what + " at offset " + std::to_string(i);
        return false;
    }
    bool lit(const char *text)
    {
        // A mismatch leaves i where it was, so the offset in the message points at the start of
        // the expected text.
        size_t n = strlen(text);
        if (s.compare(i, n, text) != 0)
            return fail(std::string("expected ") + text);
        i += n;
        return true;
    }
    bool at_end() const { return i >= s.size(); }
    // The end reads as NUL, which is no digit, comma or bracket, so callers can test the next
    // character without a bounds check of their own.
    char peek() const { return at_end() ? '\0' : s[i]; }
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal without leading zeros.
bool read_uint(cursor &c, uint64_t *out)
{
    size_t start = c.i;
    while (is_digit(c.peek()))
        c.i++;
    size_t n = c.i - start;
    if (n == 0)
        return c.fail("expected a number");
    // A lone "0" passes, "07" does not: each number has one spelling.
    if (n > 1 && c.s[start] == '0')
        return c.fail("leading zero");
    // Nineteen digits stay below 10^19 and so fit in 64 bits, which keeps stoull from throwing out
    // of range.
    if (n > 19)
        return c.fail("number too long");
    *out = std::stoull(c.s.substr(start, n));
    return true;
}

// Length of the well-formed UTF-8 character at s[i], or 0.
size_t utf8_char_len(const std::string &s, size_t i)
{
    // Past the end this gives 0x100, which lies in none of the ranges below, so a character cut
    // off by the end of the string counts as malformed.
    auto b = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0x100; };
    unsigned c0 = b(0);
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        unsigned v = b(k);
        return v >= lo && v <= hi;
    };
    if (c0 < 0x80)
        return 1;
    // C0 and C1 are left out and end at the final return 0: they could only start overlong forms
    // of ASCII.
    if (c0 >= 0xC2 && c0 <= 0xDF)
        return cont(1) ? 2 : 0;
    // A second byte below A0 would be an overlong form of a two-byte character.
    if (c0 == 0xE0)
        return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c0 >= 0xE1 && c0 <= 0xEC) || c0 == 0xEE || c0 == 0xEF)
        return cont(1) && cont(2) ? 3 : 0;
    // ED followed by A0 or more would encode a surrogate, which UTF-8 forbids.
    if (c0 == 0xED)
        return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    // A second byte below 90 would be an overlong form of a three-byte character.
    if (c0 == 0xF0)
        return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c0 >= 0xF1 && c0 <= 0xF3)
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    // The bound 8F stops at U+10FFFF, the last code point.
    if (c0 == 0xF4)
        return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// A JSON string body up to its closing quote (consumed), in exactly the
// escapes the writer produces; each character as its bytes.
bool read_str(cursor &c, std::vector<std::string> *chars, size_t *written)
{
    // The opening quote is already consumed, as part of the literal read before the call.
    size_t start = c.i;
    for (;;) {
        if (c.at_end())
            return c.fail("unterminated string");
        uint8_t b = static_cast<uint8_t>(c.s[c.i]);
        if (b == '"')
            break;
        if (b < 0x20 || b == 0x7F)
            return c.fail("raw control character");
        if (b == '\\') {
            char e = c.i + 1 < c.s.size() ? c.s[c.i + 1] : '\0';
            // The two tables run in parallel: the letter at one index stands for the value at the
            // same index. "\/" is not among them and is refused.
            static const char shorts[] = "\"\\btnfr";
            static const char values[] = "\"\\\b\t\n\f\r";
            // strchr also finds the terminating NUL, so a missing escape letter has to be ruled
            // out before the search.
            const char *p = e != '\0' ? strchr(shorts, e) : nullptr;
            if (p != nullptr) {
                chars->push_back(std::string(1, values[p - shorts]));
                c.i += 2;
                continue;
            }
            // Since 'u' was read at i + 1, i + 2 is at most the size and compare cannot throw. The
            // length test then makes sure that both hex digits exist before they are indexed.
            if (e != 'u' || c.s.compare(c.i + 2, 2, "00") != 0 || c.i + 6 > c.s.size())
                return c.fail("unexpected escape");
            // Upper-case hex digits give -1 and are refused.
            auto hex = [](char h) {
                return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
            };
            int hi = hex(c.s[c.i + 4]), lo = hex(c.s[c.i + 5]);
            if (hi < 0 || lo < 0)
                return c.fail("bad hex digits in escape");
            int v = hi * 16 + lo;
            bool has_short = v == 0x08 || v == 0x09 || v == 0x0A || v == 0x0C || v == 0x0D;
            if (!(v < 0x20 || v == 0x7F) || has_short)
                return c.fail("escape where none or a short one belongs");
            // JSON readers on the road to a search index cut a string at
            // an escaped NUL; it travels among the binary bytes instead.
            if (v == 0)
                return c.fail("escaped NUL");
            chars->push_back(std::string(1, static_cast<char>(v)));
            c.i += 6;
            continue;
        }
        size_t n = utf8_char_len(c.s, c.i);
        if (n == 0)
            return c.fail("invalid UTF-8 in string");
        // One element per character, whatever its byte length, so that the counts in timing
        // records can index the vector directly.
        chars->push_back(c.s.substr(c.i, n));
        c.i += n;
    }
    *written = c.i - start;
    // The length was taken before the closing quote is skipped. It counts bytes as written, so the
    // body ls\r is 4 although it decodes to 3 characters.
    c.i++;
    return true;
}

bool read_header_str(cursor &c, std::string *out)
{
    // The header text is stored unescaped, unlike the data members, which log_parse_msg keeps as
    // written.
    std::vector<std::string> chars;
    size_t written;
    if (!read_str(c, &chars, &written))
        return false;
    out->clear();
    for (const auto &ch : chars)
        *out += ch;
    return true;
}

// A byte array body after '[' up to its ']' (consumed).
bool read_bin(cursor &c, std::vector<uint8_t> *bytes, size_t *written)
{
    size_t start = c.i;
    // An empty array is valid and has length 0. After a comma a number must follow, so "1,]" fails
    // in read_uint.
    if (c.peek() != ']') {
        for (;;) {
            uint64_t v;
            if (!read_uint(c, &v))
                return false;
            if (v > 255)
                return c.fail("array entry above 255");
            bytes->push_back(static_cast<uint8_t>(v));
            if (c.peek() != ',')
                break;
            c.i++;
        }
    }
    *written = c.i - start;
    // The bracket is not part of the written length: "255,0" counts 5.
    return c.lit("]");
}

// One direction's members while the timing string is walked.
struct direction {
    std::vector<std::string> chars;
    std::vector<uint8_t> bin;
    // Positions of the first character and first byte that no record has claimed yet.
    size_t next_char = 0, next_byte = 0;
    char last_kind = 0;  // kind of its previous record in this instant
};

bool fail(std::string *why, const std::string &what)
{
    // For failures of meaning rather than syntax, which carry no offset; as in the cursor, the
    // first one is kept.
    if (why->empty())
        *why = what;
    return false;
}

// Replays the timing string against the decoded members and appends one event per record, delays
// excepted. With output text a, U+FFFD, b and the array 255, ">1]1/1>1" gives the three output
// events "a", byte FF and "b", all at the time pos.
bool walk_timing(log_msg *msg, direction *in, direction *out, std::string *why)
{
    cursor c{msg->timing, 0, why};
    int64_t t = static_cast<int64_t>(msg->pos);
    char prev = 0;
    while (!c.at_end()) {
        char mark = c.s[c.i++];
        uint64_t a = 0, b = 0;
        log_event ev;
        ev.time_ms = t;
        switch (mark) {
        case '=':
            // Reads width, then height, as in "=80x24".
            if (!read_uint(c, &a) || !c.lit("x") || !read_uint(c, &b))
                return false;
            if (a > 65535 || b > 65535)
                return fail(why, "window size out of range");
            ev.window = true;
            ev.width = static_cast<unsigned>(a);
            ev.height = static_cast<unsigned>(b);
            msg->events.push_back(ev);
            // A size record separates runs, so the same kind may follow it within the same
            // instant.
            in->last_kind = out->last_kind = 0;
            break;
        case '+':
            // The message's pos is already the time of its first event, so a leading delay would
            // belong there.
            if (prev == 0)
                return fail(why, "timing starts with a delay");
            if (prev == '+')
                return fail(why, "two delays in a row");
            if (!read_uint(c, &a))
                return false;
            if (a == 0)
                return fail(why, "zero delay");
            t += static_cast<int64_t>(a);
            // A new instant begins, and both directions may use any kind of record again.
            in->last_kind = out->last_kind = 0;
            break;
        case '<':
        case '>':
        case '[':
        case ']': {
            direction *d = mark == '<' || mark == '[' ? in : out;
            bool binary = mark == '[' || mark == ']';
            if (!read_uint(c, &a))
                return false;
            if (a == 0)
                return fail(why, "zero count");
            // Binary records carry two counts, characters then bytes: "[1/3" is one U+FFFD
            // standing for three bytes.
            if (binary && (!c.lit("/") || !read_uint(c, &b)))
                return false;
            if (binary && b == 0)
                return fail(why, "zero byte count");
            // Tracked per direction, not by the previous record: "<1>1<1" fails because the two
            // input runs belong in one, while "<1[1/1<1" passes because the binary record lies
            // between them.
            if (d->last_kind == mark)
                return fail(why, "two records of one kind in one instant");
            d->last_kind = mark;
            if (d->next_char + a > d->chars.size())
                return fail(why, "record counts exceed the text");
            ev.output = d == out;
            ev.binary = binary;
            for (uint64_t k = 0; k < a; k++) {
                const std::string &ch = d->chars[d->next_char++];
                // Only binary records are checked this way; a text record may cover a U+FFFD that
                // was really in the data.
                if (binary && ch != "\xEF\xBF\xBD")
                    return fail(why, "binary record over a character that is not U+FFFD");
                if (!binary)
                    ev.bytes += ch;
            }
            if (binary) {
                // The event takes the original bytes from the array in place of the replacement
                // characters, so the joined events give back the recorded data.
                if (d->next_byte + b > d->bin.size())
                    return fail(why, "record byte counts exceed the array");
                for (uint64_t k = 0; k < b; k++)
                    ev.bytes += static_cast<char>(d->bin[d->next_byte++]);
            }
            msg->events.push_back(ev);
            break;
        }
        default: return fail(why, std::string("unknown timing record marker ") + mark);
        }
        prev = mark;
    }
    if (prev == '+')
        return fail(why, "timing ends with a delay");
    // The records must use up both members of both directions exactly; a leftover would be data
    // without a time.
    for (direction *d : {in, out})
        if (d->next_char != d->chars.size() || d->next_byte != d->bin.size())
            return fail(why, "text or array longer than the records say");
    return true;
}

}  // namespace

// Accepts a single spelling of a message: members in this order, no spaces, and a newline at the
// end. On failure msg may be partly filled.
bool log_parse_msg(const std::string &line, log_msg *msg, std::string *why)
{
    *msg = log_msg();
    cursor c{line, 0, why};
    direction in, out;
    size_t in_txt_len, in_bin_len, out_txt_len, out_bin_len;
    // Read only to validate the string and measure it; walk_timing works on the text as written.
    std::vector<std::string> timing_chars;
    size_t timing_len;
    // The chain stops at the first failure, and each step starts where the one before it ended, so
    // the order is the format.
    if (!c.lit("{\"ver\":\"2.3\",\"host\":\"") || !read_header_str(c, &msg->host) ||
        !c.lit(",\"rec\":\"") || !read_header_str(c, &msg->rec) || !c.lit(",\"user\":\"") ||
        !read_header_str(c, &msg->user) || !c.lit(",\"term\":\"") ||
        !read_header_str(c, &msg->term) || !c.lit(",\"session\":") ||
        !read_uint(c, &msg->session) || !c.lit(",\"id\":") || !read_uint(c, &msg->id) ||
        !c.lit(",\"pos\":") || !read_uint(c, &msg->pos) || !c.lit(",\"time\":") ||
        !read_uint(c, &msg->time_sec) || !c.lit("."))
        return false;
    // Read by hand because read_uint would refuse the leading zero of a fraction such as ".050".
    if (c.i + 3 > line.size() || !is_digit(line[c.i]) || !is_digit(line[c.i + 1]) ||
        !is_digit(line[c.i + 2]))
        return c.fail("expected three digits of milliseconds");
    msg->time_ms = static_cast<unsigned>(std::stoul(line.substr(c.i, 3)));
    c.i += 3;
    if (!c.lit(",\"timing\":\"") || !read_str(c, &timing_chars, &timing_len) ||
        !c.lit(",\"in_txt\":\"") || !read_str(c, &in.chars, &in_txt_len) ||
        !c.lit(",\"in_bin\":[") || !read_bin(c, &in.bin, &in_bin_len) ||
        !c.lit(",\"out_txt\":\"") || !read_str(c, &out.chars, &out_txt_len) ||
        !c.lit(",\"out_bin\":[") || !read_bin(c, &out.bin, &out_bin_len) || !c.lit("}\n"))
        return false;
    if (!c.at_end())
        return c.fail("text after the end of the message");
    if (msg->session == 0 || msg->session > UINT32_MAX)
        return fail(why, "session out of range");
    // Finds a member by its key and returns its raw text. Quotes inside strings are written with a
    // backslash, so a key with bare quotes cannot match within a header text.
    auto member = [&](const char *key, size_t len) {
        return line.substr(line.find(key) + strlen(key), len);
    };
    msg->timing = member("\"timing\":\"", timing_len);
    msg->in_txt = member("\"in_txt\":\"", in_txt_len);
    msg->in_bin = member("\"in_bin\":[", in_bin_len);
    msg->out_txt = member("\"out_txt\":\"", out_txt_len);
    msg->out_bin = member("\"out_bin\":[", out_bin_len);
    // Counts the bytes between the delimiters as written, without keys or quotes: ">29" with 29
    // plain letters makes 3 + 29 = 32.
    msg->payload = timing_len + in_txt_len + in_bin_len + out_txt_len + out_bin_len;
    msg->line_len = line.size();
    return walk_timing(msg, &in, &out, why);
}

// Checks the messages in order, carrying the window size, the last event time and the start time
// from one to the next, and joins their data in rec. No lines at all is a valid, empty recording.
bool log_check_recording(const std::vector<std::string> &lines, size_t payload, log_recording *rec,
                         std::string *why)
{
    *rec = log_recording();
    bool got_window = false;
    unsigned width = 0, height = 0;
    // "time" less "pos" of every message: the start's wall-clock time.
    int64_t start_real_lo = 0, start_real_hi = 0, last_ms = 0;
    for (size_t n = 0; n < lines.size(); n++) {
        log_msg msg;
        // Fresh for each message, since a reason already set would not be replaced.
        std::string reason;
        if (!log_parse_msg(lines[n], &msg, &reason))
            return fail(why, "message " + std::to_string(n + 1) + ": " + reason + "\n" +
                                 lines[n].substr(0, 600));
        auto bad = [&](const std::string &what) {
            return fail(why, "message " + std::to_string(n + 1) + ": " + what);
        };
        // Ids start at 1 and have neither gaps nor repeats.
        if (msg.id != n + 1)
            return bad("id out of sequence");
        if (msg.payload > payload)
            return bad("payload " + std::to_string(msg.payload) + " over the limit");
        if (msg.line_len > payload + 1023)
            return bad("line longer than payload + 1023");
        // This also guarantees that events[0] exists below: a timing string that parsed and is not
        // empty holds at least one record other than a delay.
        if (msg.timing.empty())
            return bad("empty message");
        int64_t real_ms = static_cast<int64_t>(msg.time_sec) * 1000 + msg.time_ms;
        const int64_t start_real_ms = real_ms - static_cast<int64_t>(msg.pos);
        if (n == 0) {
            start_real_lo = start_real_hi = start_real_ms;
        } else {
            const log_msg &first = rec->msgs[0];
            if (msg.host != first.host || msg.rec != first.rec || msg.user != first.user ||
                msg.term != first.term || msg.session != first.session)
                return bad("header differs from the first message's");
            // Both are cut to milliseconds apart, so the sum may gain one
            // in any message, the first included: the differences take at
            // most two neighbouring values.
            start_real_lo = std::min(start_real_lo, start_real_ms);
            start_real_hi = std::max(start_real_hi, start_real_ms);
            // For example, a start at 100.6 ms with an event 0.5 ms later: the first message gives
            // 100 - 0, the later one 101 - 0, a spread of 1 that is still right.
            if (start_real_hi - start_real_lo > 1)
                return bad("\"time\" does not follow \"pos\"");
            // Equal times are allowed, as when one packet is spread over several messages.
            if (static_cast<int64_t>(msg.pos) < last_ms)
                return bad("starts before the previous message's last event");
        }
        // Once a size is known, every message restates it first.
        if (got_window && !msg.events[0].window)
            return bad("does not restate the window size");
        for (size_t k = 0; k < msg.events.size(); k++) {
            const log_event &ev = msg.events[k];
            if (ev.window) {
                // Compared before the known size is updated. The record at index 0 may repeat the
                // size, being the restatement; a later one has to change it.
                bool differs = !got_window || ev.width != width || ev.height != height;
                if (k != 0 && !differs)
                    return bad("window record without a change of size");
                got_window = true;
                width = ev.width;
                height = ev.height;
            } else if (ev.output) {
                rec->out += ev.bytes;
            } else {
                rec->in += ev.bytes;
            }
            // Carried into the next message, which may not start earlier than this.
            last_ms = ev.time_ms;
            rec->events.push_back(ev);
        }
        // Moved only now, as the events above were still being read from msg.
        rec->msgs.push_back(std::move(msg));
    }
    return true;
}

std::vector<std::string> log_split_lines(const std::string &text)
{
    // Each line keeps its newline, which log_parse_msg requires. An unterminated tail is kept as a
    // line too: "a\nb" gives "a\n" and "b", and empty text gives no lines.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}
