// The message chunk: one log message's body within one payload budget.
#include "rec/json_chunk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool write_window(vesk_json_chunk *chunk, const vesk_pkt *pkt, vesk_pkt_pos *pos,
                  const vesk_pkt_pos *end)
{
    if (vesk_pkt_pos_cmp(pos, end) >= 0)
        return true;
    const vesk_json_budget_mark before = chunk->budget.mark();
    if (!chunk->budget.write_window(pkt->data.window.width, pkt->data.window.height,
                                    pkt->timestamp)) {
        chunk->budget.rewind(before);
        return false;
    }
    vesk_pkt_pos_move_past(pos, pkt);
    return true;
}

// Writes I/O bytes; *progress is set when anything went into the chunk.
// Besides bytes of this packet, that may be a sequence pending from an
// earlier packet which this one's first byte broke, written even though that
// byte did not fit after it: progress as well, to be kept and sent, or the
// caller would retry the same thing forever.
bool write_io(vesk_json_chunk *chunk, const vesk_pkt *pkt, vesk_pkt_pos *pos,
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
        consumed = vesk_json_stream_write(stream, chunk->budget, pkt, &buf, &len);
    }
    // Also for nothing consumed: a void position takes the packet's type, so
    // it is no longer inside an end-of-file packet.
    vesk_pkt_pos_move(pos, pkt, static_cast<int64_t>(consumed));
    *progress = consumed > 0 || (was_pending && !vesk_json_stream_is_pending(stream));
    return len == 0;
}

}  // namespace

vesk_grc vesk_json_chunk_init(vesk_json_chunk *chunk, size_t size)
{
    memset(static_cast<void *>(chunk), 0, sizeof(*chunk));
    vesk_grc grc = chunk->budget.init(size, &chunk->in_stream, &chunk->out_stream);
    if (grc != 0)
        return grc;
    grc = vesk_json_stream_init(&chunk->in_stream, size, '<', '[');
    if (grc != 0) {
        chunk->budget.cleanup();
        return grc;
    }
    grc = vesk_json_stream_init(&chunk->out_stream, size, '>', ']');
    if (grc != 0) {
        vesk_json_stream_cleanup(&chunk->in_stream);
        chunk->budget.cleanup();
        return grc;
    }
    return 0;
}

void vesk_json_chunk_cleanup(vesk_json_chunk *chunk)
{
    vesk_json_stream_cleanup(&chunk->in_stream);
    vesk_json_stream_cleanup(&chunk->out_stream);
    chunk->budget.cleanup();
}

bool vesk_json_chunk_is_valid(const vesk_json_chunk *chunk)
{
    if (chunk == nullptr || !chunk->budget.is_valid() || chunk->budget.in != &chunk->in_stream ||
        chunk->budget.out != &chunk->out_stream || !vesk_json_stream_is_valid(&chunk->in_stream) ||
        !vesk_json_stream_is_valid(&chunk->out_stream))
        return false;
    const vesk_json_budget &b = chunk->budget;
    size_t used = b.timing_len + chunk->in_stream.txt_len + chunk->in_stream.bin_len +
                  chunk->out_stream.txt_len + chunk->out_stream.bin_len;
    return used <= b.size - b.rem;
}

bool vesk_json_chunk_is_empty(const vesk_json_chunk *chunk)
{
    return chunk->budget.rem == chunk->budget.size;
}

bool vesk_json_chunk_is_pending(const vesk_json_chunk *chunk)
{
    return vesk_json_stream_is_pending(&chunk->in_stream) ||
           vesk_json_stream_is_pending(&chunk->out_stream);
}

bool vesk_json_chunk_write(vesk_json_chunk *chunk, const vesk_pkt *pkt, vesk_pkt_pos *pos,
                           const vesk_pkt_pos *end)
{
    const vesk_json_budget_mark before = chunk->budget.mark();
    vesk_pkt_pos p = *pos;
    bool done, progress = false;
    if (pkt->type == VESK_PKT_WINDOW)
        done = write_window(chunk, pkt, &p, end);
    else if (pkt->type == VESK_PKT_IO)
        done = write_io(chunk, pkt, &p, end, &progress);
    else
        done = false;
    if (!done && !progress && vesk_pkt_pos_cmp(&p, pos) == 0) {
        chunk->budget.rewind(before);
        return false;
    }
    // Keep what was written, also after a partial write.
    *pos = p;
    return done;
}

void vesk_json_chunk_flush(vesk_json_chunk *chunk)
{
    chunk->budget.end_runs();
}

bool vesk_json_chunk_cut(vesk_json_chunk *chunk)
{
    const vesk_json_budget_mark before = chunk->budget.mark();
    if (vesk_json_stream_cut(&chunk->in_stream, chunk->budget) &&
        vesk_json_stream_cut(&chunk->out_stream, chunk->budget))
        return true;
    chunk->budget.rewind(before);
    return false;
}

bool vesk_json_chunk_cut_stream(vesk_json_chunk *chunk, bool output)
{
    return vesk_json_stream_cut(output ? &chunk->out_stream : &chunk->in_stream, chunk->budget);
}

void vesk_json_chunk_empty(vesk_json_chunk *chunk)
{
    chunk->budget.empty();
    vesk_json_stream_empty(&chunk->in_stream);
    vesk_json_stream_empty(&chunk->out_stream);
}
