"""Holds many idle keep-alive connections to a server and prints its resident memory.

usage: idle.py PORT PID COUNT [CAFILE]
Each connection sends one GET and reads the reply, then stays open and idle.
With CAFILE the connections speak HTTPS to a server whose certificate it holds.
"""
import resource
import selectors
import socket
import ssl
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    port, pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    tls = ssl.create_default_context(cafile=sys.argv[4]) if len(sys.argv) > 4 else None
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    before = rss_kib(pid)
    request = b"GET /idle HTTP/1.1\r\nHost: bench\r\n\r\n"
    sel = selectors.DefaultSelector()
    conns = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if tls:
            s = tls.wrap_socket(s, server_hostname="127.0.0.1")
        s.sendall(request)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        conns.append(s)
    pending = len(conns)
    deadline = time.monotonic() + 60
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            try:
                data = key.fileobj.recv(65536)
            except ssl.SSLWantReadError:
                continue
            if data and b"\r\n\r\n" in data:
                sel.unregister(key.fileobj)
                pending -= 1
    after = rss_kib(pid)
    print(f"{count - pending} idle {'HTTPS' if tls else 'HTTP'} connections: RSS {after / 1024:.1f} MiB "
          f"(before {before / 1024:.1f} MiB)")
    for s in conns:
        s.close()
    return 0 if pending == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
