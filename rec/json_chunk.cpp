// The message chunk: one log message's body within one payload budget.
#include "rec/json_chunk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/misc.h"
#include "lib/time_value.h"

namespace {

vesk_json_chunk *chunk_of(vesk_json_dispatcher *d)
{
    return static_cast<vesk_json_chunk *>(d->container);
}

const vesk_json_chunk *chunk_of(const vesk_json_dispatcher *d)
{
    return static_cast<const vesk_json_chunk *>(d->container);
}

size_t window_len(const vesk_json_chunk *chunk)
{
    return vesk_json_chunk_sprint_window(nullptr, 0, chunk->width, chunk->height);
}

void write_timing_raw(vesk_json_chunk *chunk, const char *buf, size_t len)
{
    // Most records are a few bytes, where a loop beats a call; the
    // encoder hands over many at once.
    if (len > 32) {
        memcpy(chunk->timing_ptr, buf, len);
    } else {
        for (size_t i = 0; i < len; i++)
            chunk->timing_ptr[i] = buf[i];
    }
    chunk->timing_ptr += len;
}

// Takes len bytes of payload, plus the restated window size when it is due.
bool reserve(vesk_json_chunk *chunk, size_t len)
{
    bool restate = chunk->window_state == VESK_JSON_CHUNK_WINDOW_STATE_RESTATE;
    if (restate)
        len += window_len(chunk);
    if (chunk->rem < len)
        return false;
    chunk->rem -= len;
    if (restate)
        chunk->window_state = VESK_JSON_CHUNK_WINDOW_STATE_RESERVED;
    return true;
}

// Appends reserved bytes to the timing string, after the restated window
// size when that is reserved and not yet written, so it always comes first.
void write_timing(vesk_json_chunk *chunk, const char *buf, size_t len)
{
    if (chunk->window_state == VESK_JSON_CHUNK_WINDOW_STATE_RESERVED) {
        char rec[16];
        // At most 12 bytes; the bound lets the compiler see it too.
        const size_t rec_len = std::min(
            vesk_json_chunk_sprint_window(rec, sizeof(rec), chunk->width, chunk->height),
            sizeof(rec) - 1);
        write_timing_raw(chunk, rec, rec_len);
        chunk->window_state = VESK_JSON_CHUNK_WINDOW_STATE_WRITTEN;
    }
    write_timing_raw(chunk, buf, len);
}

void end_runs(vesk_json_chunk *chunk)
{
    vesk_json_stream_flush(&chunk->in_stream);
    vesk_json_stream_flush(&chunk->out_stream);
}

// Moves the clock to ts, writing a delay record for a step of a millisecond
// or more. Transactional. Never earlier than the previous message's end.
bool advance(vesk_json_trx trx, vesk_json_chunk *chunk, const struct timespec *pts)
{
    const vesk_json_trx_scope scope = {trx, chunk->act, chunk};
    scope.begin();
    struct timespec ts = *pts;
    if (chunk->got_floor_ts && vesk_timespec_cmp(&ts, &chunk->floor_ts) < 0)
        ts = chunk->floor_ts;
    if (!chunk->got_ts) {
        chunk->got_ts = true;
        chunk->first_ts = ts;
        chunk->last_ts = ts;
        return scope.end(true);
    }
    if (vesk_timespec_cmp(&ts, &chunk->last_ts) <= 0)
        return scope.end(true);

    struct timespec d;
    vesk_timespec_sub(&ts, &chunk->last_ts, &d);
    chunk->last_ts = ts;
    // Steps below a millisecond write no record.
    char rec[32];
    size_t len = 0;
    if (d.tv_sec != 0 || d.tv_nsec >= 1000000) {
        rec[0] = '+';
        len = 1 + vesk_timespec_format_ms(rec + 1, &d);
    }
    if (len > 0) {
        end_runs(chunk);
        if (!reserve(chunk, len))
            return scope.end(false);
        write_timing(chunk, rec, len);
    }
    return scope.end(true);
}

bool dispatcher_advance(vesk_json_trx trx, vesk_json_dispatcher *d, const struct timespec *ts)
{
    return advance(trx, chunk_of(d), ts);
}

bool dispatcher_reserve(vesk_json_dispatcher *d, size_t len)
{
    return reserve(chunk_of(d), len);
}

void dispatcher_write(vesk_json_dispatcher *d, const char *buf, size_t len)
{
    write_timing(chunk_of(d), buf, len);
}

size_t dispatcher_room(const vesk_json_dispatcher *d)
{
    return chunk_of(d)->rem;
}

bool write_window(vesk_json_trx trx, vesk_json_chunk *chunk, const vesk_pkt *pkt,
                  vesk_pkt_pos *pos, const vesk_pkt_pos *end)
{
    if (vesk_pkt_pos_cmp(pos, end) >= 0)
        return true;
    const vesk_json_trx_scope scope = {trx, chunk->act, chunk};
    vesk_json_trx inner = scope.begin();
    const uint16_t width = pkt->data.window.width, height = pkt->data.window.height;
    if (chunk->window_state == VESK_JSON_CHUNK_WINDOW_STATE_NONE || width != chunk->width ||
        height != chunk->height) {
        char rec[16];
        size_t len = vesk_json_chunk_sprint_window(rec, sizeof(rec), width, height);
        if (len > 15)
            return scope.end(false);
        end_runs(chunk);
        if (!advance(inner, chunk, &pkt->timestamp))
            return scope.end(false);
        // The new size replaces any restatement of the old one.
        chunk->window_state = VESK_JSON_CHUNK_WINDOW_STATE_RESERVED;
        if (!reserve(chunk, len))
            return scope.end(false);
        chunk->window_state = VESK_JSON_CHUNK_WINDOW_STATE_WRITTEN;
        write_timing_raw(chunk, rec, len);
        chunk->width = width;
        chunk->height = height;
    }
    vesk_pkt_pos_move_past(pos, pkt);
    return scope.end(true);
}

// Writes I/O bytes; *progress is set when anything went into the chunk.
// Besides bytes of this packet, that may be a sequence pending from an
// earlier packet which this one's first byte broke, written even though that
// byte did not fit after it: progress as well, to be kept and sent, or the
// caller would retry the same thing forever.
bool write_io(vesk_json_trx trx, vesk_json_chunk *chunk, const vesk_pkt *pkt, vesk_pkt_pos *pos,
              const vesk_pkt_pos *end, bool *progress)
{
    vesk_json_stream *stream = pkt->data.io.output ? &chunk->out_stream : &chunk->in_stream;
    const bool was_pending = vesk_json_stream_is_pending(stream);
    size_t from = pos->type == VESK_PKT_VOID ? 0 : pos->val;
    size_t to = end->val;
    size_t len = from < to ? to - from : 0;
    size_t consumed = 0;
    if (len > 0) {
        const uint8_t *buf = pkt->data.io.buf + from;
        consumed = vesk_json_stream_write(trx, stream, pkt, &buf, &len);
    }
    // Also for nothing consumed: a void position takes the packet's type, so
    // it is no longer inside an end-of-file packet.
    vesk_pkt_pos_move(pos, pkt, static_cast<int64_t>(consumed));
    *progress = consumed > 0 || (was_pending && !vesk_json_stream_is_pending(stream));
    return len == 0;
}

}  // namespace

size_t vesk_json_chunk_sprint_window(char *buf, size_t size, uint16_t width, uint16_t height)
{
    // Restated in every message, so formatted without the general
    // formatter.
    char rec[16];
    size_t len = 0;
    rec[len++] = '=';
    len += vesk_format_decimal(rec + len, width);
    rec[len++] = 'x';
    len += vesk_format_decimal(rec + len, height);
    if (size > 0) {
        const size_t n = len < size ? len : size - 1;
        memcpy(buf, rec, n);
        buf[n] = '\0';
    }
    return len;
}

vesk_grc vesk_json_chunk_init(vesk_json_chunk *chunk, size_t size)
{
    memset(chunk, 0, sizeof(*chunk));
    chunk->act = vesk_json_chunk_trx_act;
    vesk_json_dispatcher_init(&chunk->dispatcher, dispatcher_advance, dispatcher_reserve,
                              dispatcher_write, dispatcher_room, chunk, &chunk->act);
    chunk->size = size;
    chunk->rem = size;
    vesk_grc grc = vesk_json_stream_init(&chunk->in_stream, &chunk->dispatcher, size, '<', '[');
    if (grc != 0)
        return grc;
    grc = vesk_json_stream_init(&chunk->out_stream, &chunk->dispatcher, size, '>', ']');
    if (grc != 0) {
        vesk_json_stream_cleanup(&chunk->in_stream);
        return grc;
    }
    chunk->timing_buf = static_cast<char *>(malloc(size));
    if (chunk->timing_buf == nullptr) {
        vesk_json_chunk_cleanup(chunk);
        return vesk_grc_from_errno(ENOMEM);
    }
    chunk->timing_ptr = chunk->timing_buf;
    return 0;
}

void vesk_json_chunk_cleanup(vesk_json_chunk *chunk)
{
    vesk_json_stream_cleanup(&chunk->in_stream);
    vesk_json_stream_cleanup(&chunk->out_stream);
    free(chunk->timing_buf);
    chunk->timing_buf = nullptr;
    chunk->timing_ptr = nullptr;
}

bool vesk_json_chunk_is_valid(const vesk_json_chunk *chunk)
{
    if (chunk == nullptr || !vesk_json_dispatcher_is_valid(&chunk->dispatcher) ||
        chunk->size < 32 || chunk->rem > chunk->size || chunk->timing_buf == nullptr ||
        !vesk_json_stream_is_valid(&chunk->in_stream) ||
        !vesk_json_stream_is_valid(&chunk->out_stream) || chunk->timing_ptr < chunk->timing_buf)
        return false;
    size_t timing_len = static_cast<size_t>(chunk->timing_ptr - chunk->timing_buf);
    size_t used = timing_len + chunk->in_stream.txt_len + chunk->in_stream.bin_len +
                  chunk->out_stream.txt_len + chunk->out_stream.bin_len;
    return timing_len <= chunk->size && used <= chunk->size - chunk->rem;
}

bool vesk_json_chunk_is_empty(const vesk_json_chunk *chunk)
{
    return chunk->rem == chunk->size;
}

bool vesk_json_chunk_is_pending(const vesk_json_chunk *chunk)
{
    return vesk_json_stream_is_pending(&chunk->in_stream) ||
           vesk_json_stream_is_pending(&chunk->out_stream);
}

bool vesk_json_chunk_write(vesk_json_chunk *chunk, const vesk_pkt *pkt, vesk_pkt_pos *pos,
                           const vesk_pkt_pos *end)
{
    const vesk_json_trx_scope scope = {0, chunk->act, chunk};
    vesk_json_trx inner = scope.begin();
    vesk_pkt_pos p = *pos;
    bool done, progress = false;
    if (pkt->type == VESK_PKT_WINDOW)
        done = write_window(inner, chunk, pkt, &p, end);
    else if (pkt->type == VESK_PKT_IO)
        done = write_io(inner, chunk, pkt, &p, end, &progress);
    else
        done = false;
    if (!done && !progress && vesk_pkt_pos_cmp(&p, pos) == 0)
        return scope.end(false);
    // Keep what was written, also after a partial write.
    scope.end(true);
    *pos = p;
    return done;
}

void vesk_json_chunk_flush(vesk_json_chunk *chunk)
{
    end_runs(chunk);
}

bool vesk_json_chunk_cut(vesk_json_chunk *chunk)
{
    const vesk_json_trx_scope scope = {0, chunk->act, chunk};
    vesk_json_trx inner = scope.begin();
    return scope.end(vesk_json_stream_cut(inner, &chunk->in_stream) &&
                     vesk_json_stream_cut(inner, &chunk->out_stream));
}

bool vesk_json_chunk_cut_stream(vesk_json_chunk *chunk, bool output)
{
    return vesk_json_stream_cut(0, output ? &chunk->out_stream : &chunk->in_stream);
}

void vesk_json_chunk_empty(vesk_json_chunk *chunk)
{
    if (chunk->got_ts) {
        chunk->got_floor_ts = true;
        chunk->floor_ts = chunk->last_ts;
    }
    chunk->rem = chunk->size;
    chunk->timing_ptr = chunk->timing_buf;
    vesk_json_stream_empty(&chunk->in_stream);
    vesk_json_stream_empty(&chunk->out_stream);
    chunk->got_ts = false;
    chunk->first_ts = vesk_timespec_zero;
    chunk->last_ts = vesk_timespec_zero;
    if (chunk->window_state == VESK_JSON_CHUNK_WINDOW_STATE_RESERVED ||
        chunk->window_state == VESK_JSON_CHUNK_WINDOW_STATE_WRITTEN)
        chunk->window_state = VESK_JSON_CHUNK_WINDOW_STATE_RESTATE;
}

void vesk_json_chunk_trx_act(unsigned store, vesk_json_trx_action action, void *obj)
{
    auto *c = static_cast<vesk_json_chunk *>(obj);
    if (!vesk_json_trx_mark(&c->trx_mask, store, action))
        return;
    vesk_json_chunk_store *st = &c->stores[store];
    if (action == VESK_JSON_TRX_SAVE) {
        *st = {c->rem,     c->timing_ptr,   c->got_ts, c->first_ts,
               c->last_ts, c->window_state, c->width,  c->height};
    } else if (action == VESK_JSON_TRX_RESTORE) {
        c->rem = st->rem;
        c->timing_ptr = st->timing_ptr;
        c->got_ts = st->got_ts;
        c->first_ts = st->first_ts;
        c->last_ts = st->last_ts;
        c->window_state = st->window_state;
        c->width = st->width;
        c->height = st->height;
    }
    vesk_json_stream_trx_act(store, action, &c->in_stream);
    vesk_json_stream_trx_act(store, action, &c->out_stream);
}
