// Start-up and exit steps that the terminal programs' entries take the same
// way: refilling closed standard descriptors, taking the locale, printing the
// error stack and choosing the exit status.
#pragma once

#include "lib/errs.h"
#include "lib/grc.h"
#include "lib/misc.h"

// Refills closed standard descriptors from /dev/null, so that nothing opened
// later takes their numbers. When fds_out is not null, fds_out[0..2] receive
// 0, 1 and 2, or -1 for each one that was closed at start (a recording treats
// it as absent). Returns 0, or the errno-range code with "Failed opening
// /dev/null" pushed.
vesk_grc vesk_entry_fill_std_fds(vesk_errs **errs, int fds_out[3]);

// Takes the locale of every category from the environment. Returns 0, or on
// failure pushes "Failed setting locale from environment variables" (after
// the errno-range code, EINVAL when errno is clear, when with_code is true)
// and returns that code, or VESK_RC_FAILURE when with_code is false.
vesk_grc vesk_entry_set_locale(vesk_errs **errs, bool with_code);

// The start every terminal entry takes, in this order: closed standard
// descriptors refilled (fds_out as for vesk_entry_fill_std_fds), the locale
// taken (with_code as for vesk_entry_set_locale), the configuration loaded by
// load(errs), and the locale's character set checked. Returns 0 or the code
// of the first failure; what load stored is the caller's either way.
template <typename Load>
vesk_grc vesk_entry_start(vesk_errs **errs, int fds_out[3], bool with_code, Load &&load)
{
    vesk_grc grc = vesk_entry_fill_std_fds(errs, fds_out);
    if (grc == 0)
        grc = vesk_entry_set_locale(errs, with_code);
    if (grc == 0)
        grc = load(errs);
    if (grc == 0)
        grc = vesk_check_locale_charset(errs);
    return grc;
}

// Ends an entry: prints the error stack to standard error and destroys it;
// when signum is not 0, raises that signal again (its default action is back
// in place, so the process normally ends by it). Returns the exit status: 1
// when grc is a failure, else 128 plus the signal that killed the program
// run, else the exit status in status (a wait status).
int vesk_entry_exit(vesk_errs **errs, vesk_grc grc, int status, int signum);

// What a recorder's entry does between start and exit: on success stores the
// recorded program's wait status in *pstatus and the exit signal that ended
// the recording (or 0) in *psignum; returns 0 or the code of the first
// failure.
typedef vesk_grc (*vesk_entry_run_fn)(vesk_errs **errs, int argc, char **argv, int *pstatus,
                                      int *psignum);

// A main: runs fn with an empty error stack, a wait status of 1 and no
// signal, then ends as vesk_entry_exit does; returns the exit status.
int vesk_entry_run(int argc, char **argv, vesk_entry_run_fn fn);
