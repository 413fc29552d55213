#!/bin/sh
# Drives mossgate and nginx (static files, WebDAV PUT, dav_ext LOCK/UNLOCK, static
# files over HTTPS with one certificate) with wrk on loopback in one run and
# prints mossgate's rates as ratios of nginx's.
#   bench/server/run.sh BUILD_DIR      (an optimised build without sanitizers)
# DURATION (default 10s), THREADS (4) and CONNECTIONS (64) change the wrk runs;
# IDLE (10000) and IDLE_TLS (1000) the idle HTTP and HTTPS connections held.
set -eu
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
mossgate="$build/server/mossgate"
duration=${DURATION:-10s}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
for tool in wrk nginx python3 openssl; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
[ -x "$mossgate" ] || { echo "$0: $mossgate is not built" >&2; exit 1; }

. "$here/ports.sh"
. "$here/nginx.sh"

work=$(mktemp -d /tmp/mossgate-bench.XXXXXX)
mossgate_pid=""
tls_pid=""
cleanup() {
  [ -n "$mossgate_pid" ] && kill "$mossgate_pid" 2>/dev/null || true
  [ -n "$tls_pid" ] && kill "$tls_pid" 2>/dev/null || true
  stop_nginx "$work/n"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The same 1 KiB document for both servers.
mkdir -p "$work/m/store" "$work/n/root"
head -c 1024 /dev/zero | tr '\0' 's' > "$work/m/store/s.tfstate"
cp "$work/m/store/s.tfstate" "$work/n/root/s.tfstate"

# One certificate for both HTTPS servers; each mossgate owns its storage directory.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/t/store"
cp "$work/m/store/s.tfstate" "$work/t/store/s.tfstate"

mport=$(free_port)
(cd "$work/m" && TF_PORT=$mport exec "$mossgate" >/dev/null 2>"$work/m/stderr.log") &
mossgate_pid=$!
wait_port "$mport"

tport=$(free_port)
(cd "$work/t" && TF_PORT=$tport TF_TLS_CERT_FILE="$work/cert.pem" TF_TLS_KEY_FILE="$work/key.pem" \
   exec "$mossgate" >/dev/null 2>"$work/t/stderr.log") &
tls_pid=$!
wait_port "$tport"

nport=$(free_port)
sport=$(free_port)
start_nginx "$work/n" "$nport" auto "$sport" "$work/cert.pem" "$work/key.pem"

# rate and p99 of one wrk run: "REQUESTS_PER_S P99"
measure() {
  out=$(wrk --latency "$@")
  errors=$(printf '%s\n' "$out" | sed -n 's/.*Non-2xx or 3xx responses: *//p')
  [ -z "$errors" ] || echo "  (warning: $errors non-2xx replies in: wrk $*)" >&2
  rate=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(printf '%s\n' "$out" | awk '$1 == "99%" {print $2}')
  echo "$rate $p99"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

common="-t$threads -c$connections -d$duration"
echo "wrk $common on $(nproc) cores; mossgate request log to /dev/null, nginx access_log off"

set -- $(measure $common "http://127.0.0.1:$mport/s"); m_get=$1; m_p99=$2
set -- $(measure $common "http://127.0.0.1:$nport/s.tfstate"); n_get=$1
echo "GET 1 KiB:          mossgate $m_get/s (p99 $m_p99), nginx static $n_get/s, ratio $(ratio "$m_get" "$n_get")"

export METHOD=POST; set -- $(measure $common -s "$here/body.lua" "http://127.0.0.1:$mport/p"); m_post=$1
export METHOD=PUT; set -- $(measure $common -s "$here/body.lua" "http://127.0.0.1:$nport/p"); n_put=$1
ceiling=$(python3 "$here/flush_ceiling.py" "$work/m/store" 16 3)
echo "POST 1 KiB durable: mossgate $m_post/s, nginx PUT $n_put/s, ratio $(ratio "$m_post" "$n_put")"
echo "  (nginx does not flush; this disk allows $ceiling flushed replacements/s without HTTP:"
echo "   mossgate reaches $(ratio "$m_post" "$ceiling") of that)"

export STYLE=mossgate; set -- $(measure -t4 -c4 -d"$duration" -s "$here/lock_pairs.lua" "http://127.0.0.1:$mport/"); m_lock=$1
export STYLE=dav; set -- $(measure -t4 -c4 -d"$duration" -s "$here/lock_pairs.lua" "http://127.0.0.1:$nport/"); n_lock=$1
m_pairs=$(awk -v r="$m_lock" 'BEGIN { printf "%.0f", r / 2 }')
n_pairs=$(awk -v r="$n_lock" 'BEGIN { printf "%.0f", r / 2 }')
echo "LOCK+UNLOCK, 4 clients: mossgate $m_pairs pairs/s, nginx dav_ext $n_pairs pairs/s, ratio $(ratio "$m_pairs" "$n_pairs")"

set -- $(measure $common "https://127.0.0.1:$tport/s"); t_get=$1; t_p99=$2
set -- $(measure $common "https://127.0.0.1:$sport/s.tfstate"); s_get=$1
echo "HTTPS GET 1 KiB:    mossgate $t_get/s (p99 $t_p99), nginx static $s_get/s, ratio $(ratio "$t_get" "$s_get")"

python3 "$here/idle.py" "$mport" "$mossgate_pid" "${IDLE:-10000}"
python3 "$here/idle.py" "$tport" "$tls_pid" "${IDLE_TLS:-1000}" "$work/cert.pem"

# The database store, against the file store in this same run.
"$here/pg.sh" "$build"
