// The file reader: newline-separated JSON log messages read from a file descriptor.
#include "play/fd_json_reader.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/json_misc.h"
#include "lib/rc.h"

namespace {

struct vesk_fd_json_reader {
    vesk_json_reader reader;  // generic header, first
    json_tokener *tok;        // parses the current line across refills, owned
    int fd;                   // descriptor read from
    bool fd_owned;            // close fd on cleanup
    size_t line;              // number of the line being read, from 1
    char *match;              // recording ID to select (malloc'd), or null
    char *buf;                // read buffer (malloc'd)
    size_t size;              // capacity of buf
    char *pos;                // next unread byte
    char *end;                // end of the valid data
};

vesk_fd_json_reader *self(vesk_json_reader *reader)
{
    return reinterpret_cast<vesk_fd_json_reader *>(reader);
}

const vesk_fd_json_reader *self(const vesk_json_reader *reader)
{
    return reinterpret_cast<const vesk_fd_json_reader *>(reader);
}

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

void release(vesk_fd_json_reader *r)
{
    if (r->tok != nullptr)
        json_tokener_free(r->tok);
    free(r->buf);
    free(r->match);
    r->tok = nullptr;
    r->buf = nullptr;
    r->match = nullptr;
}

vesk_grc fd_init(vesk_json_reader *reader, va_list ap)
{
    vesk_fd_json_reader *r = self(reader);
    int fd = va_arg(ap, int);
    bool fd_owned = va_arg(ap, int) != 0;
    size_t size = va_arg(ap, size_t);
    const char *match = va_arg(ap, const char *);

    r->buf = static_cast<char *>(malloc(size));
    r->tok = json_tokener_new();
    r->match = match != nullptr ? strdup(match) : nullptr;
    if (r->buf == nullptr || r->tok == nullptr || (match != nullptr && r->match == nullptr)) {
        release(r);
        return vesk_grc_from_errno(ENOMEM);
    }
    r->fd = fd;
    r->fd_owned = fd_owned;
    r->size = size;
    r->line = 1;
    r->pos = r->end = r->buf;
    return 0;
}

bool fd_is_valid(const vesk_json_reader *reader)
{
    const vesk_fd_json_reader *r = self(reader);
    return r->tok != nullptr && r->fd >= 0 && r->line != 0 && r->size != 0 &&
           r->buf <= r->pos && r->pos <= r->end && r->end <= r->buf + r->size;
}

size_t fd_loc_get(const vesk_json_reader *reader)
{
    return self(reader)->line;
}

char *fd_loc_fmt(const vesk_json_reader *, size_t loc)
{
    char *text = nullptr;
    if (asprintf(&text, "line %zu", loc) < 0)
        return nullptr;
    return text;
}

// Discards the buffer and fills it from fd until it is full or the file
// ends; at end of file end == buf.
vesk_grc refill_buf(vesk_fd_json_reader *r)
{
    r->pos = r->end = r->buf;
    char *limit = r->buf + r->size;
    while (r->end < limit) {
        ssize_t got = ::read(r->fd, r->end, static_cast<size_t>(limit - r->end));
        if (got > 0) {
            r->end += got;
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            return vesk_grc_errno();
        }
    }
    return 0;
}

// Refills an empty buffer; *peof tells that the file has ended.
vesk_grc fill_if_empty(vesk_fd_json_reader *r, bool *peof)
{
    *peof = false;
    if (r->pos < r->end)
        return 0;
    vesk_grc grc = refill_buf(r);
    *peof = grc == 0 && r->end == r->buf;
    return grc;
}

// Skips white space, counting line feeds; stops before any other byte or
// at end of file.
vesk_grc skip_whitespace(vesk_fd_json_reader *r)
{
    for (;;) {
        bool eof;
        vesk_grc grc = fill_if_empty(r, &eof);
        if (grc != 0 || eof)
            return grc;
        char c = *r->pos;
        if (!is_space(c))
            return 0;
        if (c == '\n')
            r->line++;
        r->pos++;
    }
}

// Skips up to and including the next line feed, or to end of file.
vesk_grc skip_line(vesk_fd_json_reader *r)
{
    for (;;) {
        bool eof;
        vesk_grc grc = fill_if_empty(r, &eof);
        if (grc != 0 || eof)
            return grc;
        char *nl = static_cast<char *>(memchr(r->pos, '\n', static_cast<size_t>(r->end - r->pos)));
        if (nl != nullptr) {
            r->pos = nl + 1;
            r->line++;
            return 0;
        }
        r->pos = r->end;
    }
}

// True when the object is to be returned under the reader's match.
bool matches(const vesk_fd_json_reader *r, json_object *obj)
{
    json_object *rec = nullptr;
    if (r->match == nullptr || !json_object_object_get_ex(obj, "rec", &rec))
        return true;
    const char *text = json_object_get_string(rec);
    size_t len = json_object_is_type(rec, json_type_string)
                     ? static_cast<size_t>(json_object_get_string_len(rec))
                     : (text != nullptr ? strlen(text) : 0);
    return text != nullptr && len == strlen(r->match) && memcmp(text, r->match, len) == 0;
}

// Parses the value that starts at pos, within its line.
vesk_grc read_json(vesk_fd_json_reader *r, json_object **pobj)
{
    json_tokener_reset(r->tok);
    bool text_seen = false;
    for (;;) {
        if (r->pos < r->end) {
            text_seen = true;
            size_t avail = static_cast<size_t>(r->end - r->pos);
            if (avail > INT_MAX)  // the tokener takes an int length
                avail = INT_MAX;
            char *nl = static_cast<char *>(memchr(r->pos, '\n', avail));
            char *stop = nl != nullptr ? nl : r->pos + avail;
            vesk_json_ref obj(json_tokener_parse_ex(r->tok, r->pos, static_cast<int>(stop - r->pos)));
            r->pos = stop;
            json_tokener_error jerr = json_tokener_get_error(r->tok);
            if (jerr == json_tokener_success) {
                // A line holding JSON null is a message without any member.
                if (!obj)
                    return VESK_RC_JSON_MSG_FIELD_MISSING;
                if (matches(r, obj.get())) {
                    *pobj = obj.release();
                    return 0;
                }
                obj.reset();
                vesk_grc grc = skip_line(r);
                if (grc == 0)
                    grc = skip_whitespace(r);
                if (grc != 0)
                    return grc;
                json_tokener_reset(r->tok);
                text_seen = false;
                if (r->pos < r->end)
                    continue;
                break;
            }
            if (jerr != json_tokener_continue)
                return vesk_grc_from(&vesk_grc_range_json, jerr);
            if (nl != nullptr)
                return VESK_RC_FD_JSON_READER_INCOMPLETE_LINE;
            if (r->pos < r->end)
                continue;
        }
        vesk_grc grc = refill_buf(r);
        if (grc != 0)
            return grc;
        if (r->pos == r->end)
            break;
    }
    if (text_seen)
        return VESK_RC_FD_JSON_READER_INCOMPLETE_LINE;
    *pobj = nullptr;
    return 0;
}

vesk_grc fd_read(vesk_json_reader *reader, json_object **pobj)
{
    vesk_fd_json_reader *r = self(reader);
    vesk_grc grc = skip_whitespace(r);
    if (grc != 0)
        return grc;
    json_object *obj = nullptr;
    grc = read_json(r, &obj);
    vesk_json_ref held(obj);
    vesk_grc skip_grc = skip_line(r);
    if (skip_grc != 0)
        return skip_grc;
    if (grc != 0)
        return grc;
    *pobj = held.release();
    return 0;
}

void fd_cleanup(vesk_json_reader *reader)
{
    vesk_fd_json_reader *r = self(reader);
    release(r);
    if (r->fd_owned && r->fd >= 0)
        close(r->fd);
    r->fd = -1;
}

} // namespace

const vesk_json_reader_type vesk_fd_json_reader_type = {
    .size = sizeof(vesk_fd_json_reader),
    .init = fd_init,
    .is_valid = fd_is_valid,
    .loc_get = fd_loc_get,
    .loc_fmt = fd_loc_fmt,
    .read = fd_read,
    .cleanup = fd_cleanup,
};

vesk_grc vesk_fd_json_reader_create(vesk_json_reader **preader, int fd, bool fd_owned,
                                    size_t size, const char *match)
{
    return vesk_json_reader_create(preader, &vesk_fd_json_reader_type, fd, fd_owned, size,
                                   match);
}
