#!/bin/sh
# vesk-rec against a bare pseudo-terminal relay, script --log-timing, ttyrec
# and asciinema rec: cat of 200 MB of text and 50 MB of random bytes under one
# outer pseudo-terminal.  usage: run.sh BUILD_DIR [OTHER_BUILD_DIR] (optimised
# build trees; the other one's vesk-rec, say the build before a change, runs
# in the same rounds); TEXT_MB, RANDOM_MB and RUNS (median of that many runs)
# in the environment.
set -eu
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
other=
if [ $# -gt 1 ]; then other=$(cd "$2" && pwd)/rec-prog/.libs/vesk-rec; fi
exec /usr/bin/python3 "$here/bench.py" "$build/rec-prog/.libs/vesk-rec" "${TEXT_MB:-200}" \
    "${RANDOM_MB:-50}" "${RUNS:-1}" "$other"
