#!/bin/sh
# Log sink throughput (4096-byte output packets of ASCII, mixed UTF-8 and
# random bytes, payload 2048, file writer on /dev/null) beside memcpy.
#   bench/rec/run.sh BUILD_DIR
set -eu
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
exec "$build/bench/rec/rec_log_bench" --benchmark_repetitions=3 \
     --benchmark_report_aggregates_only=true --benchmark_min_time=0.5
