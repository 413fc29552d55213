// Packets and positions inside them.
#include "lib/pkt.h"

#include <cstdlib>
#include <cstring>

bool vesk_pkt_type_is_valid(int32_t type)
{
    return type >= 0 && type < 3;
}

const char *vesk_pkt_type_to_str(int32_t type)
{
    switch (type) {
    case VESK_PKT_VOID: return "void";
    case VESK_PKT_WINDOW: return "window";
    case VESK_PKT_IO: return "I/O";
    default: return "unknown";
    }
}

void vesk_pkt_init(vesk_pkt *pkt)
{
    memset(pkt, 0, sizeof(*pkt));
}

void vesk_pkt_init_window(vesk_pkt *pkt, const struct timespec *timestamp,
                          const struct timespec *real_timestamp, uint16_t width, uint16_t height)
{
    vesk_pkt_init(pkt);
    pkt->timestamp = *timestamp;
    pkt->real_timestamp = *real_timestamp;
    pkt->type = VESK_PKT_WINDOW;
    pkt->data.window.width = width;
    pkt->data.window.height = height;
}

void vesk_pkt_init_eof(vesk_pkt *pkt, const struct timespec *timestamp,
                       const struct timespec *real_timestamp, bool output)
{
    vesk_pkt_init_io(pkt, timestamp, real_timestamp, output, nullptr, false, 0);
}

void vesk_pkt_init_io(vesk_pkt *pkt, const struct timespec *timestamp,
                      const struct timespec *real_timestamp, bool output, uint8_t *buf,
                      bool buf_owned, size_t len)
{
    vesk_pkt_init(pkt);
    pkt->timestamp = *timestamp;
    pkt->real_timestamp = *real_timestamp;
    pkt->type = VESK_PKT_IO;
    pkt->data.io.output = output;
    pkt->data.io.buf = buf;
    pkt->data.io.buf_owned = buf_owned;
    pkt->data.io.len = len;
}

bool vesk_pkt_is_valid(const vesk_pkt *pkt)
{
    if (pkt == nullptr || !vesk_pkt_type_is_valid(pkt->type))
        return false;
    return pkt->type != VESK_PKT_IO || pkt->data.io.len == 0 || pkt->data.io.buf != nullptr;
}

bool vesk_pkt_is_void(const vesk_pkt *pkt)
{
    return pkt->type == VESK_PKT_VOID;
}

bool vesk_pkt_is_eof(const vesk_pkt *pkt)
{
    return pkt->type == VESK_PKT_IO && pkt->data.io.len == 0;
}

bool vesk_pkt_is_equal(const vesk_pkt *a, const vesk_pkt *b)
{
    if (a->type != b->type || a->timestamp.tv_sec != b->timestamp.tv_sec ||
        a->timestamp.tv_nsec != b->timestamp.tv_nsec)
        return false;
    switch (a->type) {
    case VESK_PKT_WINDOW:
        return a->data.window.width == b->data.window.width &&
               a->data.window.height == b->data.window.height;
    case VESK_PKT_IO:
        return a->data.io.output == b->data.io.output && a->data.io.len == b->data.io.len &&
               (a->data.io.len == 0 || memcmp(a->data.io.buf, b->data.io.buf, a->data.io.len) == 0);
    default: return true;
    }
}

void vesk_pkt_cleanup(vesk_pkt *pkt)
{
    if (pkt->type == VESK_PKT_IO && pkt->data.io.buf_owned)
        free(pkt->data.io.buf);
    vesk_pkt_init(pkt);
}

bool vesk_pkt_pos_is_valid(const vesk_pkt_pos *pos)
{
    if (pos == nullptr || !vesk_pkt_type_is_valid(pos->type))
        return false;
    switch (pos->type) {
    case VESK_PKT_VOID: return pos->val == 0;
    case VESK_PKT_WINDOW: return pos->val <= 1;
    default: return true;
    }
}

bool vesk_pkt_pos_is_in(const vesk_pkt_pos *pos, const vesk_pkt *pkt)
{
    switch (pos->type) {
    case VESK_PKT_VOID: return pkt->type != VESK_PKT_VOID;
    case VESK_PKT_WINDOW: return pos->val == 0;
    default: return pos->val < pkt->data.io.len;
    }
}

bool vesk_pkt_pos_is_past(const vesk_pkt_pos *pos, const vesk_pkt *pkt)
{
    return !vesk_pkt_pos_is_in(pos, pkt);
}

bool vesk_pkt_pos_is_reachable(const vesk_pkt_pos *pos, const vesk_pkt *pkt)
{
    switch (pos->type) {
    case VESK_PKT_VOID: return pos->val == 0;
    case VESK_PKT_WINDOW: return pos->val <= 1;
    default: return pos->val <= pkt->data.io.len;
    }
}

int vesk_pkt_pos_cmp(const vesk_pkt_pos *a, const vesk_pkt_pos *b)
{
    if (a->val == b->val)
        return 0;
    return a->val < b->val ? -1 : 1;
}

void vesk_pkt_pos_move(vesk_pkt_pos *pos, const vesk_pkt *pkt, int64_t off)
{
    if (pos->type == VESK_PKT_VOID) {
        pos->type = pkt->type;
        pos->val = 0;
    }
    pos->val += static_cast<size_t>(off);  // wraps back for a negative offset
}

void vesk_pkt_pos_move_past(vesk_pkt_pos *pos, const vesk_pkt *pkt)
{
    if (pos->type == VESK_PKT_VOID)
        pos->type = pkt->type;
    switch (pkt->type) {
    case VESK_PKT_VOID: pos->val = 0; break;
    case VESK_PKT_WINDOW: pos->val = 1; break;
    default: pos->val = pkt->data.io.len; break;
    }
}
