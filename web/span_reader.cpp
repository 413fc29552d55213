// The span reader: one recording's messages from a directory's log files.
#include "web/span_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "lib/rc.h"
#include "web/log_lines.h"
#include "web/recording.h"

namespace vesk_web {

namespace {

struct State {
    std::vector<Span> spans;
    std::string key;
    std::string probe;    // text every matching line holds verbatim; empty: none
    size_t span = 0;      // span being read
    bool opened = false;  // lines holds that span's file
    uint64_t start = 0;   // where to open it
    LineReader lines;
    json_tokener *tok = nullptr;
    SpanPoint last;  // start of the message returned last
    size_t messages = 0;

    ~State()
    {
        if (tok != nullptr) {
            json_tokener_free(tok);
        }
    }
};

// The reader over its state.
class SpanReader final : public vesk_json_reader {
public:
    explicit SpanReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

    size_t loc_get() const override { return state_->lines.lineNumber(); }
    vesk_cstr loc_fmt(size_t loc) const override;
    vesk_grc read(json_object **pobj) override;

    const State &state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// The reader never reads ahead, so the line it consumed last is the one a
// failure concerns: the message being unpacked, or the line that failed.
// The location taken before the read is not needed and not used.
vesk_cstr SpanReader::loc_fmt(size_t) const
{
    const State *s = state_.get();
    size_t loc = s->lines.lineNumber();
    const char *path = s->span < s->spans.size() ? s->spans[s->span].path.c_str() : "";
    char *text = nullptr;
    if (asprintf(&text, "line %zu of %s", loc, path) < 0) {
        return nullptr;
    }
    return vesk_cstr(text);
}

vesk_grc SpanReader::read(json_object **pobj)
{
    State *s = state_.get();
    std::string why;
    for (;;) {
        if (s->span >= s->spans.size()) {
            *pobj = nullptr;
            return 0;
        }
        if (!s->opened) {
            if (!s->lines.open(s->spans[s->span].path, s->start, why)) {
                return vesk_grc_from_errno(errno != 0 ? errno : EIO);
            }
            s->opened = true;
        }
        std::string_view line;
        uint64_t at = 0;
        switch (s->lines.next(&line, &at, why)) {
        case LineReader::Result::none:
            if (s->span + 1 < s->spans.size()) {
                ++s->span;
                s->start = s->spans[s->span].offset;
                s->opened = false;
                continue;
            }
            *pobj = nullptr;
            return 0;
        case LineReader::Result::tooLong: return VESK_RC_JSON_READER_INCOMPLETE_LINE;
        case LineReader::Result::error: return vesk_grc_from_errno(EIO);
        case LineReader::Result::line: break;
        }
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            continue;
        }
        // Cheap test first: a line that does not hold the key text cannot match.
        if (!s->probe.empty() && line.find(s->probe) == std::string_view::npos) {
            continue;
        }
        json_tokener_reset(s->tok);
        json_object *obj =
            json_tokener_parse_ex(s->tok, line.data(), static_cast<int>(line.size()));
        if (obj == nullptr) {
            json_tokener_error err = json_tokener_get_error(s->tok);
            if (err == json_tokener_continue) {
                return VESK_RC_JSON_READER_INCOMPLETE_LINE;
            }
            return vesk_grc_from(&vesk_grc_range_json, err);
        }
        std::string key;
        if (!json_object_is_type(obj, json_type_object) || !messageKey(obj, key) || key != s->key) {
            json_object_put(obj);
            continue;
        }
        s->last = SpanPoint{s->span, at};
        ++s->messages;
        *pobj = obj;
        return 0;
    }
}

const State &stateOf(const vesk_json_reader *reader)
{
    return static_cast<const SpanReader *>(reader)->state();
}

}  // namespace

vesk_grc spanReaderCreate(vesk_json_reader_ptr *preader, std::vector<Span> spans, SpanPoint from,
                          std::string key)
{
    std::unique_ptr<State> s(new (std::nothrow) State);
    if (!s) {
        return vesk_grc_from_errno(ENOMEM);
    }
    s->tok = json_tokener_new();
    if (s->tok == nullptr) {
        return vesk_grc_from_errno(ENOMEM);
    }
    s->spans = std::move(spans);
    s->key = std::move(key);
    // A plain key appears in its line as it is; one with characters a writer
    // may escape is looked for by parsing every line.
    bool plain = !isSessionKey(s->key);
    for (unsigned char c : s->key) {
        plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '/';
    }
    if (plain) {
        s->probe = "\"" + s->key + "\"";
    }
    s->span = from.span;
    s->start = from.span < s->spans.size() ? std::max(from.offset, s->spans[from.span].offset) : 0;
    std::unique_ptr<SpanReader> reader(new (std::nothrow) SpanReader(std::move(s)));
    if (!reader) {
        return vesk_grc_from_errno(ENOMEM);
    }
    *preader = std::move(reader);
    return 0;
}

SpanPoint spanReaderLastMessage(const vesk_json_reader *reader)
{
    return stateOf(reader).last;
}

size_t spanReaderMessages(const vesk_json_reader *reader)
{
    return stateOf(reader).messages;
}

}  // namespace vesk_web
