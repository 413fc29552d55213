// libFuzzer target of the player's keyboard decoder: any bytes on standard
// input leave the playback state within its limits and never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "lib/time_value.h"
#include "play/keys.h"

namespace {

// Within what one pipe holds, so that writing never blocks.
constexpr size_t MAX_INPUT = 4096;

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > MAX_INPUT)
        return 0;
    int fds[2];
    check(pipe(fds) == 0);
    int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
    check(write(fds[1], data, size) == ssize_t(size));
    close(fds[1]);

    vesk_play_keys keys;
    vesk_play_ctl ctl;
    vesk_errs *errs = nullptr;
    bool quit = false, resumed = false, ended = false;
    vesk_grc grc = vesk_play_keys_read(&errs, &keys, &ctl, &quit, &resumed, &ended);

    check(grc == 0 && errs == nullptr);
    check(quit || ended);
    double speed = vesk_timespec_to_fp(&ctl.speed);
    check(speed >= VESK_PLAY_SPEED_MIN && speed <= VESK_PLAY_SPEED_MAX);
    check(vesk_timespec_is_valid(&ctl.goto_ts) && !vesk_timespec_is_negative(&ctl.goto_ts));
    check(!keys.got_ts || vesk_timestr_parser_is_valid(&keys.timestr));

    dup2(saved, STDIN_FILENO);
    close(saved);
    return 0;
}
