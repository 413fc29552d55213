#!/bin/sh
# Interleaved A/B runs of two mossgate binaries on one machine: both pinned
# to the same cores, wrk pinned to others, each round measuring A then B.
#   bench/server/ab.sh A_BINARY B_BINARY [ROUNDS]
# SERVER_CPUS (default 0-3), WRK_CPUS (4-7) and DURATION (5s) change the runs.
set -eu
a=$(realpath "${1:?usage: $0 A_BINARY B_BINARY [ROUNDS]}")
b=$(realpath "${2:?usage: $0 A_BINARY B_BINARY [ROUNDS]}")
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
server_cpus=${SERVER_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-7}
duration=${DURATION:-5s}
for tool in wrk taskset python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/mossgate-ab.XXXXXX)
a_pid=""
b_pid=""
cleanup() {
  [ -n "$a_pid" ] && kill "$a_pid" 2>/dev/null || true
  [ -n "$b_pid" ] && kill "$b_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$here/ports.sh"

for side in a b; do
  mkdir -p "$work/$side/store"
  head -c 1024 /dev/zero | tr '\0' 's' > "$work/$side/store/s.tfstate"
done
a_port=$(free_port)
(cd "$work/a" && TF_PORT=$a_port exec taskset -c "$server_cpus" "$a" >/dev/null 2>&1) &
a_pid=$!
b_port=$(free_port)
(cd "$work/b" && TF_PORT=$b_port exec taskset -c "$server_cpus" "$b" >/dev/null 2>&1) &
b_pid=$!
wait_port "$a_port"
wait_port "$b_port"

rate() { taskset -c "$wrk_cpus" wrk "$@" | awk '/^Requests\/sec:/ {print $2}'; }
export STYLE=mossgate
echo "servers on cores $server_cpus, wrk on $wrk_cpus, $duration per run"
for round in $(seq "$rounds"); do
  for side in a b; do
    if [ "$side" = a ]; then port=$a_port; else port=$b_port; fi
    get=$(rate -t4 -c64 -d"$duration" "http://127.0.0.1:$port/s")
    lock=$(rate -t4 -c4 -d"$duration" -s "$here/lock_pairs.lua" "http://127.0.0.1:$port/")
    echo "round $round $side: GET 1 KiB $get/s, LOCK+UNLOCK $lock req/s"
  done
done
