"""End-to-end tests of mossgate's HTTP API over loopback: replies, edge cases, logs."""
import base64
import hashlib
import http.client
import json
import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servertest import (BINARY, Pty, Server, SharedServer, basic, clean_env,  # noqa: E402
                        files_only, free_port, private_dir, wait_for)

JSON = "application/json"
DELETED = b'{"state": "tfstate deleted"}'


class Replies(SharedServer):
    def test_replies_table(self):
        s = self.server
        steps = [
            ("GET", "/t1", None, 404, b"Not Found"),
            ("POST", "/t1", b'{"v":1}', 200, b'{"v":1}'),
            ("GET", "/t1", None, 200, b'{"v":1}'),
            ("GET", "/t1.tfstate", None, 200, b'{"v":1}'),
            ("POST", "/t1", b"", 200, b""),
            ("GET", "/t1", None, 200, b""),
            ("DELETE", "/t1", None, 200, DELETED),
            ("DELETE", "/t1", None, 200, DELETED),
            ("GET", "/t1", None, 404, b"Not Found"),
            ("LOCK", "/t1", b'{"ID":"a","Who":"1"}', 200, b'{"ID":"a","Who":"1"}'),
            ("LOCK", "/t1", b'{"ID":"a","Who":"2"}', 200, b'{"ID":"a","Who":"1"}'),
            ("LOCK", "/t1", b'{"ID":"b"}', 409, b'{"ID":"a","Who":"1"}'),
            ("UNLOCK", "/t1", b'{"ID":"b"}', 409, b'{"ID":"a","Who":"1"}'),
            ("LOCK", "/t1", b"[]", 500, b"Internal Server Error"),
            ("UNLOCK", "/t1", b"[]", 500, b"Internal Server Error"),
            ("UNLOCK", "/t1", b'{"ID":"a"}', 200, b'{"ID":"a"}'),
            ("UNLOCK", "/t1", b'{"ID":"free"}', 200, b'{"ID":"free"}'),
            ("HEAD", "/t1", None, 405, b""),
            ("PUT", "/t1", b"x", 405, b""),
            ("OPTIONS", "/t1", None, 405, b""),
            ("lock", "/t1", b"{}", 405, b""),
            ("PROPFIND", "/", None, 405, b""),
        ]
        for method, target, body, status, reply in steps:
            with self.subTest(method=method, target=target):
                got, headers, data = s.request(method, target, body)
                self.assertEqual(got, status)
                self.assertEqual(data, reply)
                self.assertEqual(headers.get("content-type"), JSON)

    def test_router_not_found(self):
        for target in ["/", "/a/b", "/a/", "//"]:
            with self.subTest(target=target):
                status, headers, data = self.server.request("GET", target)
                self.assertEqual(status, 404)
                self.assertEqual(data, b"404 page not found\n")
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(headers["x-content-type-options"], "nosniff")

    def test_nul_in_id_fails_and_creates_nothing(self):
        before = self.server.stored_names()
        for method, body in [("GET", None), ("POST", b"x"), ("LOCK", b"{}"), ("DELETE", None)]:
            with self.subTest(method=method):
                status, _, data = self.server.request(method, "/nul%00id", body)
                self.assertEqual(status, 500)
                self.assertEqual(data, b"Internal Server Error")
        self.assertEqual(self.server.stored_names(), before)
        self.assertFalse(any("nul" in n for n in os.listdir(self.server.dir)))

    def test_encoded_slash_stays_in_the_store(self):
        status, _, _ = self.server.request("POST", "/..%2F..%2Fescape", b"x")
        self.assertEqual(status, 200)
        self.assertEqual(self.server.stored_state("..%2F..%2Fescape"), b"x")
        self.assertEqual(self.server.request("GET", "/..%2F..%2Fescape")[2], b"x")

    def test_keep_alive_and_chunked_bodies(self):
        body = b"0123456789" * 100
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 333]), body[i:i + 333])
                           for i in range(0, len(body), 333)) + b"0\r\n\r\n"
        answer = self.server.raw(
            b"POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
            b"GET /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK"), 2, answer[:300])
        self.assertTrue(answer.endswith(body))
        self.assertEqual(self.server.stored_state("chunked"), body)

    def test_broken_off_bodies_change_nothing(self):
        s = self.server
        s.request("POST", "/broken", b"original")
        cases = [
            b"POST /broken HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort",
            b"POST /broken HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
            b"POST /broken HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX",
            b"POST /broken HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\nxx",
            b"LOCK /broken HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"ID\":\"x\"}",
            b"UNLOCK /broken HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{}",
        ]
        for data in cases:
            with self.subTest(data=data[:60]):
                answer = s.raw(data)
                self.assertNotIn(b"200 OK", answer)
                self.assertEqual(s.request("GET", "/broken")[2], b"original")
        self.assertIsNone(s.stored_lock("broken"))
        self.assertEqual([n for n in s.stored_names() if n.endswith(".tmp")], [])

    def test_expect_continue_answered_at_once(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as c:
            c.sendall(b"POST /cont HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                      b"Expect: 100-continue\r\n\r\n")
            c.settimeout(0.5)  # a client would give up waiting after a second
            first = c.recv(1000)
            self.assertTrue(first.startswith(b"HTTP/1.1 100 Continue\r\n"), first)
            c.settimeout(5)
            c.sendall(b"hello")
            answer = first
            while b"hello" not in answer.split(b"\r\n\r\n", 2)[-1]:
                chunk = c.recv(1000)
                self.assertTrue(chunk)
                answer += chunk
        self.assertIn(b"200 OK", answer)

    def test_large_state_round_trip(self):
        doc = os.urandom(6 * 1024 * 1024)
        self.assertEqual(self.server.request("POST", "/big", doc)[0], 200)
        status, _, data = self.server.request("GET", "/big")
        self.assertEqual(status, 200)
        self.assertEqual(hashlib.sha256(data).digest(), hashlib.sha256(doc).digest())

    def test_malformed_requests_do_not_disturb(self):
        for data in [b"GARBAGE\r\n\r\n", b"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                     b"GET /a HTTP/1.1\r\n\r\n", b"GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                     b"GET / HTTP/1.1\r\n" + b"X: " + b"y" * 2000000 + b"\r\n\r\n"]:
            with self.subTest(data=data[:30]):
                answer = self.server.raw(data)
                self.assertRegex(answer, rb"^(HTTP/1.1 4\d\d |$)")
                self.assertNotIn(b"200 OK", answer)
        self.assertEqual(self.server.request("GET", "/nothing")[0], 404)

    def test_request_log_line(self):
        self.server.request("LOCK", "/logged?x=1", b'{"ID":"q"}')
        line = wait_for(lambda: next((l for l in self.server.out().splitlines()
                                      if "/logged?x=1" in l), None), what="log line")
        self.assertRegex(
            line, r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "LOCK http://127\.0\.0\.1:\d+/logged\?x=1 '
                  r'HTTP/1\.1" from 127\.0\.0\.1:\d+ - 200 10B in [0-9.]+(ns|µs|ms|s)$')
        self.assertNotIn("\x1b", self.server.out())

    def test_application_log_format(self):
        self.server.request("GET", "/never-stored")
        line = wait_for(lambda: next((l for l in self.server.err().splitlines()
                                      if "never-stored" in l), None), what="log message")
        name = self.server.state_name("never-stored").replace(".", r"\.")
        self.assertRegex(line, r'^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" '
                               r'level=info msg="File ' + name + ' not found"$')

    def test_terraform_client_session(self):
        """The calls of an infrastructure-as-code http backend: lock, read, write, unlock."""
        s = self.server
        lock_id = "7c5b0f9e-1d2a-4a3b-9c4d-5e6f7a8b9c0d"
        info = {"ID": lock_id, "Operation": "OperationTypeApply", "Info": "",
                "Who": "ops@host", "Version": "1.6.0",
                "Created": "2024-05-06T07:08:09.123456789Z", "Path": ""}
        body = json.dumps(info).encode()
        md5 = lambda b: base64.b64encode(hashlib.md5(b).digest()).decode()
        headers = {"Content-Type": "application/json", "Content-MD5": md5(body)}
        status, _, data = s.request("LOCK", "/tfsession", body, headers)
        self.assertEqual((status, data), (200, body))
        self.assertEqual(s.request("GET", "/tfsession")[0], 404)
        state = json.dumps({"version": 4, "serial": 1, "lineage": "l", "outputs": {}}).encode()
        status, _, _ = s.request("POST", "/tfsession?ID=" + lock_id, state,
                                 {"Content-Type": "application/json", "Content-MD5": md5(state)})
        self.assertEqual(status, 200)
        self.assertEqual(s.request("GET", "/tfsession")[2], state)
        other = dict(info, ID="another")
        self.assertEqual(s.request("LOCK", "/tfsession", json.dumps(other).encode())[0], 409)
        status, _, data = s.request("UNLOCK", "/tfsession", body, headers)
        self.assertEqual((status, data), (200, body))
        self.assertIsNone(s.stored_lock("tfsession"))


class Authentication(unittest.TestCase):
    def test_basic_authentication(self):
        env = {"TF_AUTH_ENABLED": "true", "TF_USERNAME": "ops", "TF_PASSWORD": "pa:ss w"}
        with Server(env=env) as s:
            for headers, status in [({}, 401), ({"Authorization": basic("ops", "wrong")}, 401),
                                    ({"Authorization": basic("other", "pa:ss w")}, 401),
                                    ({"Authorization": basic("ops", "pa:ss w")}, 404)]:
                with self.subTest(headers=headers):
                    got, h, data = s.request("GET", "/x", headers=headers)
                    self.assertEqual(got, status)
                    if status == 401:
                        self.assertEqual(h["www-authenticate"], 'Basic realm="restricted access"')
                        self.assertNotIn("content-type", h)
                        self.assertEqual(data, b"")
            wait_for(lambda: s.out().count(" - 401 0B in ") == 3, what="401s in the request log")
            self.assertNotIn("pa:ss w", s.out() + s.err())

    def test_refused_before_the_body_is_read(self):
        env = {"TF_AUTH_ENABLED": "true", "TF_PASSWORD": "pw"}
        with Server(env=env) as s:
            with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
                c.sendall(b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n"
                          b"Expect: 100-continue\r\n\r\n")
                answer = b""
                while True:  # the server answers and closes without waiting for the body
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 401 "), answer)
            self.assertNotIn(b"100 Continue", answer)
            self.assertIsNone(s.stored_state("x"))

    def test_refused_body_sent_at_once_still_gets_the_reply(self):
        env = {"TF_AUTH_ENABLED": "true", "TF_PASSWORD": "pw"}
        body = b"b" * 200000
        with Server(env=env) as s:
            with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
                c.sendall(b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body)
                          + body)
                answer = b""
                while True:
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 401 "), answer)
            self.assertIn(b"Connection: close", answer)

    def test_auth_without_password_refuses_everyone(self):
        with Server(env={"TF_AUTH_ENABLED": "1"}) as s:
            self.assertEqual(s.request("GET", "/x", headers={"Authorization": basic("admin", "")})[0], 401)



class Settings(unittest.TestCase):
    @files_only
    def test_files_and_environment_precedence(self):
        files = {".env.dist": "TF_STORAGE_DIR=dist\nTF_USERNAME=u\nTF_AUTH_ENABLED=true\n",
                 ".env": "tf_storage_dir: override/\nTF_PASSWORD='p$w'\n"}
        with Server(files=files, env={"TF_USERNAME": "", "TF_PASSWORD": ""}) as s:
            self.assertTrue(os.path.isdir(s.path("override")))  # made at start
            auth = {"Authorization": basic("u", "p$w")}
            self.assertEqual(s.request("POST", "/x", b"1", auth)[0], 200)
            self.assertTrue(os.path.exists(s.path("override", "x.tfstate")))
            self.assertEqual(s.request("POST", "/x", b"1", {"Authorization": basic("admin", "p$w")})[0], 401)

    @files_only
    def test_malformed_base_file_is_skipped_whole(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            number = probe.getsockname()[1]
        files = {".env.dist": "TF_STORAGE_DIR=elsewhere\nthis line is wrong\n",
                 ".env": f"export TF_PORT={hex(number)}\n"}
        with Server(files=files, env={"TF_PORT": ""}, port=number) as s:
            self.assertEqual(s.request("POST", "/x", b"1")[0], 200)
            self.assertTrue(os.path.exists(s.path("store", "x.tfstate")))

    @files_only
    def test_missing_storage_directory_is_created(self):
        with Server(make_store=False) as s:
            self.assertEqual(s.request("GET", "/x")[0], 404)
            self.assertEqual(s.request("POST", "/x", b"1")[0], 200)
            self.assertTrue(os.path.isdir(s.path("store")))
            wait_for(lambda: 'level=info msg="created the storage directory ./store"' in s.err(),
                     what="creation message")

    def test_unusable_address_is_fatal(self):
        for env, reason in [({"TF_IP": "::1"}, "too many colons"), ({"TF_PORT": "70000"}, "port")]:
            with self.subTest(env=env):
                s = Server(env=env, wait=False)
                try:
                    self.assertEqual(s.proc.wait(timeout=10), 1)
                    self.assertRegex(s.err(), r'level=fatal msg="listen tcp .*' + reason)
                finally:
                    s.stop()

    def test_ipv6_literal_in_brackets(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        s = Server(env={"TF_IP": "[::1]"}, wait=False)
        try:
            def up():
                try:
                    socket.create_connection(("::1", s.port), timeout=0.2).close()
                    return True
                except OSError:
                    self.assertIsNone(s.proc.poll(), s.err())
                    return False
            wait_for(up, what="IPv6 listener")
        finally:
            s.stop()

    @files_only
    def test_defaults_listen_on_8080(self):
        try:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 8080))
        except OSError:
            self.skipTest("port 8080 is in use here")
        s = Server(port=8080, env={"TF_PORT": ""})
        try:
            self.assertEqual(s.request("POST", "/d", b"1")[0], 200)
            self.assertTrue(os.path.exists(s.path("store", "d.tfstate")))
            s.request("LOCK", "/d", b"{}")
            self.assertTrue(os.path.exists(s.path("stored.lock")))
        finally:
            s.stop()


class TerminalLogs(unittest.TestCase):
    @files_only
    def test_coloured_lines_on_a_terminal(self):
        port = free_port()
        d = private_dir(self, "mossgate-tty-")
        os.mkdir(os.path.join(d, "store"))
        tty = Pty([BINARY], cwd=d, env=clean_env(TF_PORT=str(port)))
        self.addCleanup(tty.close)
        # Generous bounds: CI may run this beside the fuzzers on two cores.
        wait_for(lambda: _connects(port), timeout=30, what="mossgate on a terminal")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/tty-missing")
        conn.getresponse().read()
        conn.close()
        tty.expect(re.compile(
            rb"\x1b\[\d+mINFO\x1b\[0m\[\d{4}\] File store/tty-missing\.tfstate not found +"),
            timeout=30)
        tty.expect(re.compile(rb'"\x1b\[[\d;]+mGET\x1b\[0m .*404.*\r\n'), timeout=30)


def _connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
