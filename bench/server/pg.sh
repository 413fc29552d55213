#!/bin/sh
# mossgate on PostgreSQL against mossgate on files, in one run: GET of a 1 KiB
# state, durable POSTs of 1 KiB to 64 ids, LOCK+UNLOCK pairs; then GETs from
# one and from three instances on one database, each pinned to 4 cores.
#   bench/server/pg.sh BUILD_DIR      (run by bench/server/run.sh)
# A private PostgreSQL 15 cluster with its default settings and durability
# (fsync on, synchronous commit; max_connections raised to 200) listens on a
# unix socket in the work directory.
#
# Cores (the machine needs 15: CPU0-CPU14), so that the figures measure the
# store rather than who got which core:
#   files against database: either mossgate on 0-5, wrk on 6-9, PostgreSQL
#     on 10-14 (the file store leaves those idle: a database has cores of its own)
#   scaling: the instances on 0-3, 4-7 and 8-11; wrk and PostgreSQL share
#     12-14, for the one instance as for the three
set -eu
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
mossgate="$build/server/mossgate"
duration=${DURATION:-10s}
pgbin=/usr/lib/postgresql/15/bin
for tool in wrk taskset python3 psql "$pgbin/initdb"; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
[ "$(nproc)" -ge 15 ] || { echo "$0: needs 15 cores, has $(nproc)" >&2; exit 1; }

work=$(mktemp -d /tmp/mossgate-pgbench.XXXXXX)
chmod 755 "$work"
as_pg=""
if [ "$(id -u)" -eq 0 ]; then
  chown postgres "$work"
  as_pg="runuser -u postgres --"
fi
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  $as_pg "$pgbin/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$here/ports.sh"

$as_pg "$pgbin/initdb" -D "$work/data" -A trust -U postgres -E UTF8 >/dev/null
# pg_start CPUS: PostgreSQL (every process it forks) on CPUS
pg_start() {
  $as_pg taskset -c "$1" "$pgbin/pg_ctl" -D "$work/data" -l "$work/postgres.log" -w \
    -o "-c listen_addresses='' -k $work -c max_connections=200" start >/dev/null
}
pg_start 10-14
psql -X -q -h "$work" -U postgres -c "CREATE ROLE mossgate LOGIN" \
     -c "CREATE DATABASE mossgate OWNER mossgate" postgres
url="host=$work dbname=mossgate user=mossgate"

# start NAME CPUS [ENV...]: a mossgate in $work/NAME, pinned to CPUS ("" for none); sets $port
start() {
  name=$1; cpus=$2; shift 2
  mkdir -p "$work/$name/store"
  port=$(free_port)
  pin=""
  [ -n "$cpus" ] && pin="taskset -c $cpus"
  (cd "$work/$name" && env TF_PORT=$port "$@" $pin "$mossgate" >/dev/null 2>"$work/$name/stderr.log") &
  pids="$pids $!"
  wait_port "$port" 400
}

wrk_cpus=6-9
rate() {
  out=$(taskset -c "$wrk_cpus" wrk "$@")
  errors=$(printf '%s\n' "$out" | sed -n 's/.*Non-2xx or 3xx responses: *//p')
  [ -z "$errors" ] || echo "  (warning: $errors non-2xx replies in: wrk $*)" >&2
  printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
half() { awk -v r="$1" 'BEGIN { printf "%.0f", r / 2 }'; }

start files 0-5; fport=$port
start pg 0-5 TF_DATABASE_URL="$url"; pport=$port
doc=$(head -c 1024 /dev/zero | tr '\0' 's')
for p in $fport $pport; do
  printf '%s' "$doc" | python3 -c "
import http.client,sys; c=http.client.HTTPConnection('127.0.0.1',$p); c.request('POST','/s',sys.stdin.buffer.read()); assert c.getresponse().status==200"
done

common="-t4 -c64 -d$duration"
echo "mossgate on PostgreSQL 15 (same machine, unix socket, fsync on) against mossgate on files"
echo "(mossgate on CPUs 0-5, wrk on 6-9, PostgreSQL on 10-14)"
f=$(rate $common "http://127.0.0.1:$fport/s"); p=$(rate $common "http://127.0.0.1:$pport/s")
echo "GET 1 KiB:                 database $p/s, files $f/s, ratio $(ratio "$p" "$f")"
f=$(rate $common -s "$here/post_ids.lua" "http://127.0.0.1:$fport/")
p=$(rate $common -s "$here/post_ids.lua" "http://127.0.0.1:$pport/")
echo "POST 1 KiB to 64 ids:      database $p/s, files $f/s, ratio $(ratio "$p" "$f")"
export STYLE=mossgate
f=$(half "$(rate -t4 -c4 -d"$duration" -s "$here/lock_pairs.lua" "http://127.0.0.1:$fport/")")
p=$(half "$(rate -t4 -c4 -d"$duration" -s "$here/lock_pairs.lua" "http://127.0.0.1:$pport/")")
echo "LOCK+UNLOCK, 4 clients:    database $p pairs/s, files $f pairs/s, ratio $(ratio "$p" "$f")"

# Scaling: the same load per instance (wrk -t2 -c64 each), instances on cores 0-3, 4-7, 8-11.
for p in $pids; do kill "$p" 2>/dev/null || true; done
pids=""
$as_pg "$pgbin/pg_ctl" -D "$work/data" -w stop >/dev/null
pg_start 12-14
wrk_cpus=12-14
start one 0-3 TF_DATABASE_URL="$url"; p1=$port
# pg_ticks: the CPU time (clock ticks) PostgreSQL's processes have used so far
pg_ticks() {
  pm=$(head -n 1 "$work/data/postmaster.pid")
  for p in $pm $(pgrep -P "$pm"); do cat "/proc/$p/stat" 2>/dev/null; done |
    awk '{ sub(/^.*\) /, ""); s += $12 + $13 } END { print s }'
}
rate -t2 -c64 -d1s "http://127.0.0.1:$p1/s" >/dev/null  # the instance's connections are open
before=$(pg_ticks)
out=$(taskset -c "$wrk_cpus" wrk -t2 -c64 -d"$duration" "http://127.0.0.1:$p1/s")
used=$(( $(pg_ticks) - before ))
single=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}')
count=$(printf '%s\n' "$out" | awk '/requests in/ {print $1}')
echo "PostgreSQL CPU per GET: $(awk -v t="$used" -v hz="$(getconf CLK_TCK)" -v n="$count" \
  'BEGIN { printf "%.1f", t / hz * 1e6 / n }') us (one instance, $single GET/s)"
start two 4-7 TF_DATABASE_URL="$url"; p2=$port
start three 8-11 TF_DATABASE_URL="$url"; p3=$port
for p in $p1 $p2 $p3; do
  rate -t2 -c64 -d"$duration" "http://127.0.0.1:$p/s" > "$work/rate.$p" &
done
wait_jobs() { for p in $p1 $p2 $p3; do while [ ! -s "$work/rate.$p" ]; do sleep 0.2; done; done; }
wait_jobs
three=$(cat "$work/rate.$p1" "$work/rate.$p2" "$work/rate.$p3" | awk '{ s += $1 } END { printf "%.2f", s }')
echo "(instances on CPUs 0-3, 4-7, 8-11; wrk and PostgreSQL on 12-14)"
echo "GET 1 KiB, 3 instances x 4 cores on one database: $three/s, one instance $single/s, ratio $(ratio "$three" "$single")"
