// Packet sinks: writing a whole packet, or up to a position, through a sink.
#include "lib/sink.h"

vesk_grc vesk_sink_write(vesk_sink *sink, const vesk_pkt *pkt, vesk_pkt_pos *pos,
                         const vesk_pkt_pos *end)
{
    vesk_pkt_pos past = VESK_PKT_POS_VOID;
    if (end == nullptr) {
        vesk_pkt_pos_move_past(&past, pkt);
        end = &past;
    }
    if (pos != nullptr)
        return sink->write(pkt, pos, end);

    const vesk_grc eintr = vesk_grc_from_errno(EINTR);
    vesk_pkt_pos whole = VESK_PKT_POS_VOID;
    vesk_grc grc;
    do {
        grc = sink->write(pkt, &whole, end);
    } while ((grc == 0 || grc == eintr) && vesk_pkt_pos_is_in(&whole, pkt));
    return grc;
}
