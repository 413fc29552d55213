#!/bin/sh
# Benchmark of vesk-web: the list of 1,000 recordings in 2 GB of logs once
# indexed, against one pass over the logs (what a server without an index
# does per request); a seek in a 200 MB recording in headless chromium, from
# a keyframe against replaying from the start (what other web players do);
# the server's peak RSS while streaming recordings of 2 and 200 MB.
#
#   bench/web/run.sh BUILD_DIR     (an optimised build: make bench)
#
# BENCH_WEB_GB (2) and BENCH_WEB_SEEK_MB (200) change the sizes.
set -eu
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in "$build/web/.libs/vesk-web" /usr/bin/chromium node; do
  command -v "$tool" >/dev/null || { echo "web: $tool is missing; skipped" >&2; exit 0; }
done
exec /usr/bin/python3 "$here/bench_web.py" "$build"
