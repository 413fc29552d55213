// The file reader: newline-separated JSON log messages read from a file descriptor.
#include "play/fd_json_reader.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/json_misc.h"
#include "lib/rc.h"

namespace {

// Where a read stands; a read interrupted by a signal (or, with follow, by
// the end of the file inside a line) goes on from here the next time.
enum class phase {
    between,   // before the next value: blank space is skipped
    in_value,  // the tokener holds the begun value of the current line
    skipping,  // the value has ended: the rest of its line is skipped
};

// The file reader; its operations are the functions below.
struct vesk_fd_json_reader final : vesk_json_reader {
    ~vesk_fd_json_reader() override;
    bool is_valid() const override;
    size_t loc_get() const override { return line; }
    vesk_cstr loc_fmt(size_t loc) const override;
    size_t loc_last(size_t) const override { return value_line; }
    vesk_grc read(json_object **pobj) override;

    json_tokener *tok = nullptr;  // parses the current line across refills, owned
    vesk_fd fd;                   // descriptor read from
    size_t line = 0;              // number of the line being read, from 1
    char *match = nullptr;        // recording ID to select (malloc'd), or null
    char *buf = nullptr;          // read buffer (malloc'd)
    size_t size = 0;              // capacity of buf
    char *pos = nullptr;          // next unread byte
    char *end = nullptr;          // end of the valid data
    size_t line_max = 0;          // longest line taken, in bytes
    bool follow = false;          // wait inside a line at end of file; reopen on rotation
    char *path = nullptr;         // with follow: the path to reopen (malloc'd), or null
    bool skip_bad = false;        // with match: undecodable lines are skipped
    vesk_fd_json_reader_warn_fn warn = nullptr;  // told about skipped lines, or null
    void *warn_ctx = nullptr;
    const sigset_t *wait_mask = nullptr;  // mask while waiting for data, or null
    phase at = phase::between;            // where the current read stands
    size_t value_line = 0;                // line where the current (or last) value began
    size_t line_len = 0;                  // bytes of the current value's line fed so far
    vesk_grc result = 0;                  // with skipping: the result to return after the skip
    json_object *obj = nullptr;           // with skipping: the object to return (owned), or null
};

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

void release(vesk_fd_json_reader *r)
{
    if (r->tok != nullptr)
        json_tokener_free(r->tok);
    json_object_put(r->obj);
    free(r->buf);
    free(r->match);
    free(r->path);
    r->tok = nullptr;
    r->obj = nullptr;
    r->buf = nullptr;
    r->match = nullptr;
    r->path = nullptr;
}

vesk_grc fd_init(vesk_fd_json_reader *r, const vesk_fd_json_reader_params *p)
{

    r->buf = static_cast<char *>(malloc(p->size));
    r->tok = json_tokener_new();
    r->match = p->match != nullptr ? strdup(p->match) : nullptr;
    r->path = p->follow && p->path != nullptr ? strdup(p->path) : nullptr;
    if (r->buf == nullptr || r->tok == nullptr || (p->match != nullptr && r->match == nullptr) ||
        (p->follow && p->path != nullptr && r->path == nullptr)) {
        release(r);
        return vesk_grc_from_errno(ENOMEM);
    }
    r->size = p->size;
    r->line = 1;
    r->value_line = 1;
    r->pos = r->end = r->buf;
    r->line_max = p->line_max != 0 ? p->line_max : VESK_FD_JSON_READER_LINE_MAX;
    r->follow = p->follow;
    r->skip_bad = p->skip_bad && p->match != nullptr;
    r->warn = p->warn;
    r->warn_ctx = p->warn_ctx;
    r->wait_mask = p->wait_mask;
    r->at = phase::between;
    return 0;
}

}  // namespace

bool vesk_fd_json_reader::is_valid() const
{
    const vesk_fd_json_reader *r = this;
    return r->tok != nullptr && r->fd.get() >= 0 && r->line != 0 && r->size != 0 &&
           r->buf <= r->pos && r->pos <= r->end && r->end <= r->buf + r->size && r->line_max != 0 &&
           (r->obj == nullptr || r->at == phase::skipping);
}

vesk_cstr vesk_fd_json_reader::loc_fmt(size_t loc) const
{
    char *text = nullptr;
    if (asprintf(&text, "line %zu", loc) < 0)
        return nullptr;
    return vesk_cstr(text);
}

namespace {

// With a wait mask: 0 when no signal is waiting to be handled and fd can be
// read without blocking, else the errno-range EINTR code (the handlers
// have run) or the code of a failed poll.
vesk_grc wait_readable(vesk_fd_json_reader *r)
{
    static const struct timespec no_wait = {0, 0};
    if (ppoll(nullptr, 0, &no_wait, r->wait_mask) < 0)
        return vesk_grc_errno();
    struct pollfd pfd = {.fd = r->fd.get(), .events = POLLIN, .revents = 0};
    if (ppoll(&pfd, 1, nullptr, r->wait_mask) < 0)
        return vesk_grc_errno();
    return 0;
}

// Discards the buffer and fills it with what one read() gives; at end of
// file end == buf.  Without a wait mask an interrupted read() is retried.
vesk_grc refill_buf(vesk_fd_json_reader *r)
{
    r->pos = r->end = r->buf;
    for (;;) {
        if (r->wait_mask != nullptr) {
            vesk_grc grc = wait_readable(r);
            if (grc != 0)
                return grc;
        }
        ssize_t got = ::read(r->fd.get(), r->buf, r->size);
        if (got >= 0) {
            r->end = r->buf + got;
            return 0;
        }
        if (errno != EINTR || r->wait_mask != nullptr)
            return vesk_grc_errno();
    }
}

// Follow mode at the end of the file: a file cut shorter than what was read
// (truncated) is read again from its start; a path that names another file
// now (rotation) is opened, and the old file given up.  A line begun in the
// old contents is dropped.  Nothing to do is no failure.
void check_rotation(vesk_fd_json_reader *r)
{
    struct stat cur;
    if (fstat(r->fd.get(), &cur) != 0)
        return;
    bool restart = false;
    struct stat named;
    if (r->path != nullptr && stat(r->path, &named) == 0 &&
        (named.st_dev != cur.st_dev || named.st_ino != cur.st_ino)) {
        int fd = open(r->path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        r->fd.reset(fd);
        restart = true;
    } else if (S_ISREG(cur.st_mode)) {
        off_t offset = lseek(r->fd.get(), 0, SEEK_CUR);
        if (offset > cur.st_size && lseek(r->fd.get(), 0, SEEK_SET) == 0)
            restart = true;
    }
    if (!restart)
        return;
    r->line = 1;
    r->value_line = 1;
    r->pos = r->end = r->buf;
    r->at = phase::between;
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

// The value of the current line has ended with grc (and obj on success):
// with skip_bad a line that does not decode is only a warning; either way
// the rest of the line is skipped next.
void end_value(vesk_fd_json_reader *r, vesk_grc grc, json_object *obj)
{
    if (grc != 0 && r->skip_bad && grc != vesk_grc_from_errno(EMSGSIZE) &&
        !vesk_grc_is(&vesk_grc_range_errno, grc)) {
        if (r->warn != nullptr) {
            char *text = nullptr;
            if (asprintf(&text, "Skipped line %zu, not a message: %s", r->value_line,
                         vesk_grc_strerror(grc)) >= 0) {
                r->warn(r->warn_ctx, text);
                free(text);
            }
        }
        grc = 0;
        r->result = 0;
        r->obj = nullptr;
        r->at = phase::skipping;
        return;
    }
    r->result = grc;
    r->obj = obj;
    r->at = phase::skipping;
}

// Feeds the current line's bytes in the buffer to the tokener.
void feed(vesk_fd_json_reader *r)
{
    size_t avail = static_cast<size_t>(r->end - r->pos);
    if (avail > INT_MAX)  // the tokener takes an int length
        avail = INT_MAX;
    char *nl = static_cast<char *>(memchr(r->pos, '\n', avail));
    char *stop = nl != nullptr ? nl : r->pos + avail;
    size_t len = static_cast<size_t>(stop - r->pos);
    if (len > r->line_max - r->line_len) {
        // Read no further: the tokener would keep it all.
        r->pos = stop;
        r->line_len = 0;
        end_value(r, vesk_grc_from_errno(EMSGSIZE), nullptr);
        return;
    }
    r->line_len += len;
    vesk_json_ref obj(json_tokener_parse_ex(r->tok, r->pos, static_cast<int>(len)));
    r->pos = stop;
    json_tokener_error jerr = json_tokener_get_error(r->tok);
    if (jerr == json_tokener_success) {
        if (!obj) {
            // A line holding JSON null is a message without any member.
            end_value(r,
                      r->skip_bad ? VESK_RC_FD_JSON_READER_INCOMPLETE_LINE
                                  : VESK_RC_JSON_MSG_FIELD_MISSING,
                      nullptr);
        } else if (r->skip_bad && !json_object_is_type(obj.get(), json_type_object)) {
            end_value(r, VESK_RC_FD_JSON_READER_INCOMPLETE_LINE, nullptr);
        } else if (matches(r, obj.get())) {
            end_value(r, 0, obj.release());
        } else {
            end_value(r, 0, nullptr);
        }
        return;
    }
    if (jerr != json_tokener_continue)
        end_value(r, vesk_grc_from(&vesk_grc_range_json, jerr), nullptr);
    else if (nl != nullptr)
        end_value(r, VESK_RC_FD_JSON_READER_INCOMPLETE_LINE, nullptr);
}

// One step towards the next value: consumes buffered bytes, or refills.
// Sets *pdone when the read is over: its result is returned, with *pobj.
vesk_grc step(vesk_fd_json_reader *r, bool *pdone, json_object **pobj)
{
    if (r->pos == r->end) {
        vesk_grc grc = refill_buf(r);
        if (grc != 0)
            return grc;
        if (r->pos < r->end)
            return 0;
        // End of file.  A value that has ended is returned; in follow mode
        // the rest of its line is still skipped when it comes.
        if (r->at == phase::skipping && (r->result != 0 || r->obj != nullptr)) {
            vesk_grc result = r->result;
            *pobj = r->obj;
            r->obj = nullptr;
            r->result = 0;
            if (!r->follow)
                r->at = phase::between;
            *pdone = true;
            return result;
        }
        *pdone = true;
        *pobj = nullptr;
        if (!r->follow) {
            bool begun = r->at == phase::in_value;
            r->at = phase::between;
            return begun ? VESK_RC_FD_JSON_READER_INCOMPLETE_LINE : 0;
        }
        // A line begun stays begun until the rest arrives.
        check_rotation(r);
        return 0;
    }
    switch (r->at) {
    case phase::between:
        while (r->pos < r->end && is_space(*r->pos)) {
            if (*r->pos == '\n')
                r->line++;
            r->pos++;
        }
        if (r->pos < r->end) {
            json_tokener_reset(r->tok);
            r->value_line = r->line;
            r->line_len = 0;
            r->at = phase::in_value;
        }
        return 0;
    case phase::in_value: feed(r); return 0;
    case phase::skipping: {
        char *nl = static_cast<char *>(memchr(r->pos, '\n', static_cast<size_t>(r->end - r->pos)));
        if (nl == nullptr) {
            size_t len = static_cast<size_t>(r->end - r->pos);
            r->pos = r->end;
            if (len <= r->line_max - r->line_len) {
                r->line_len += len;
                return 0;
            }
            // A line without end: the read ends here, with the value's
            // failure or as too long; the next read skips on.
            r->line_len = 0;
            vesk_grc result = r->result != 0 ? r->result : vesk_grc_from_errno(EMSGSIZE);
            json_object_put(r->obj);
            r->obj = nullptr;
            r->result = 0;
            *pdone = true;
            return result;
        }
        r->pos = nl + 1;
        r->line++;
        r->at = phase::between;
        if (r->result == 0 && r->obj == nullptr)
            return 0;  // a line of another recording, or skipped
        *pobj = r->obj;
        r->obj = nullptr;
        *pdone = true;
        return r->result;
    }
    }
    return 0;
}

}  // namespace

vesk_grc vesk_fd_json_reader::read(json_object **pobj)
{
    vesk_fd_json_reader *r = this;
    for (;;) {
        bool done = false;
        json_object *got = nullptr;
        vesk_grc grc = step(r, &done, &got);
        if (!done && grc != 0)
            return grc;  // the refill failed or was interrupted: go on later
        if (done) {
            if (grc == 0)
                *pobj = got;
            else
                json_object_put(got);
            return grc;
        }
    }
}

vesk_fd_json_reader::~vesk_fd_json_reader()
{
    release(this);
}

vesk_grc vesk_fd_json_reader_open(vesk_json_reader_ptr *preader, vesk_fd *fd,
                                  const vesk_fd_json_reader_params *params)
{
    std::unique_ptr<vesk_fd_json_reader> reader(new (std::nothrow) vesk_fd_json_reader);
    if (!reader)
        return vesk_grc_from_errno(ENOMEM);
    vesk_grc grc = fd_init(reader.get(), params);
    if (grc != 0)
        return grc;
    reader->fd = std::move(*fd);
    *preader = std::move(reader);
    return 0;
}

vesk_grc vesk_fd_json_reader_create(vesk_json_reader_ptr *preader, vesk_fd *fd, size_t size,
                                    const char *match)
{
    vesk_fd_json_reader_params params = {};
    params.size = size;
    params.match = match;
    return vesk_fd_json_reader_open(preader, fd, &params);
}
