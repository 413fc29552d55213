// Packets (a window-size change or a run of terminal bytes with its time)
// and positions inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Packet types, as stored in the type fields.
enum vesk_pkt_type : int32_t {
    VESK_PKT_VOID = 0,    // no packet: initial and cleaned-up state
    VESK_PKT_WINDOW = 1,  // terminal window size
    VESK_PKT_IO = 2,      // bytes of terminal input or output
};

// Window data of a packet.
struct vesk_pkt_window {
    uint16_t width;   // columns
    uint16_t height;  // rows
};

// I/O data of a packet. Length 0 is an end-of-file packet (one direction has
// ended): buf null, buf_owned false.
struct vesk_pkt_io {
    bool output;     // true: program output for the terminal; false: user input
    uint8_t *buf;    // the bytes (malloc'd when owned)
    bool buf_owned;  // the packet owns buf and vesk_pkt_cleanup frees it;
                     // otherwise buf lives only until the producer's next
                     // read or its destruction: copy what must outlive that
    size_t len;      // bytes in buf
};

struct vesk_pkt {
    struct timespec timestamp;       // recording clock (monotonic in the
                                     // recorder, recorded time in the player)
    struct timespec real_timestamp;  // wall clock
    vesk_pkt_type type;
    union {
        vesk_pkt_window window;  // VESK_PKT_WINDOW only
        vesk_pkt_io io;          // VESK_PKT_IO only
    } data;
};

// A cursor over one packet: how much of it has been consumed.
struct vesk_pkt_pos {
    vesk_pkt_type type;  // type of the packet; void until first moved
    size_t val;          // I/O: byte offset 0..len; window: 0 or 1; void: 0
};

// The void position, the starting value of every position.
inline constexpr vesk_pkt_pos VESK_PKT_POS_VOID = {VESK_PKT_VOID, 0};

// Preconditions of everything below (not checked): packets and positions are
// valid, a position is void or of its packet's type, compared positions
// belong to one packet, a move keeps the position reachable. No allocation.

bool vesk_pkt_type_is_valid(int32_t type);  // type < 3 (and >= 0)
// "void", "window", "I/O", or "unknown" for any other value.
const char *vesk_pkt_type_to_str(int32_t type);

// Clears the whole packet: void, zero timestamps.
void vesk_pkt_init(vesk_pkt *pkt);
void vesk_pkt_init_window(vesk_pkt *pkt, const struct timespec *timestamp,
                          const struct timespec *real_timestamp, uint16_t width, uint16_t height);
void vesk_pkt_init_eof(vesk_pkt *pkt, const struct timespec *timestamp,
                       const struct timespec *real_timestamp, bool output);
// The data is not copied; with buf_owned the packet takes it over.
void vesk_pkt_init_io(vesk_pkt *pkt, const struct timespec *timestamp,
                      const struct timespec *real_timestamp, bool output, uint8_t *buf,
                      bool buf_owned, size_t len);

// Exists, type 0..2, and an I/O packet of non-zero length has data.
bool vesk_pkt_is_valid(const vesk_pkt *pkt);
bool vesk_pkt_is_void(const vesk_pkt *pkt);
bool vesk_pkt_is_eof(const vesk_pkt *pkt);  // I/O of length 0
// Type and timestamp equal, and window size or direction, length and bytes
// equal; real_timestamp and buf_owned take no part.
bool vesk_pkt_is_equal(const vesk_pkt *a, const vesk_pkt *b);
// Frees owned I/O data, then vesk_pkt_init.
void vesk_pkt_cleanup(vesk_pkt *pkt);

// Exists, type 0..2, val 0 when void and <= 1 for a window.
bool vesk_pkt_pos_is_valid(const vesk_pkt_pos *pos);
// Some of the packet lies at or after the position: void position: the
// packet is not void; window: val == 0; I/O: val < len.
bool vesk_pkt_pos_is_in(const vesk_pkt_pos *pos, const vesk_pkt *pkt);
// Negation of vesk_pkt_pos_is_in.
bool vesk_pkt_pos_is_past(const vesk_pkt_pos *pos, const vesk_pkt *pkt);
// The position can lie on the packet: void: val == 0; window: val <= 1;
// I/O: val <= len.
bool vesk_pkt_pos_is_reachable(const vesk_pkt_pos *pos, const vesk_pkt *pkt);
// Compares val alone: -1, 0, 1.
int vesk_pkt_pos_cmp(const vesk_pkt_pos *a, const vesk_pkt_pos *b);
// A void position takes the packet's type at 0; then val += off.
void vesk_pkt_pos_move(vesk_pkt_pos *pos, const vesk_pkt *pkt, int64_t off);
// A void position takes the packet's type; then val = 0 (void), 1 (window)
// or len (I/O).
void vesk_pkt_pos_move_past(vesk_pkt_pos *pos, const vesk_pkt *pkt);
