// The service a message chunk offers its two stream encoders (payload space,
// the timing string and the message clock), and the transactions they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Transactions. Every transactional operation takes a transaction word by
// value: bits 0-29 hold the depth (how many transactional operations of the
// same transaction are active above this one), bits 30-31 the store index
// (0-3), which selects one of four save slots in every object. A top-level
// caller passes 0. An operation called at depth 0 saves the state of every
// object of its chunk first and, when it ends, releases the saved state on
// success or restores it on failure; nested operations (depth > 0) only
// report their result, so a failure anywhere rolls back the whole outermost
// step and leaves the chunk and both streams exactly as before.
typedef uint32_t vesk_json_trx;

enum vesk_json_trx_action : int {
    VESK_JSON_TRX_SAVE = 0,     // copy the transactional fields into a store
    VESK_JSON_TRX_RESTORE = 1,  // copy them back
    VESK_JSON_TRX_RELEASE = 2,  // forget the store
};

inline constexpr unsigned VESK_JSON_TRX_STORE_NUM = 4;
inline constexpr vesk_json_trx VESK_JSON_TRX_DEPTH_MASK = 0x3fffffffu;

inline unsigned vesk_json_trx_depth(vesk_json_trx trx) { return trx & VESK_JSON_TRX_DEPTH_MASK; }
inline unsigned vesk_json_trx_store(vesk_json_trx trx) { return trx >> 30; }
inline vesk_json_trx vesk_json_trx_make(unsigned store, unsigned depth)
{
    return (static_cast<vesk_json_trx>(store) << 30) | (depth & VESK_JSON_TRX_DEPTH_MASK);
}

// An act function: saves, restores or releases obj's state in store `store`
// and forwards the same request to the objects linked to obj. Each object
// acts at most once per request (a bit per store in its trx_mask), so a
// request may start from any object of a chunk.
typedef void (*vesk_json_trx_act_fn)(unsigned store, vesk_json_trx_action action, void *obj);

// Step 1 of every act function: updates the object's trx_mask for the
// request and says whether the object is to act (false: it already has).
inline bool vesk_json_trx_mark(uint32_t *mask, unsigned store, vesk_json_trx_action action)
{
    const uint32_t bit = 1u << store;
    if (action == VESK_JSON_TRX_SAVE) {
        if ((*mask & bit) != 0)
            return false;
        *mask |= bit;
    } else {
        if ((*mask & bit) == 0)
            return false;
        *mask &= ~bit;
    }
    return true;
}

// Runs one transactional operation on obj: begin() before the work (saves
// at depth 0) returns the word for nested calls; end() after it (releases or
// restores at depth 0) returns ok.
struct vesk_json_trx_scope {
    vesk_json_trx outer;  // the caller's word
    vesk_json_trx_act_fn act;
    void *obj;

    vesk_json_trx begin() const
    {
        if (vesk_json_trx_depth(outer) == 0)
            act(vesk_json_trx_store(outer), VESK_JSON_TRX_SAVE, obj);
        return outer + 1;
    }
    bool end(bool ok) const
    {
        if (vesk_json_trx_depth(outer) == 0)
            act(vesk_json_trx_store(outer), ok ? VESK_JSON_TRX_RELEASE : VESK_JSON_TRX_RESTORE,
                obj);
        return ok;
    }
};

struct vesk_json_dispatcher;

// Moves the container's clock to ts, writing a delay record (and first
// ending both streams' runs) when it moves by a millisecond or more.
// Transactional. False when the record does not fit.
typedef bool (*vesk_json_dispatcher_advance_fn)(vesk_json_trx trx, vesk_json_dispatcher *d,
                                                const struct timespec *ts);
// Takes len bytes from the remaining payload; false (nothing taken) when they
// are not available.
typedef bool (*vesk_json_dispatcher_reserve_fn)(vesk_json_dispatcher *d, size_t len);
// Appends len bytes, reserved before, to the timing string.
typedef void (*vesk_json_dispatcher_write_fn)(vesk_json_dispatcher *d, const char *buf,
                                              size_t len);
// The payload bytes not yet reserved, before any pending restatement of the
// window size. A stream uses it to encode without a transaction per
// sequence, and only once it has reserved something in the message, when no
// restatement can be pending any more.
typedef size_t (*vesk_json_dispatcher_room_fn)(const vesk_json_dispatcher *d);

// The dispatcher record: the first member of its container (the chunk).
struct vesk_json_dispatcher {
    vesk_json_dispatcher_advance_fn advance;
    vesk_json_dispatcher_reserve_fn reserve;
    vesk_json_dispatcher_write_fn write;
    vesk_json_trx_act_fn act;             // always vesk_json_dispatcher_trx_act
    void *container;                      // the object implementing the service
    vesk_json_trx_act_fn *container_act;  // the container's act member
    vesk_json_dispatcher_room_fn room;
};

// Fills the record; act becomes vesk_json_dispatcher_trx_act.
void vesk_json_dispatcher_init(vesk_json_dispatcher *d, vesk_json_dispatcher_advance_fn advance,
                               vesk_json_dispatcher_reserve_fn reserve,
                               vesk_json_dispatcher_write_fn write,
                               vesk_json_dispatcher_room_fn room, void *container,
                               vesk_json_trx_act_fn *container_act);

// Every field is set.
bool vesk_json_dispatcher_is_valid(const vesk_json_dispatcher *d);

// Forwards a transaction request to the container: (*container_act)(store,
// action, container). obj is the dispatcher.
void vesk_json_dispatcher_trx_act(unsigned store, vesk_json_trx_action action, void *obj);

inline bool vesk_json_dispatcher_advance(vesk_json_trx trx, vesk_json_dispatcher *d,
                                         const struct timespec *ts)
{
    return d->advance(trx, d, ts);
}
inline bool vesk_json_dispatcher_reserve(vesk_json_dispatcher *d, size_t len)
{
    return d->reserve(d, len);
}
inline void vesk_json_dispatcher_write(vesk_json_dispatcher *d, const char *buf, size_t len)
{
    d->write(d, buf, len);
}
inline size_t vesk_json_dispatcher_room(const vesk_json_dispatcher *d) { return d->room(d); }
