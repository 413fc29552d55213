#!/usr/bin/python3
"""vesk-web as a program over loopback HTTP: its configuration, passwords,
TLS, the request log, an index that follows growing logs, the search index
(through a small stand-in) and bad input of every kind."""

import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import unittest
import urllib.parse
import urllib.request
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402
from webtest import messages, write_log  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402


def lines_events(n, step=100):
    return [(0, "w", (80, 24))] + [(i * step, "o", b"line %d\r\n" % i) for i in range(n)]


def run(*args):
    return webtest.harness.run([webtest.SERVER, *args], webtest.env(), timeout=webtest.SLOW)


class Options(webtest.TmpCase):

    def test_help_version_configuration(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Usage: vesk-web [OPTION...]", r.stdout)
        self.assertIn(b"--passwords=FILE", r.stdout)
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"vesk 14", r.stdout)
        r = run("--configuration", "-d", "/srv/logs", "--keyframe=2500")
        self.assertEqual(r.returncode, 0)
        conf = json.loads(r.stdout)
        self.assertEqual(conf["file"]["dir"], "/srv/logs")
        self.assertEqual(conf["keyframe"], 2500)
        self.assertEqual(conf["listen"], "127.0.0.1:8081")
        self.assertEqual(conf["reader"], "file")

    def test_refused_settings(self):
        cases = [
            (["--keyframe=-1"], b"Invalid --keyframe option value: -1"),
            (["-r", "ES"], b"Invalid -r/--reader option value: ES"),
            (["--bogus"], b"Unknown option encountered"),
            (["stray"], b"Positional arguments are not accepted"),
            (["-d", "/nonexistent/vesk-web"], b"cannot read the log directory"),
            (["-d", self.tmp, "--passwords=/nonexistent/pw"], b"Cannot read the password file"),
            (["-d", self.tmp, "-l", "nonsense"], b"Invalid listen address"),
            (["-d", self.tmp, "--tls-cert=/nonexistent/c"], b"TLS needs both"),
            (["-r", "es"], b"Elasticsearch base URL is not specified"),
            (["-r", "es", "--es-baseurl=http://x/?q", "--es-query=*"],
             b"Invalid Elasticsearch base URL"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(text, r.stderr)


class Serving(webtest.TmpCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        write_log(os.path.join(cls.logs, "a.log"),
                  messages(lines_events(20), rec="r1", host="db-3", per_message=5))
        with open(os.path.join(cls.logs, "a.log"), "a") as f:
            f.write("this line is not a message\n")
        pw = os.path.join(cls.tmp, "passwd")
        with open(pw, "w") as f:
            f.write("alice:%s\n" % crypt.crypt("s3cret", "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$"))
            f.write("bob:%s\n" % crypt.crypt("hunter2", crypt.mksalt(crypt.METHOD_BLOWFISH)))
        key, cert = os.path.join(cls.tmp, "key.pem"), os.path.join(cls.tmp, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True)
        cls.server = webtest.Server("-d", cls.logs, "--passwords=" + pw, "--file-rescan=200",
                                    "--tls-cert=" + cert, "--tls-key=" + key, tmp=cls.tmp)
        cls.ctx = ssl.create_default_context(cafile=cert)
        cls.ctx.check_hostname = False

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        super().tearDownClass()

    def get(self, path, user=None, method="GET"):
        headers = {}
        if user:
            import base64
            headers["Authorization"] = "Basic " + base64.b64encode(user.encode()).decode()
        req = urllib.request.Request(self.server.url + path, headers=headers, method=method)
        try:
            with urllib.request.urlopen(req, timeout=webtest.SLOW, context=self.ctx) as res:
                return res.status, dict(res.headers), res.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def test_https_with_passwords_and_the_request_log(self):
        self.assertTrue(self.server.url.startswith("https://"))
        status, headers, body = self.get("api/recordings")
        self.assertEqual(status, 401)
        self.assertIn("Basic", headers["WWW-Authenticate"])
        self.assertEqual(self.get("api/recordings", "alice:wrong")[0], 401)
        self.assertEqual(self.get("api/recordings", "mallory:s3cret")[0], 401)
        status, _, body = self.get("api/recordings", "alice:s3cret")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["rows"][0]["key"], "r1")
        status, headers, body = self.get("api/recordings/r1/events", "bob:hunter2")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/x-ndjson")
        events = [json.loads(line) for line in body.splitlines()]
        self.assertEqual(events[0], {"t": 0, "w": [80, 24]})
        self.assertEqual(events[-1], {"t": 1900, "end": True})
        self.assertEqual(len([e for e in events if "o" in e]), 20)
        status, _, body = self.get("", "alice:s3cret")
        self.assertEqual(status, 200)
        self.assertIn(b"app.js", body)
        self.assertEqual(self.get("app.js", "alice:s3cret")[0], 200)
        self.assertEqual(self.get("xterm.css", "alice:s3cret")[0], 200)
        # Plain HTTP to the TLS port gets nowhere and does not stop serving.
        host, port = self.server.url[len("https://"):].rstrip("/").rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=webtest.SLOW) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(100)
        self.assertEqual(self.get("api/recordings", "alice:s3cret")[0], 200)
        log = webtest.wait_for(lambda: "watch=r1" in self.server.log() and self.server.log(),
                               what="the request log")
        self.assertRegex(log, r'\S+Z 127\.0\.0\.1 - "GET /api/recordings" 401 ')
        self.assertRegex(log, r'127\.0\.0\.1 bob "GET /api/recordings/r1/events" 200 \d+ '
                              r'\d+ms watch=r1')

    def test_bad_requests(self):
        cases = [("api/recordings/nope", 404, "No recording"),
                 ("api/recordings/nope/events", 404, "No recording"),
                 ("api/recordings?page=x", 400, "Invalid page"),
                 ("api/recordings/r1/events?from=soon", 400, "Invalid seek time"),
                 ("nothing-here.js", 404, "No such page")]
        for path, status, text in cases:
            with self.subTest(path=path):
                got, headers, body = self.get(path, "alice:s3cret")
                self.assertEqual(got, status)
                self.assertIn(text, json.loads(body)["error"])
        self.assertEqual(self.get("api/recordings", "alice:s3cret", method="POST")[0], 405)
        status, headers, body = self.get("api/recordings", "alice:s3cret", method="HEAD")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")

    def test_index_follows_a_growing_log_and_new_files(self):
        path = os.path.join(self.logs, "grow.log")
        lines = messages(lines_events(30), rec="g1", per_message=10)
        write_log(path, lines[:1])

        def messages_of(key, n):
            status, _, body = self.get("api/recordings/" + key, "alice:s3cret")
            return status == 200 and json.loads(body)["messages"] == n
        webtest.wait_for(lambda: messages_of("g1", 1), what="g1 indexed")
        write_log(path, lines[1:], mode="a")
        webtest.wait_for(lambda: messages_of("g1", len(lines)), what="g1 grown")
        status, _, body = self.get("api/recordings/g1", "alice:s3cret")
        self.assertEqual(json.loads(body)["duration"], 2900)


class StandIn(http.server.BaseHTTPRequestHandler):
    """The two requests vesk-web makes of Elasticsearch: the aggregation on
    "rec" (POST) and the URI search of one recording (GET)."""

    docs = []

    def log_message(self, *args):
        pass

    def reply(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        req = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if "aggs" not in req:
            return self.search_after(req)
        terms = {}
        for f in req["query"]["bool"]["filter"]:
            if "term" in f:
                terms.update(f["term"])
        docs = [d for d in self.docs if all(d.get(k) == v for k, v in terms.items())]
        groups = {}
        for d in docs:
            groups.setdefault(d["rec"], []).append(d)
        buckets = []
        for rec, ds in groups.items():
            ds.sort(key=lambda d: d["id"])
            buckets.append({"key": rec, "doc_count": len(ds),
                            "start": {"value": min(d["time"] for d in ds)},
                            "end": {"value": max(d["time"] for d in ds)},
                            "messages": {"value": len(ds)},
                            "first": {"hits": {"hits": [{"_source": ds[0]}]}},
                            "last": {"hits": {"hits": [{"_source": ds[-1]}]}}})
        buckets.sort(key=lambda b: -b["start"]["value"])
        size = req["aggs"]["recs"]["terms"]["size"]
        self.reply(200, {"aggregations": {"total": {"value": len(buckets)},
                                          "recs": {"buckets": buckets[:size]}}})

    def search_after(self, req):
        rec = req["query"]["query_string"]["query"].split(":", 1)[1].strip('"')
        after = req.get("search_after", [0])[0]
        docs = sorted((d for d in self.docs if d.get("rec") == rec and d["id"] > after),
                      key=lambda d: d["id"])
        self.reply(200, {"hits": {"hits": [{"_source": d, "sort": [d["id"]]}
                                           for d in docs[:req["size"]]]}})

    def do_GET(self):
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        rec = q["q"][0].split(":", 1)[1].strip('"')
        docs = sorted((d for d in self.docs if d.get("rec") == rec), key=lambda d: d["id"])
        start, size = int(q["from"][0]), int(q["size"][0])
        self.reply(200, {"hits": {"hits": [{"_source": d} for d in docs[start:start + size]]}})


class SearchIndex(webtest.TmpCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        StandIn.docs = [json.loads(line) for line in
                        messages(lines_events(12), rec="e1", host="db-3", user="ann",
                                 per_message=4) +
                        messages(lines_events(3), rec="e2", host="web-1", user="ben",
                                 start=1700000500.0)]
        cls.es = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
        threading.Thread(target=cls.es.serve_forever, daemon=True).start()
        base = "http://127.0.0.1:%d/vesk/_search" % cls.es.server_address[1]
        cls.server = webtest.Server("-r", "es", "--es-baseurl=" + base, "--es-query=*",
                                    "--es-size=5", tmp=cls.tmp)
        # A search server that is down: a port nobody listens on.
        dead = "http://127.0.0.1:%d/vesk/_search" % webtest.harness.free_port()
        cls.after = webtest.Server("-r", "es", "--es-baseurl=" + base, "--es-query=*",
                                   "--es-paging=after", "--es-size=3", tmp=cls.tmp)
        cls.down = webtest.Server("-r", "es", "--es-baseurl=" + dead, "--es-query=*",
                                  tmp=cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.after.stop()
        cls.down.stop()
        cls.es.shutdown()
        super().tearDownClass()

    def test_list_row_and_events(self):
        status, page = self.server.json("api/recordings")
        self.assertEqual(status, 200)
        self.assertEqual([r["key"] for r in page["rows"]], ["e2", "e1"])
        e1 = page["rows"][1]
        self.assertEqual((e1["host"], e1["user"], e1["messages"], e1["duration"]),
                         ("db-3", "ann", 4, 1100))
        self.assertIsNone(e1["out_bytes"])
        status, page = self.server.json("api/recordings?host=web-1")
        self.assertEqual([r["key"] for r in page["rows"]], ["e2"])
        status, body = self.server.json("api/recordings?page=200&size=50")
        self.assertEqual(status, 400)
        self.assertIn("narrow the filters", body["error"])
        status, row = self.server.json("api/recordings/e1")
        self.assertEqual((status, row["key"]), (200, "e1"))
        self.assertEqual(self.server.json("api/recordings/nope")[0], 404)
        status, _, body = self.server.get("api/recordings/e1/events")
        events = [json.loads(line) for line in body.splitlines()]
        self.assertEqual(len([e for e in events if "o" in e]), 12)
        self.assertEqual(events[-1], {"t": 1100, "end": True})
        for server in (self.server, self.after):
            status, _, body = server.get("api/recordings/e1/events")
            events = [json.loads(line) for line in body.splitlines()]
            self.assertEqual(len([e for e in events if "o" in e]), 12)
            self.assertEqual(events[-1], {"t": 1100, "end": True})
        # Seeking without keyframes replays from the start.
        status, _, body = self.server.get("api/recordings/e1/events?from=600")
        self.assertEqual(json.loads(body.splitlines()[0]), {"t": 0, "w": [80, 24]})

    def test_search_server_down(self):
        for path in ("api/recordings", "api/recordings/e1", "api/recordings/e1/events"):
            with self.subTest(path=path):
                status, body = self.down.json(path)
                self.assertEqual(status, 502)
                self.assertIn("search server cannot be reached", body["error"])


if __name__ == "__main__":
    unittest.main()
