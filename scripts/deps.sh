#!/bin/sh
# Installs the Debian packages that a make target needs, and only those
# that are missing.  As root it runs apt-get; otherwise it names the
# packages to install and fails.
#   scripts/deps.sh run|test|bench
set -eu

build="cmake make g++ clang pkg-config libboost1.81-dev libjson-c-dev libcurl4-openssl-dev
       libgtest-dev libgmock-dev libpq-dev libvterm-dev libssl-dev libcrypt-dev nodejs"
test="$build python3 python3-pexpect rsyslog rsyslog-elasticsearch openssl curl util-linux
      procps passwd locales postgresql python3-psycopg2 chromium tmux groff-base"
bench="$test libbenchmark-dev wrk nginx libnginx-mod-http-dav-ext hyperfine ttyrec asciinema
       time"

case "${1:-}" in
  run) wanted=$build ;;
  test) wanted=$test ;;
  bench) wanted=$bench ;;
  *) echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac

missing=""
# npm comes with some builds of nodejs; Debian's own nodejs needs the npm package.
command -v npm >/dev/null 2>&1 || wanted="$wanted npm"
for pkg in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages; install them as root with:" >&2
  echo "  apt-get install$missing" >&2
  exit 1
fi
echo "Installing:$missing"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
