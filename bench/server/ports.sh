# Port helpers for the server benchmarks; sourced, not run.
#   free_port             prints a loopback port nothing listens on now
#   wait_port PORT [N]    waits until something listens on PORT, N tries 50 ms apart (200)
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  i=0
  until python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt "${2:-200}" ] || { echo "$0: nothing listens on $1" >&2; exit 1; }
    sleep 0.05
  done
}
