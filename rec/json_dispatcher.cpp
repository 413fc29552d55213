// The service a message chunk offers its stream encoders.
#include "rec/json_dispatcher.h"

void vesk_json_dispatcher_init(vesk_json_dispatcher *d, vesk_json_dispatcher_advance_fn advance,
                               vesk_json_dispatcher_reserve_fn reserve,
                               vesk_json_dispatcher_write_fn write,
                               vesk_json_dispatcher_room_fn room, void *container,
                               vesk_json_trx_act_fn *container_act)
{
    d->advance = advance;
    d->reserve = reserve;
    d->write = write;
    d->act = vesk_json_dispatcher_trx_act;
    d->container = container;
    d->container_act = container_act;
    d->room = room;
}

bool vesk_json_dispatcher_is_valid(const vesk_json_dispatcher *d)
{
    return d != nullptr && d->advance != nullptr && d->reserve != nullptr && d->write != nullptr &&
           d->act != nullptr && d->container != nullptr && d->container_act != nullptr &&
           d->room != nullptr;
}

void vesk_json_dispatcher_trx_act(unsigned store, vesk_json_trx_action action, void *obj)
{
    auto *d = static_cast<vesk_json_dispatcher *>(obj);
    (*d->container_act)(store, action, d->container);
}
