// The direct encoding of the stream encoder: whole runs of sequences encoded
// straight into a stream's buffers, with one reservation for all of them
// instead of a mark, a reservation and a call per character.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/pkt.h"
#include "rec/json_stream.h"

// Encodes whole sequences of the len bytes at buf straight into the stream's
// buffers and reserves their cost from the budget at once, while the room
// left exceeds the most one sequence can take: the same bytes, counts,
// records and reservations as sequence by sequence (vesk_json_stream_write
// with the direct encoding off). Only for data whose packet time (pkt's
// timestamp) the budget's clock has already reached, so that no delay
// record can come, and with nothing pending in the stream. Stops before a
// sequence that the data leaves incomplete. Returns the bytes consumed;
// sets *full when it stopped before a sequence that does not fit into the
// room left.
size_t vesk_json_batch_write(vesk_json_stream *s, vesk_json_budget &budget, const vesk_pkt *pkt,
                             const uint8_t *buf, size_t len, bool *full);
