#!/bin/sh
# Benchmark of vesk-play against the players of other recorders.
#
#   bench/play/run.sh BUILD_DIR      (an optimised build: make bench, or
#                                     cmake -DCMAKE_BUILD_TYPE=Release)
#
# The same text output ($BENCH_PLAY_MB megabytes, 200 by default) is
# recorded by vesk-rec, script --log-timing, asciinema rec and ttyrec, each
# under a fresh 80x24 pseudo-terminal; then each player plays its own
# recording as fast as it can (vesk-play --goto=end, scriptreplay -m 0,
# asciinema cat, ttyplay -n) into the same kind of outer pseudo-terminal,
# which a reader drains at once. Wall time and peak RSS come from
# /usr/bin/time, one run each. Then the pace: a recording of 20 lines 50 ms
# apart must play in 1.0 s at speed 1. Last, es_paging.py: one recording of
# 30,000 messages played from the Elasticsearch stand-in and from a file.
set -eu
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
mb=${BENCH_PLAY_MB:-200}
play=$build/play/.libs/vesk-play
rec=$build/rec-prog/.libs/vesk-rec
for tool in "$play" "$rec" /usr/bin/time script scriptreplay asciinema ttyrec ttyplay; do
  command -v "$tool" >/dev/null || { echo "play: $tool is missing; skipped" >&2; exit 0; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8 TERM=xterm

pty() { /usr/bin/python3 "$here/pty_run.py" "$@"; }

"$here/record.sh" "$work" "$rec" "$mb"

echo "play: playing back, one run each" >&2
for player in vesk-play scriptreplay asciinema-cat ttyplay; do
  "$here/timed.sh" "$work" "$player" "$play"
done >"$work/results"

/usr/bin/python3 - "$work/pace.log" <<'EOF'
import json, sys
lines, timing, last = ["start\n"], ">6", 0
for n in range(1, 21):
    lines.append("line %02d\n" % n)
    timing += "+50>8"
m = {"ver": "2.3", "host": "h", "rec": "r", "user": "u", "term": "xterm", "session": 1,
     "id": 1, "pos": 0, "time": 1.0, "timing": timing, "in_txt": "", "in_bin": [],
     "out_txt": "".join(lines), "out_bin": []}
open(sys.argv[1], "w").write(json.dumps(m) + "\n")
EOF
pace=$(pty --between "start" "line 20" -- "$play" -i "$work/pace.log" |
       sed 's/.*"between": \([0-9.]*\).*/\1/')

log_mb=$(du -m "$work/vesk.log" | cut -f1)
echo "play: vesk-rec log $log_mb MB for $mb MB of output"
awk -v pace="$pace" '
  { name[NR] = $1; wall[NR] = $2; rss[NR] = $3; shown[NR] = $4 }
  END {
    printf "%-14s %9s %9s %12s %s\n", "player", "wall s", "RSS MB", "shown MB", "vesk-play faster by"
    for (i = 1; i <= NR; i++)
      printf "%-14s %9.2f %9.1f %12.1f %s\n", name[i], wall[i], rss[i] / 1024, shown[i] / 1e6,
             i == 1 ? "" : sprintf("x%.2f", wall[i] / (wall[1] > 0 ? wall[1] : 0.01))
    printf "speed 1: 20 lines 50 ms apart played in %.3f s (error %+.1f %%)\n", pace,
           (pace - 1) * 100
  }' "$work/results"

# The index road beside the file road: one recording of 30,000 messages
# played from the Elasticsearch stand-in and from a file.
/usr/bin/python3 "$here/es_paging.py" "$build"
