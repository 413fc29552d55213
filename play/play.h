// The playback session of vesk-play: builds the log reader and message
// source from the configuration, puts the terminal into raw mode and plays
// the recorded output at the recorded pace, under keyboard control.
#pragma once

#include <csignal>
#include <cstddef>
#include <json-c/json.h>

#include "lib/errs.h"
#include "lib/source.h"
#include "play/fd_json_reader.h"
#include "play/json_reader.h"
#include "play/keys.h"
#include "play/playback.h"
#include "play/settings.h"

// The whole session for a merged configuration: refuses positional
// arguments ("Positional arguments are not accepted\n" + help), acts on
// "help", "version" and "configuration", and otherwise prints the warnings
// gathered on the stack, sets up and plays. Always cleans up (the terminal,
// standard input's flags and the signal actions are put back on every way
// out) and finally writes ESC "[0m" ESC "[?25h" and a line feed to standard
// output (after the usage text, the version or the configuration only when
// standard output is a terminal). Returns 0 and stores in *pexit_signum the
// termination signal that ended playback (0 for none), or a failure code
// with the messages pushed. When SIGPIPE had its default action, a write to
// a pipe whose reader has gone ends playback with SIGPIPE as its signal, so
// that the process dies by it after the clean-up like any other filter.
vesk_grc vesk_play(vesk_errs **errs, const char *help, json_object *conf, int *pexit_signum);

// How the readers made by the functions below wait and warn: with a wait
// mask a read returns the errno-range EINTR code as soon as a signal came
// (see the readers); warn gets the file reader's warnings. All may be null.
struct vesk_play_reading {
    const sigset_t *wait_mask;
    vesk_fd_json_reader_warn_fn warn;
    void *warn_ctx;
};

// Build the log reader the settings name ("file" or "es") with its
// section's parameters, or the message source over it. On success the new
// object is the caller's (vesk_play_create_log_source also stores the
// reader that the new source owns in *pview, when pview is not null); on
// failure the messages are pushed and nothing is stored.
vesk_grc vesk_play_create_json_reader(vesk_errs **errs, vesk_json_reader_ptr *preader,
                                      const vesk_play_settings &settings,
                                      const vesk_play_reading *how);
vesk_grc vesk_play_create_file_json_reader(vesk_errs **errs, vesk_json_reader_ptr *preader,
                                           const vesk_play_settings &settings,
                                           const vesk_play_reading *how);
vesk_grc vesk_play_create_es_json_reader(vesk_errs **errs, vesk_json_reader_ptr *preader,
                                         const vesk_play_settings &settings,
                                         const vesk_play_reading *how);
vesk_grc vesk_play_create_log_source(vesk_errs **errs, vesk_source_ptr *psource,
                                     const vesk_play_settings &settings,
                                     const vesk_play_reading *how, vesk_json_reader **pview);
