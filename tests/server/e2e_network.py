"""End-to-end tests of mossgate's network face: framing, limits, deadlines, the request log, TLS."""
import http.client
import os
import re
import socket
import shutil
import ssl
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servertest import STORE, Server, SharedServer, private_dir, wait_for  # noqa: E402


def status_lines(reply):
    return re.findall(rb"HTTP/1\.[01] (\d{3}) ", reply)


def closed_within(sock, seconds):
    """Whether the server closes sock (reading and dropping what it sends) within seconds."""
    sock.settimeout(seconds)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except (socket.timeout, TimeoutError):
        return False
    except ConnectionResetError:
        return True
    return False


class WithCertificate(unittest.TestCase):
    """Tests with a self-signed certificate for 127.0.0.1 (cert, key) in a private directory."""

    @classmethod
    def setUpClass(cls):
        cls.keys = private_dir(prefix="mossgate-tls-")
        cls.cert = os.path.join(cls.keys, "cert.pem")
        cls.key = os.path.join(cls.keys, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", cls.key, "-out", cls.cert],
                       check=True, capture_output=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)


def read_replies(sock, count, seconds):
    """The bodies of the next count replies on sock (each with a Content-Length), read within seconds."""
    sock.settimeout(seconds)
    data = b""
    bodies = []
    while len(bodies) < count:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            length = int(re.search(rb"(?im)^content-length: *(\d+)", data[:end]).group(1))
            if len(data) >= end + 4 + length:
                bodies.append(data[end + 4:end + 4 + length])
                data = data[end + 4 + length:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed after %d of %d replies" % (len(bodies), count))
        data += chunk
    return bodies


class Framing(SharedServer):
    def test_transfer_encodings_other_than_chunked_alone_are_refused_and_closed(self):
        s = self.server
        smuggled = b"DELETE /victim HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            (b"Transfer-Encoding: gzip\r\n", 400),
            (b"Transfer-Encoding: identity\r\n", 400),
            (b"Transfer-Encoding: chunked, identity\r\n", 400),
            (b"Transfer-Encoding: chunked, chunked\r\n", 400),
            (b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400),
            (b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400),
            (b"Transfer-Encoding: x-unheard-of\r\n", 501),
        ]
        for framing, status in cases:
            with self.subTest(framing=framing):
                self.assertEqual(s.request("POST", "/victim", b"old")[0], 200)
                body = b"5\r\nwiped\r\n0\r\n\r\n" + smuggled
                reply = s.raw(b"POST /victim HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n" + body)
                self.assertEqual(status_lines(reply), [str(status).encode()], reply)
                self.assertIn(b"Connection: close", reply)
                self.assertEqual(s.request("GET", "/victim")[2], b"old")
        # The one accepted framing still works, on a kept-alive connection.
        reply = s.raw(b"POST /victim HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
                      b"3\r\nnew\r\n0\r\n\r\nGET /victim HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(status_lines(reply), [b"200", b"200"], reply)
        self.assertTrue(reply.endswith(b"\r\n\r\nnew"), reply)

    def test_large_head_and_lock_documents(self):
        s = self.server
        cases = [
            (b"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n", b"431"),
            (b"LOCK /x HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (2 << 20), b"413"),
            (b"LOCK /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             (b"10000\r\n" + b" " * 0x10000 + b"\r\n") * 17 + b"0\r\n\r\n", b"413"),
        ]
        for request, status in cases:
            with self.subTest(request=request[:40]):
                self.assertEqual(status_lines(s.raw(request)), [status])
        self.assertIsNone(s.stored_lock("x"))
        lock = b'{"ID":"1","Info":"' + b"i" * (1 << 19) + b'"}'
        self.assertEqual(s.request("LOCK", "/x", lock)[:3:2], (200, lock))
        self.assertEqual(s.request("UNLOCK", "/x", lock)[0], 200)

    def test_request_log_escapes_what_the_client_chose(self):
        s = self.server
        forged = b'h" from 6.6.6.6:1 - 200 0B in 1ms \xff'
        reply = s.raw(b"GET /logged HTTP/1.1\r\nHost: " + forged + b"\r\nConnection: close\r\n\r\n")
        self.assertEqual(status_lines(reply), [b"404"])
        line = wait_for(lambda: [l for l in s.out().splitlines() if "/logged" in l], what="log")[0]
        self.assertIn('"GET http://h\\" from 6.6.6.6:1 - 200 0B in 1ms \\xff/logged HTTP/1.1"'
                      ' from 127.0.0.1:', line)
        self.assertEqual(line.replace('\\"', "").count('"'), 2, line)


class Limits(unittest.TestCase):
    def test_max_body_bytes(self):
        with Server(env={"TF_MAX_BODY_BYTES": "1000"}) as s:
            self.assertEqual(s.request("POST", "/m", b"k" * 1000)[0], 200)
            # Announced too large: answered before any of the body is sent.
            with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
                c.sendall(b"POST /m HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n")
                self.assertEqual(status_lines(c.recv(4096)), [b"413"])
            chunked = (b"POST /m HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       b"3e9\r\n" + b"x" * 1001 + b"\r\n0\r\n\r\n")
            self.assertEqual(status_lines(s.raw(chunked)), [b"413"])
            self.assertEqual(s.stored_state("m"), b"k" * 1000)
            wait_for(lambda: s.stored_names() == ["m.tfstate"], what="no temporary file")

    def test_memory_stays_flat_for_a_gigabyte(self):
        size, piece = 1 << 30, b"\x00state-bytes-\xff" * 4096
        with Server() as s:
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=60)

            def pieces():
                for _ in range(size // len(piece)):
                    yield piece
                yield piece[:size % len(piece)]
            conn.request("POST", "/big", body=pieces(), headers={"Content-Length": str(size)})
            res = conn.getresponse()
            self.assertEqual((res.status, res.read()), (200, b""))
            conn.request("GET", "/big")
            res = conn.getresponse()
            got = 0
            while True:
                data = res.read(1 << 20)
                if not data:
                    break
                if got == 0:
                    self.assertEqual(data[:len(piece)], piece)
                got += len(data)
            self.assertEqual(got, size)
            conn.close()
            with open("/proc/%d/status" % s.proc.pid) as f:
                hwm = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
            self.assertLess(hwm, 64 * 1024, "peak RSS %d kB" % hwm)


class Deadlines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TF_HEADER_TIMEOUT": "1", "TF_BODY_TIMEOUT": "1",
                                 "TF_IDLE_TIMEOUT": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.server.port), timeout=5)

    def test_slow_and_silent_connections_are_closed(self):
        def silent(c):
            pass

        def dripping(c):
            def drip():
                try:
                    for b in b"GET /d HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 100:
                        c.send(bytes([b]))
                        time.sleep(0.1)
                except OSError:
                    pass
            threading.Thread(target=drip, daemon=True).start()

        def stalled_body(c):
            c.sendall(b"POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\npart")

        def idle_after_reply(c):
            c.sendall(b"GET /d HTTP/1.1\r\nHost: x\r\n\r\n")

        for name, act in [("silent", silent), ("dripping", dripping),
                          ("stalled body", stalled_body), ("idle", idle_after_reply)]:
            with self.subTest(name), self.connect() as c:
                started = time.monotonic()
                act(c)
                self.assertTrue(closed_within(c, 5), name + " connection still open")
                self.assertLess(time.monotonic() - started, 4)
        self.assertIsNone(self.server.stored_state("d"))

    def test_real_requests_are_served_while_many_drip(self):
        drippers = []
        try:
            for _ in range(200):
                c = self.connect()
                c.sendall(b"GET /x HTTP/1.1\r\n")
                drippers.append(c)
            started = time.monotonic()
            self.assertEqual(self.server.request("POST", "/live", b"1")[0], 200)
            self.assertLess(time.monotonic() - started, 1)
        finally:
            for c in drippers:
                c.close()


@unittest.skipUnless(STORE == "file", "waiting between requests does not depend on the store")
class IdleConnections(WithCertificate):
    """A connection waiting for its next request holds no buffer; it must still wake for every kind of next request."""

    def test_next_request_after_an_idle_wait(self):
        get = b"GET /idle HTTP/1.1\r\nHost: x\r\n\r\n"

        def after_a_long_wait(c):
            time.sleep(1.5)  # several deadline sweeps, well inside the idle deadline
            c.sendall(get)
            return 1

        def in_pieces(c):
            c.sendall(get[:1])
            time.sleep(0.3)
            c.sendall(get[1:20])
            time.sleep(0.3)
            c.sendall(get[20:])
            return 1

        def pipelined(c):
            c.sendall(get * 3)
            return 3

        def sent_before_the_reply_is_read(c):
            # Arrives while the first is served, when nothing is waiting to read.
            c.sendall(get)
            time.sleep(0.05)
            c.sendall(get)
            return 2

        tls = {"TF_TLS_CERT_FILE": self.cert, "TF_TLS_KEY_FILE": self.key}
        for scheme, env in [("http", {}), ("https", tls)]:
            with Server(env={"TF_IDLE_TIMEOUT": "5", **env}) as s:
                subprocess.run(["curl", "-sS", "--cacert", self.cert, "--data-binary", "awake",
                                "%s://127.0.0.1:%d/idle" % (scheme, s.port)],
                               check=True, capture_output=True, timeout=30)
                for name, act in [("after a long wait", after_a_long_wait), ("in pieces", in_pieces),
                                  ("pipelined", pipelined),
                                  ("sent before the reply is read", sent_before_the_reply_is_read)]:
                    with self.subTest(scheme=scheme, case=name):
                        c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
                        if env:
                            ctx = ssl.create_default_context(cafile=self.cert)
                            c = ctx.wrap_socket(c, server_hostname="127.0.0.1")
                        with c:
                            c.sendall(get)
                            self.assertEqual(read_replies(c, 1, 10), [b"awake"])
                            count = act(c)
                            # Within the idle deadline, however busy the machine.
                            self.assertEqual(read_replies(c, count, 4), [b"awake"] * count)


class Descriptors(unittest.TestCase):
    def test_out_of_descriptors_keeps_serving_without_spinning(self):
        with Server(wrapper=("prlimit", "--nofile=128:128")) as s:
            # Each kind of request once while descriptors are plenty: the sanitizer
            # build's first check of an object's type opens a pipe, which would fail
            # once they run short and end the server.
            self.assertEqual(s.request("POST", "/after", b"0")[0], 200)
            self.assertEqual(s.request("GET", "/after")[0], 200)
            held = []
            try:
                for _ in range(150):
                    c = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                    c.sendall(b"GET /held HTTP/1.1\r\nHost: x\r\n\r\n")
                    held.append(c)
                # The idle ones make room: a new client is served, or hears 503.
                def answered():
                    try:
                        return s.request("POST", "/after", b"1")[0] in (200, 503)
                    except OSError:
                        return False
                wait_for(answered, what="a reply while short of descriptors")
                wait_for(lambda: s.request("POST", "/after", b"2")[0] == 200, what="recovery")
                ticks = lambda: sum(int(v) for v in open("/proc/%d/stat" % s.proc.pid)
                                    .read().rsplit(")", 1)[1].split()[11:13])
                before = ticks()
                time.sleep(1)
                self.assertLess(ticks() - before, 50, "the server spins")
            finally:
                for c in held:
                    c.close()
            self.assertIn("out of descriptors", s.err())


@unittest.skipUnless(STORE == "file", "TLS does not depend on the store")
class Tls(WithCertificate):
    def curl(self, port, *args):
        return subprocess.run(["curl", "-sS", "--cacert", self.cert, "-o", "-", "-w", " %{http_code}",
                               *args, "https://127.0.0.1:%d/tls" % port],
                              capture_output=True, timeout=30)

    def test_https_with_a_certificate_the_client_trusts(self):
        env = {"TF_TLS_CERT_FILE": self.cert, "TF_TLS_KEY_FILE": self.key}
        with Server(env=env) as s:
            self.assertEqual(self.curl(s.port, "--data-binary", "sealed").stdout, b"sealed 200")
            self.assertEqual(self.curl(s.port).stdout, b"sealed 200")
            # The request line is logged once the answer is out: wait for it.
            line = '"GET https://127.0.0.1:%d/tls HTTP/1.1"' % s.port
            wait_for(lambda: line in s.out(), what="the GET's request-log line")
            self.assertIn("serving https on 127.0.0.1:%d" % s.port, s.err())
            # Plain HTTP on the TLS port is not served.
            with self.assertRaises((http.client.HTTPException, OSError)):
                s.request("GET", "/tls")
            ctx = ssl.create_default_context(cafile=self.cert)
            with socket.create_connection(("127.0.0.1", s.port)) as raw, \
                    ctx.wrap_socket(raw, server_hostname="127.0.0.1") as c:
                c.sendall(b"GET /tls HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertIn(b"sealed", c.recv(4096))

    def test_settings_that_cannot_serve_tls_refuse_to_start(self):
        cases = [
            ({"TF_TLS_CERT_FILE": self.cert}, "TF_TLS_CERT_FILE=.* is set without TF_TLS_KEY_FILE"),
            ({"TF_TLS_CERT_FILE": "/nonexistent.pem", "TF_TLS_KEY_FILE": self.key},
             "TF_TLS_CERT_FILE /nonexistent.pem"),
            ({"TF_TLS_CERT_FILE": self.cert, "TF_TLS_KEY_FILE": self.cert}, "TF_TLS_KEY_FILE"),
        ]
        for env, message in cases:
            with self.subTest(env=env):
                s = Server(env=env, wait=False)
                try:
                    self.assertEqual(s.proc.wait(timeout=10), 1)
                    self.assertRegex(s.err(), "level=fatal msg=.*" + message)
                finally:
                    s.stop()


class StartUp(unittest.TestCase):
    def test_info_line_names_address_storage_and_authentication(self):
        for env, auth in [({}, "off"), ({"TF_AUTH_ENABLED": "true", "TF_PASSWORD": "p"}, "on")]:
            with self.subTest(auth=auth), Server(env=env) as s:
                storage = "in the database" if STORE == "pg" else "./store"
                wait_for(lambda: ("level=info msg=\"serving http on 127.0.0.1:%d, storage %s"
                                  % (s.port, storage)) in s.err() and
                         ("authentication %s\"" % auth) in s.err(), what="info line")


if __name__ == "__main__":
    unittest.main()
