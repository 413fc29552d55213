#!/bin/sh
# One timed playback of a recording that record.sh made in WORK, under a fresh
# 80x24 pseudo-terminal that a reader drains at once (pty_run.py), as fast as
# the player can: vesk-play (VESK_PLAY -i WORK/vesk.log -g end), scriptreplay
# (-m 0), asciinema-cat or ttyplay (-n). Prints "NAME SECONDS PEAK_RSS_KB
# BYTES_SHOWN", the wall time and peak resident set from /usr/bin/time.
#   bench/play/timed.sh WORK NAME [VESK_PLAY]
set -eu
work=${1:?usage: $0 WORK NAME [VESK_PLAY]}
name=${2:?usage: $0 WORK NAME [VESK_PLAY]}
here=$(cd "$(dirname "$0")" && pwd)
export LC_ALL=C.UTF-8 TERM=xterm
case $name in
  vesk-play) set -- "${3:?usage: $0 WORK vesk-play VESK_PLAY}" -i "$work/vesk.log" -g end ;;
  scriptreplay) set -- scriptreplay -t "$work/script.tm" -O "$work/script.out" -m 0 ;;
  asciinema-cat) set -- asciinema cat "$work/rec.cast" ;;
  ttyplay) set -- ttyplay -n "$work/rec.ttyrec" ;;
  *) echo "$0: no player $name" >&2; exit 2 ;;
esac
times=$(mktemp)
trap 'rm -f "$times"' EXIT
shown=$(/usr/bin/python3 "$here/pty_run.py" -- /usr/bin/time -o "$times" -f '%e %M' "$@" |
        sed 's/.*"bytes": \([0-9]*\).*/\1/')
echo "$name $(tail -n 1 "$times") $shown"
