// The player's keyboard: single-key commands and the escape-sequence filter.
#include "play/keys.h"

#include <cerrno>
#include <unistd.h>

#include "lib/grc.h"
#include "lib/time_value.h"

namespace {

// Bytes of the keyboard commands.
constexpr unsigned char KEY_ESC = 27;
constexpr unsigned char KEY_BEL = 7;
constexpr unsigned char KEY_DEL = 127;

using esc_state = vesk_play_keys::esc_state;

// True when the byte is a command byte; otherwise the filter consumed it.
bool esc_filter(vesk_play_keys *k, unsigned char b)
{
    // The state is kept in k, so a sequence split over several reads resumes at the byte where it
    // broke off.
    switch (k->esc) {
    case esc_state::ground:
        if (b == KEY_ESC) {
            k->esc = esc_state::escape;
            return false;
        }
        return true;
    case esc_state::escape:
        if (b == KEY_ESC)
            return false;
        // Ground is the default, so a two-byte sequence ends here. ESC followed by q is swallowed
        // and does not quit, while a byte outside '0' to '~', such as a space, still counts as a
        // command.
        k->esc = esc_state::ground;
        if (b == '[' || b == 'O')
            k->esc = esc_state::params;
        else if (b == ']')
            k->esc = esc_state::str_bel;
        else if (b == 'P')
            k->esc = esc_state::str_esc;
        else if (b < '0' || b > '~')
            return true;
        return false;
    case esc_state::params:
        // In ESC [ 1 ; 5 C the bytes 1, ; and 5 are consumed here, and C then ends the sequence.
        if (b <= 63 || b == KEY_DEL)
            return false;
        if (b == 'M') {
            k->esc = esc_state::mouse;
            // The three bytes after M may have any value, even that of q, so they are counted off
            // rather than examined.
            k->mouse_left = 3;
            return false;
        }
        k->esc = esc_state::ground;
        return b >= 128;
    case esc_state::str_bel:
        if (b == KEY_BEL)
            k->esc = esc_state::ground;
        else if (b == KEY_ESC)
            k->esc = esc_state::escape;
        return false;
    case esc_state::str_esc:
        if (b == KEY_ESC)
            k->esc = esc_state::escape;
        return false;
    case esc_state::mouse:
        if (--k->mouse_left == 0)
            k->esc = esc_state::ground;
        return false;
    }
    return false;
}

// The speed keys: multiply by factor unless the result leaves the limits.
void speed_scale(vesk_play_ctl *ctl, double factor)
{
    // A result outside the limits is refused, not clamped: from 3 the speed goes to 6 and 12, and
    // the next doubling to 24 leaves it at 12.
    double speed = vesk_timespec_to_fp(&ctl->speed) * factor;
    if (speed >= VESK_PLAY_SPEED_MIN && speed <= VESK_PLAY_SPEED_MAX)
        ctl->speed = vesk_play_speed_value(speed);
}

// One command byte (after the escape filter).
vesk_play_key_effect command(vesk_play_keys *k, vesk_play_ctl *ctl, unsigned char b)
{
    if ((b >= '0' && b <= '9') || b == ':') {
        if (!k->got_ts)
            vesk_timestr_parser_reset(&k->timestr);
        // Once the parser returns false, the next digit or colon resets it and starts a new
        // string.
        k->got_ts = vesk_timestr_parser_feed(&k->timestr, char(b));
        return vesk_play_key_effect::none;
    }
    // Any other command byte ends the typed time, so after 1, 2, x a G goes to the end, not to 12.
    bool got_ts = k->got_ts;
    k->got_ts = false;
    switch (b) {
    case ' ':
    case 'p':
        ctl->paused = !ctl->paused;
        return ctl->paused ? vesk_play_key_effect::none : vesk_play_key_effect::resumed;
    case '.': ctl->skip = true; break;
    case 'q':
        if (!ctl->persist)
            return vesk_play_key_effect::quit;
        break;
    case '{': speed_scale(ctl, 1 / VESK_PLAY_SPEED_STEP); break;
    case '}': speed_scale(ctl, VESK_PLAY_SPEED_STEP); break;
    case KEY_DEL: ctl->speed = {1, 0}; break;
    case 'G': {
        if (!got_ts) {
            ctl->goto_active = true;
            ctl->goto_ts = vesk_timespec_max;
            break;
        }
        struct timespec ts;
        // A time that does not parse, or is not later than the point reached, cancels a
        // fast-forward already under way.
        if (vesk_timestr_parser_yield(&k->timestr, &ts) &&
            vesk_timespec_cmp(&ts, &ctl->pkt_last_ts) > 0) {
            ctl->goto_active = true;
            ctl->goto_ts = ts;
        } else {
            ctl->goto_active = false;
        }
        break;
    }
    default: break;
    }
    return vesk_play_key_effect::none;
}

}  // namespace

struct timespec vesk_play_speed_value(double speed)
{
    struct timespec ts;
    vesk_timespec_from_fp(vesk_timespec_fp_cap(speed), &ts);
    vesk_timespec_add(&ts, &vesk_timespec_zero, &ts);
    return ts;
}

vesk_play_key_effect vesk_play_keys_feed(vesk_play_keys *keys, vesk_play_ctl *ctl, unsigned char b)
{
    if (!esc_filter(keys, b))
        return vesk_play_key_effect::none;
    return command(keys, ctl, b);
}

vesk_grc vesk_play_keys_read(vesk_errs **errs, vesk_play_keys *keys, vesk_play_ctl *ctl,
                             bool *pquit, bool *presumed, bool *pended)
{
    // The caller must clear *pquit first, or nothing is read; the three flags are only ever set
    // here. Reading single bytes leaves whatever follows the quit key unread.
    while (!*pquit) {
        unsigned char b;
        ssize_t n = read(STDIN_FILENO, &b, 1);
        if (n == 0) {
            *pended = true;
            return 0;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Running out of waiting bytes is the normal way out and counts as success.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed reading stdin");
        }
        switch (vesk_play_keys_feed(keys, ctl, b)) {
        case vesk_play_key_effect::quit: *pquit = true; break;
        case vesk_play_key_effect::resumed: *presumed = true; break;
        case vesk_play_key_effect::none: break;
        }
    }
    return 0;
}
