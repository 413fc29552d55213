// The player's keyboard: single-key commands read from standard input, with
// the escape-sequence filter that keeps the bytes of cursor keys, function
// keys, terminal replies and mouse reports from being taken for commands.
#pragma once

#include <ctime>

#include "lib/errs.h"
#include "play/timestr.h"

// Limits of the speed keys.
inline constexpr double VESK_PLAY_SPEED_MIN = 1.0 / 16;
inline constexpr double VESK_PLAY_SPEED_MAX = 16;
inline constexpr double VESK_PLAY_SPEED_STEP = 2;

// What the commands control; the playback loop reads and changes it too.
struct vesk_play_ctl {
    struct timespec speed = {1, 0};        // speed multiplier
    bool paused = false;                   // playback paused
    bool skip = false;                     // play the next packet without waiting
    bool goto_active = false;              // fast-forwarding to goto_ts
    struct timespec goto_ts = {0, 0};      // fast-forward target, recording time
    bool persist = false;                  // the quit key is off
    struct timespec pkt_last_ts = {0, 0};  // recording time reached by playback
};

// The keyboard's own state; it lives across reads, since a sequence or a
// typed time may arrive in pieces.
struct vesk_play_keys {
    enum class esc_state { ground, escape, params, str_bel, str_esc, mouse };
    esc_state esc = esc_state::ground;  // where the escape filter stands
    int mouse_left = 0;                 // bytes of a mouse report still to consume
    bool got_ts = false;                // a time string is being typed
    vesk_timestr_parser timestr = {};   // the typed time string
};

// A speed as a normal time value, clamped to the representable range.
struct timespec vesk_play_speed_value(double speed);

// What a key asks of the loop besides the changes to the controls.
enum class vesk_play_key_effect {
    none,
    quit,     // the quit key (not with persist)
    resumed,  // playback was paused and is resumed: its timing starts from now
};

// Feeds one byte typed: the filter first, then the command (space and p
// pause or resume, . skips, { and } halve and double the speed within the
// limits, DEL resets it, digits and : type a time, G seeks to it or to the
// end, q quits).
vesk_play_key_effect vesk_play_keys_feed(vesk_play_keys *keys, vesk_play_ctl *ctl, unsigned char b);

// Reads every byte waiting on the non-blocking standard input and feeds it,
// stopping at a quit (*pquit set). *presumed is set when a key resumed
// playback; *pended when standard input reported end of file. Returns 0, or
// the errno-range code with "Failed reading stdin" pushed.
vesk_grc vesk_play_keys_read(vesk_errs **errs, vesk_play_keys *keys, vesk_play_ctl *ctl,
                             bool *pquit, bool *presumed, bool *pended);
