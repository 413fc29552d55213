// The playback session of vesk-play: builds the log reader and message
// source from the configuration, puts the terminal into raw mode and plays
// the recorded output at the recorded pace, under keyboard control.
#pragma once

#include <csignal>
#include <cstddef>
#include <ctime>
#include <json-c/json.h>
#include <termios.h>

#include "lib/errs.h"
#include "lib/source.h"
#include "play/json_reader.h"
#include "play/timestr.h"

// Process-wide state: one playback per process. vesk_play_cleanup puts the
// flags and the speed back to their initial values.
extern struct timespec vesk_play_speed;       // speed multiplier, initially 1
extern bool vesk_play_follow;                 // wait for new messages at the end
extern bool vesk_play_paused;                 // playback paused
extern bool vesk_play_persist;                // quit key and keyboard signals off
extern bool vesk_play_goto_active;            // fast-forwarding to vesk_play_goto_ts
extern struct timespec vesk_play_goto_ts;     // fast-forward target, recording time
extern bool vesk_play_skip;                   // play the next packet without waiting
extern bool vesk_play_got_ts;                 // a time string is being typed
extern vesk_timestr_parser vesk_play_timestr_parser;  // the typed time string
extern struct timespec vesk_play_local_last_ts;  // monotonic moment of vesk_play_pkt_last_ts
extern struct timespec vesk_play_pkt_last_ts;    // recording time reached by playback
extern vesk_source *vesk_play_source;            // the source being played, owned
extern vesk_json_reader *vesk_play_reader;       // its reader (the source owns it)
extern bool vesk_play_curl_initialized;          // libcurl's global state is set up
extern int vesk_play_stdin_flags;                // stdin's flags before start; -1: not saved
extern bool vesk_play_stdin_ended;               // stdin reported end of file: not watched
extern bool vesk_play_term_attrs_set;            // the terminal attributes were changed
extern struct termios vesk_play_orig_termios;    // attributes saved before the change
// The first termination signal received, 0 for none; SIGPIPE when standard
// output's reader went away (see vesk_play_run).
extern volatile sig_atomic_t vesk_play_exit_signum;
extern volatile sig_atomic_t vesk_play_io_caught;    // count of SIGIO signals
// SIGTSTP arrived: the loop puts the terminal back, stops, and on SIGCONT
// takes it again.
extern volatile sig_atomic_t vesk_play_stop_caught;

// The termination signals handled: SIGINT, SIGTERM, SIGHUP, SIGQUIT, in
// this order.
inline constexpr size_t VESK_PLAY_EXIT_SIG_NUM = 4;
extern const int vesk_play_exit_sig_list[VESK_PLAY_EXIT_SIG_NUM];

// Limits of the speed keys.
inline constexpr double VESK_PLAY_SPEED_MIN = 1.0 / 16;
inline constexpr double VESK_PLAY_SPEED_MAX = 16;
inline constexpr double VESK_PLAY_SPEED_STEP = 2;

// The whole session for a merged configuration: refuses positional
// arguments ("Positional arguments are not accepted\n" + help), acts on
// "help", "version" and "configuration", and otherwise prints the warnings
// gathered on the stack, sets up and plays. Always cleans up and finally
// writes ESC "[0m" ESC "[?25h" and a line feed to standard output. Returns 0
// and stores in *pexit_signum the termination signal that ended playback (0
// for none), or a failure code with the messages pushed.
vesk_grc vesk_play(vesk_errs **errs, const char *help, json_object *conf, int *pexit_signum);

// Applies the settings and sets everything up (reader and source, signal
// handlers, asynchronous non-blocking stdin, raw terminal). On failure it
// pushes the messages and cleans up itself.
vesk_grc vesk_play_init(vesk_errs **errs, json_object *conf);

// The playback loop. Returns 0 at a quit, at the end of the log (unless
// following or paused) or at a termination signal, stored in *pexit_signum
// (0 for none); otherwise the failure code with the messages pushed. When
// SIGPIPE had its default action at set-up, a write to a pipe whose reader
// has gone ends playback with SIGPIPE as its signal, so that the process
// dies by it after the clean-up like any other filter.
vesk_grc vesk_play_run(vesk_errs **errs, int *pexit_signum);

// Processes all pending keyboard input from the non-blocking stdin; sets
// *pquit when the quit key was pressed (and "persist" is off). End of file
// marks stdin as ended. Returns 0, or the errno-range code with "Failed
// reading stdin" (or "Failed retrieving current time") pushed.
vesk_grc vesk_play_run_read_input(vesk_errs **errs, bool *pquit);

// Undoes vesk_play_init; safe after a partial or failed init and when
// called twice. Every step is attempted; returns the last failure code.
vesk_grc vesk_play_cleanup(vesk_errs **errs);

// Build the log reader named by conf's "reader" ("file" or "es") with its
// section's parameters, or the message source over it. On success the new
// object is the caller's; on failure the messages are pushed and nothing is
// stored.
vesk_grc vesk_play_create_json_reader(vesk_errs **errs, vesk_json_reader **preader,
                                      json_object *conf);
vesk_grc vesk_play_create_file_json_reader(vesk_errs **errs, vesk_json_reader **preader,
                                           json_object *conf);
vesk_grc vesk_play_create_es_json_reader(vesk_errs **errs, vesk_json_reader **preader,
                                         json_object *conf);
// vesk_play_create_log_source also stores the reader that the new source
// owns in *pview, when pview is not null.
vesk_grc vesk_play_create_log_source(vesk_errs **errs, vesk_source **psource,
                                     json_object *conf, vesk_json_reader **pview);

// The signal handlers: the first termination signal is stored in
// vesk_play_exit_signum; every SIGIO adds 1 to vesk_play_io_caught; SIGTSTP
// sets vesk_play_stop_caught.
void vesk_play_exit_sighandler(int signum);
void vesk_play_io_sighandler(int signum);
void vesk_play_stop_sighandler(int signum);
