// The hits of an Elasticsearch search reply located in its body by one checking pass.
#include "play/es_hits.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/ascii.h"

namespace {

// Where a value lies on the way to the hit list.
enum class role {
    other,  // anywhere else
    top,    // the reply
    outer,  // the reply's "hits"
    list,   // its "hits": the hit list
    hit,    // an element of the hit list that is kept
};

// Keys that matter.
enum class key { other, hits, source };

// The bytes that end a run of plain string text: the quote, the backslash
// and the control characters.
constexpr struct string_stops {
    bool table[256];
    constexpr string_stops() : table()
    {
        for (int c = 0; c < 256; c++)
            table[c] = c < 0x20 || c == '"' || c == '\\';
    }
} string_stop;

}  // namespace

// One scan of one body: a recursive descent over RFC 8259, depth-limited.
struct vesk_es_hits_scanner {
    const char *base;    // the body
    const char *p;       // next byte to look at
    const char *end;     // end of the body
    vesk_es_hits *hits;  // where the hit list goes
    size_t max;          // elements to keep
    bool nomem = false;  // the list could not grow

    void skip_ws()
    {
        // Most calls meet no white space: one compare says so.
        while (p < end && static_cast<unsigned char>(*p) <= ' ' &&
               (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            p++;
    }

    static bool stops(char c) { return string_stop.table[static_cast<unsigned char>(c)]; }

    // Of the eight bytes at q, those that end a run of plain string text (a
    // quote, a backslash or a control character) as the high bit of their
    // byte in the value loaded.  The lowest byte so marked is exact; marks
    // above it may be false, as a borrow from it may carry into them.
    static uint64_t run_ends(const char *q)
    {
        constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
        uint64_t v;
        memcpy(&v, q, sizeof v);
        uint64_t quote = v ^ ones * '"', slash = v ^ ones * '\\';
        uint64_t below = (v - ones * 0x20) & ~v;  // high bit set where a byte is < 0x20
        return (((quote - ones) & ~quote) | ((slash - ones) & ~slash) | below) & highs;
    }

    // Moves p over plain string text, eight bytes at a time while eight are
    // left.
    void skip_run()
    {
        while (end - p >= 8) {
            uint64_t marks = run_ends(p);
            if (marks != 0) {
                // The first byte in memory order that ends the run.
                int bit = std::endian::native == std::endian::little ? std::countr_zero(marks)
                                                                     : std::countl_zero(marks);
                p += bit / 8;
                return;
            }
            p += 8;
        }
        while (p < end && !stops(*p))
            p++;
    }

    // The escape at p (its backslash); the code it stands for, or -1.
    long escape()
    {
        if (end - p < 2)
            return -1;
        char c = p[1];
        p += 2;
        switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'u': break;
        default: return -1;
        }
        if (end - p < 4)
            return -1;
        long code = 0;
        for (int i = 0; i < 4; i++) {
            int d = vesk_hex_digit(p[i]);
            if (d < 0)
                return -1;
            code = code << 4 | d;
        }
        p += 4;
        return code;
    }

    // A string value at p.
    bool string()
    {
        p++;  // the opening quote
        for (;;) {
            skip_run();
            if (p == end || *p != '\\')
                break;
            if (escape() < 0)
                return false;
        }
        if (p == end || *p != '"')
            return false;
        p++;
        return true;
    }

    // A key at p, and which key it is once decoded.
    bool key_string(key *pkey)
    {
        const char *start = ++p;
        skip_run();
        const char *stop = p;
        if (p < end && *p == '\\') {
            // Escaped: decode what a key that matters could be.
            char name[8];
            size_t name_len = 0;
            bool name_ok = true;
            bool name_cut = false;  // a NUL ended it, as json-c's keys end
            p = start;
            for (;;) {
                const char *run = p;
                skip_run();
                size_t n = static_cast<size_t>(p - run);
                if (name_cut || n > sizeof name - name_len) {
                    name_ok = name_ok && name_cut;
                } else {
                    memcpy(name + name_len, run, n);
                    name_len += n;
                }
                if (p == end || *p != '\\')
                    break;
                long code = escape();
                if (code < 0)
                    return false;
                if (code == 0) {
                    name_cut = true;
                } else if (!name_cut) {
                    // Only ASCII keys matter here.
                    if (code >= 0x80 || name_len == sizeof name)
                        name_ok = false;
                    else
                        name[name_len++] = static_cast<char>(code);
                }
            }
            if (p == end || *p != '"')
                return false;
            p++;
            *pkey = name_ok ? key_of(name, name_len) : key::other;
            return true;
        }
        if (p == end || *p != '"')
            return false;
        p++;
        *pkey = key_of(start, static_cast<size_t>(stop - start));
        return true;
    }

    static key key_of(const char *name, size_t len)
    {
        if (len == 4 && memcmp(name, "hits", 4) == 0)
            return key::hits;
        if (len == 7 && memcmp(name, "_source", 7) == 0)
            return key::source;
        return key::other;
    }

    bool digits()
    {
        const char *start = p;
        while (p < end && *p >= '0' && *p <= '9')
            p++;
        return p > start;
    }

    bool number()
    {
        if (p < end && *p == '-')
            p++;
        if (p < end && *p == '0')
            p++;
        else if (!digits())
            return false;
        if (p < end && *p == '.') {
            p++;
            if (!digits())
                return false;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            p++;
            if (p < end && (*p == '+' || *p == '-'))
                p++;
            if (!digits())
                return false;
        }
        return true;
    }

    bool literal(const char *word, size_t len)
    {
        if (static_cast<size_t>(end - p) < len || memcmp(p, word, len) != 0)
            return false;
        p += len;
        return true;
    }

    // Appends a void element; false when the list cannot grow.
    bool append()
    {
        if (hits->count_ == hits->cap_) {
            size_t cap = hits->cap_ == 0 ? 64 : hits->cap_ * 2;
            if (cap > max)
                cap = max;
            void *list = realloc(hits->list_, cap * sizeof *hits->list_);
            if (list == nullptr) {
                nomem = true;
                return false;
            }
            hits->list_ = static_cast<vesk_es_hit *>(list);
            hits->cap_ = cap;
        }
        hits->list_[hits->count_++] = {0, 0, false};
        return true;
    }

    // After a member or element: the comma (*pmore set) or the closing
    // bracket.
    bool after_item(char close, bool *pmore)
    {
        skip_ws();
        if (p == end || (*p != ',' && *p != close))
            return false;
        *pmore = *p++ == ',';
        return true;
    }

    // Any value at p (after white space); *pshape: for the roles top, outer
    // and list, whether it has the shape wanted there.
    bool value(int depth, role r, bool *pshape)
    {
        skip_ws();
        if (p == end)
            return false;
        switch (*p) {
        case '{': return object(depth + 1, r, pshape);
        case '[': return array(depth + 1, r, pshape);
        case '"': return string();
        case 't': return literal("true", 4);
        case 'f': return literal("false", 5);
        case 'n': return literal("null", 4);
        default: return number();
        }
    }

    bool object(int depth, role r, bool *pshape)
    {
        if (depth > VESK_ES_HITS_DEPTH)
            return false;
        // The element this object is, for a kept hit.
        vesk_es_hit *hit = r == role::hit ? &hits->list_[hits->count_ - 1] : nullptr;
        p++;
        skip_ws();
        if (p < end && *p == '}') {
            p++;
            return true;
        }
        for (;;) {
            skip_ws();
            key k = key::other;
            if (p == end || *p != '"' || !key_string(&k))
                return false;
            skip_ws();
            if (p == end || *p != ':')
                return false;
            p++;
            role child = role::other;
            if (k == key::hits && r == role::top)
                child = role::outer;
            else if (k == key::hits && r == role::outer)
                child = role::list;
            bool shape = false;
            if (hit != nullptr && k == key::source) {
                skip_ws();
                const char *start = p;
                if (!value(depth, role::other, &shape))
                    return false;
                // The list does not move while a hit is scanned: it grows
                // only for the elements of the list itself.
                *hit = {static_cast<size_t>(start - base), static_cast<size_t>(p - start),
                        *start == '{'};
            } else if (!value(depth, child, &shape)) {
                return false;
            }
            if (child != role::other)
                *pshape = shape;
            bool more = false;
            if (!after_item('}', &more))
                return false;
            if (!more)
                return true;
        }
    }

    bool array(int depth, role r, bool *pshape)
    {
        if (depth > VESK_ES_HITS_DEPTH)
            return false;
        if (r == role::list) {
            *pshape = true;
            hits->count_ = 0;
        }
        p++;
        skip_ws();
        if (p < end && *p == ']') {
            p++;
            return true;
        }
        for (;;) {
            role child = role::other;
            if (r == role::list && hits->count_ < max) {
                if (!append())
                    return false;
                child = role::hit;
            }
            bool shape = false;
            if (!value(depth, child, &shape))
                return false;
            bool more = false;
            if (!after_item(']', &more))
                return false;
            if (!more)
                return true;
        }
    }
};

vesk_es_hits::~vesk_es_hits()
{
    free(list_);
}

vesk_es_hits_scan vesk_es_hits::scan(const char *body, size_t len, size_t max, bool *pnomem)
{
    vesk_es_hits_scanner s{body, body, body + len, this, max};
    count_ = 0;
    bool shape = false;
    bool ok = s.value(0, role::top, &shape);
    s.skip_ws();
    *pnomem = s.nomem;
    if (!ok || s.p != s.end) {
        count_ = 0;
        return vesk_es_hits_scan::bad;
    }
    if (!shape) {
        count_ = 0;
        return vesk_es_hits_scan::shape;
    }
    return vesk_es_hits_scan::ok;
}
