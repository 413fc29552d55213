#!/bin/sh
# The player benchmarks' recordings: MB megabytes (200 by default) of text
# output written to WORK/text, then recorded by vesk-rec (WORK/vesk.log),
# script --log-timing (WORK/script.tm and WORK/script.out), asciinema rec
# (WORK/rec.cast) and ttyrec (WORK/rec.ttyrec), each under a fresh 80x24
# pseudo-terminal.
#   bench/play/record.sh WORK VESK_REC [MB]
set -eu
work=${1:?usage: $0 WORK VESK_REC [MB]}
rec=${2:?usage: $0 WORK VESK_REC [MB]}
mb=${3:-200}
here=$(cd "$(dirname "$0")" && pwd)
export LC_ALL=C.UTF-8 TERM=xterm

pty() { /usr/bin/python3 "$here/pty_run.py" "$@"; }

/usr/bin/python3 - "$work/text" "$mb" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
words = "the quick brown fox jumps over the lazy dog while vesk records every byte"
with open(path, "w") as f:
    n, size = 0, 0
    while size < mb * 1000 * 1000:
        line = "%09d %s %s\n" % (n, words[n % 17:], "=" * (n % 13))
        f.write(line)
        n, size = n + 1, size + len(line)
PY

echo "play: recording $mb MB of text output with each recorder" >&2
pty -- "$rec" -w file -o "$work/vesk.log" cat "$work/text" >/dev/null
pty -- script -q -E never --log-timing "$work/script.tm" --log-out "$work/script.out" \
    -c "cat $work/text" >/dev/null
pty -- asciinema rec -q --overwrite -c "cat $work/text" "$work/rec.cast" >/dev/null
pty -- ttyrec -e "cat $work/text" "$work/rec.ttyrec" >/dev/null
