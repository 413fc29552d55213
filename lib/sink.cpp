// Packet sinks: generic operations dispatching through the type record.
#include "lib/sink.h"

#include "lib/misc.h"

bool vesk_sink_type_is_valid(const vesk_sink_type *type)
{
    return type != nullptr && type->size != 0 && type->init != nullptr &&
           type->write != nullptr;
}

vesk_grc vesk_sink_create(vesk_sink **psink, const vesk_sink_type *type, ...)
{
    va_list ap;
    va_start(ap, type);
    vesk_grc grc = vesk_obj_create(psink, type, ap);
    va_end(ap);
    return grc;
}

bool vesk_sink_is_valid(const vesk_sink *sink)
{
    return sink != nullptr && vesk_sink_type_is_valid(sink->type) &&
           (sink->type->is_valid == nullptr || sink->type->is_valid(sink));
}

vesk_grc vesk_sink_write(vesk_sink *sink, const vesk_pkt *pkt, vesk_pkt_pos *pos,
                         const vesk_pkt_pos *end)
{
    vesk_pkt_pos past = VESK_PKT_POS_VOID;
    if (end == nullptr) {
        vesk_pkt_pos_move_past(&past, pkt);
        end = &past;
    }
    if (pos != nullptr)
        return sink->type->write(sink, pkt, pos, end);

    const vesk_grc eintr = vesk_grc_from_errno(EINTR);
    vesk_pkt_pos whole = VESK_PKT_POS_VOID;
    vesk_grc grc;
    do {
        grc = sink->type->write(sink, pkt, &whole, end);
    } while ((grc == 0 || grc == eintr) && vesk_pkt_pos_is_in(&whole, pkt));
    return grc;
}

vesk_grc vesk_sink_cut(vesk_sink *sink)
{
    return sink->type->cut != nullptr ? sink->type->cut(sink) : 0;
}

vesk_grc vesk_sink_flush(vesk_sink *sink)
{
    return sink->type->flush != nullptr ? sink->type->flush(sink) : 0;
}

void vesk_sink_io_close(vesk_sink *sink, bool output)
{
    if (sink->type->io_close != nullptr)
        sink->type->io_close(sink, output);
}

void vesk_sink_destroy(vesk_sink *sink)
{
    vesk_obj_destroy(sink);
}
