#!/bin/sh
# Interleaved A/B runs of two mossgate binaries on one machine: both pinned
# to the same cores, wrk pinned to others, each round measuring both (A first
# in odd rounds, B first in even ones): GET of a 1 KiB state, durable POST of
# 1 KiB, LOCK+UNLOCK pairs. With PEER=nginx, nginx on the same cores opens every
# round with the same loads (static GET, WebDAV PUT, dav_ext LOCK+UNLOCK): the
# peer of run.sh's ratios. With IDLE=N, last, each server's resident memory
# holding N idle keep-alive connections (idle.py).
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
with_nginx=""
[ "${PEER:-}" != nginx ] || with_nginx=1
idle=${IDLE:-0}
for tool in wrk taskset python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
[ -z "$with_nginx" ] || command -v nginx >/dev/null || { echo "$0: nginx is missing" >&2; exit 1; }

. "$here/ports.sh"
. "$here/nginx.sh"

work=$(mktemp -d /tmp/mossgate-ab.XXXXXX)
a_pid=""
b_pid=""
cleanup() {
  [ -n "$a_pid" ] && kill "$a_pid" 2>/dev/null || true
  [ -n "$b_pid" ] && kill "$b_pid" 2>/dev/null || true
  stop_nginx "$work/n"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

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
if [ -n "$with_nginx" ]; then
  mkdir -p "$work/n/root"
  cp "$work/a/store/s.tfstate" "$work/n/root/s.tfstate"
  n_port=$(free_port)
  NGINX_PIN="taskset -c $server_cpus" start_nginx "$work/n" "$n_port" \
    "$(taskset -c "$server_cpus" nproc)"
fi

rate() { taskset -c "$wrk_cpus" wrk "$@" | awk '/^Requests\/sec:/ {print $2}'; }
# measure SIDE ROUND: one line of the three loads against that side's server.
measure() {
  case $1 in
    a) url=http://127.0.0.1:$a_port; doc=/s; put=POST; style=mossgate ;;
    b) url=http://127.0.0.1:$b_port; doc=/s; put=POST; style=mossgate ;;
    nginx) url=http://127.0.0.1:$n_port; doc=/s.tfstate; put=PUT; style=dav ;;
  esac
  get=$(rate -t4 -c64 -d"$duration" "$url$doc")
  post=$(METHOD=$put rate -t4 -c64 -d"$duration" -s "$here/body.lua" "$url/p")
  lock=$(STYLE=$style rate -t4 -c4 -d"$duration" -s "$here/lock_pairs.lua" "$url/")
  echo "round $2 $1: GET 1 KiB $get/s, POST 1 KiB $post/s, LOCK+UNLOCK $lock req/s"
}

echo "servers on cores $server_cpus, wrk on $wrk_cpus, $duration per run"
for round in $(seq "$rounds"); do
  [ -z "$with_nginx" ] || measure nginx "$round"
  if [ $((round % 2)) = 1 ]; then order="a b"; else order="b a"; fi
  for side in $order; do
    measure "$side" "$round"
  done
done
if [ "$idle" != 0 ]; then
  echo "idle a: $(python3 "$here/idle.py" "$a_port" "$a_pid" "$idle")"
  echo "idle b: $(python3 "$here/idle.py" "$b_port" "$b_pid" "$idle")"
fi
