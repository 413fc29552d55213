"""vesk-play reading from Elasticsearch (our stand-in of its URI search):
paging, waiting at a gap in follow mode, credentials, and HTTP errors."""

import json
import os
import sys
import time
import unittest

from playtest import PLAYER, PlayerTest, RESET, SOURCE, env, output_of, recording

sys.path.insert(0, os.path.join(SOURCE, "tests", "play", "reading"))
from es_standin import DOCUMENTED_MAPPING, StandIn, make_cert  # noqa: E402

EVENTS = [(n * 10, "message %02d\r\n" % n) for n in range(1, 26)]


def documents(events):
    return [json.loads(line) for line in recording(events, per_message=1).splitlines()]


class Elasticsearch(PlayerTest):

    def es_args(self, es, *more):
        return ["-r", "es", "--es-baseurl=" + es.url, "--es-query=rec:rec-1"] + list(more)

    def test_pages_through_all_messages_with_credentials(self):
        with StandIn(self.dir, auth="player:s3cret") as es:
            es.add_docs(documents(EVENTS))
            tty = self.play(*self.es_args(es, "-g", "end"), log=False,
                            environ=env(VESK_CURL_USERPWD="player:s3cret"))
            self.assertEqual(tty.finish(), (0, None))
            self.assertEqual(tty.data, output_of(EVENTS) + RESET + b"\r\n")
            requests = es.requests()
        # libcurl may first ask without credentials to learn the methods.
        answered = [r for r in requests if r["status"] == 200]
        self.assertEqual([r["params"]["from"] for r in answered][:3], ["0", "10", "20"])
        for r in answered:
            p = r["params"]
            self.assertEqual((p["q"], p["sort"], p["size"]), ("rec:rec-1", "id:asc", "10"))
            self.assertEqual(r["user"], "player")
            self.assertIn("sort=id%3Aasc", r["query"])

    def test_paging_modes_play_every_message(self):
        for paging, size in (("from", 7), ("after", 7), ("after", 1000)):
            work = os.path.join(self.dir, "%s-%d" % (paging, size))
            os.mkdir(work)
            with self.subTest(paging=paging, size=size), StandIn(work) as es:
                es.add_docs(documents(EVENTS))
                tty = self.play(*self.es_args(es, "-g", "end", "--es-paging=" + paging,
                                              "--es-size=%d" % size), log=False)
                self.assertEqual(tty.finish(), (0, None))
                self.assertEqual(tty.data, output_of(EVENTS) + RESET + b"\r\n")
                searches = [r for r in es.requests() if r["path"].endswith("/_search")]
                pages = list(range(0, len(EVENTS), size)) + [len(EVENTS)]
                if paging == "from":
                    self.assertEqual([r["method"] for r in searches], ["GET"] * len(pages))
                    self.assertEqual([int(r["params"]["from"]) for r in searches], pages)
                    self.assertEqual({r["params"]["size"] for r in searches}, {str(size)})
                    continue
                self.assertEqual([r["method"] for r in searches], ["POST"] * len(pages))
                self.assertEqual({r["content_type"] for r in searches}, {"application/json"})
                for r, start in zip(searches, pages):
                    want = {"query": {"query_string": {"query": "rec:rec-1"}},
                            "sort": [{"id": "asc"}], "size": size}
                    if start:
                        want["search_after"] = [start]
                    self.assertEqual((r["query"], r["body"]), ("", want))

    def test_deep_pages_from_stop_at_the_window_after_goes_on(self):
        err = os.path.join(self.dir, "err")
        for paging, status, shown, errors in (
                ("from", 1, EVENTS[:10], "HTTP response code said error\nHTTP status 400\n"
                 "Failed reading the source at message #10\n"),
                ("after", 0, EVENTS, "")):
            work = os.path.join(self.dir, paging)
            os.mkdir(work)
            with self.subTest(paging), StandIn(work, create_index=False) as es:
                self.assertEqual(es.call("PUT", "/vesk", {
                    "settings": {"index": {"max_result_window": 12}},
                    "mappings": DOCUMENTED_MAPPING})[0], 200)
                es.bulk(documents(EVENTS), refresh=True)
                tty = self.shell('"$P" "$@" 2>"$ERR"', *self.es_args(
                    es, "-g", "end", "--es-size=5", "--es-paging=" + paging),
                    environ=env(P=PLAYER, ERR=err))
                self.assertEqual(tty.finish(), (status, None))
                self.assertEqual(tty.data, output_of(shown) + RESET + b"\r\n")
                with open(err) as f:
                    self.assertEqual(f.read(), errors)

    def test_https_with_a_ca_file(self):
        cert, key = make_cert(self.dir)
        err = os.path.join(self.dir, "err")
        with StandIn(self.dir, tls=(cert, key)) as es:
            es.add_docs(documents(EVENTS[:3]))
            for args, status, shown, errors in (
                    (["--es-cacert=" + cert], 0, output_of(EVENTS[:3]), ""),
                    ([], 1, b"", "SSL peer certificate or SSH remote key was not OK\n"
                     "Failed reading the source at message #0\n")):
                with self.subTest(args):
                    tty = self.shell('"$P" "$@" 2>"$ERR"', *self.es_args(es, "-g", "end", *args),
                                     environ=env(P=PLAYER, ERR=err))
                    self.assertEqual(tty.finish(), (status, None))
                    self.assertEqual(tty.data, shown + RESET + b"\r\n")
                    with open(err) as f:
                        self.assertEqual(f.read(), errors)

    def test_a_hung_server_is_quit_at_once(self):
        with StandIn(self.dir, hang=True) as es:
            tty = self.play(*self.es_args(es, "--es-paging=after"), log=False)
            tty.wait_raw()
            self.assertTrue(tty.absent_for(RESET, 0.3))
            sent = time.monotonic()
            tty.send("q")
            self.assertLess(tty.expect(RESET) - sent, 1.0)
            self.assertEqual(tty.finish(), (0, None))

    def test_waits_at_a_gap_and_resumes(self):
        for paging in ("from", "after"):
            work = os.path.join(self.dir, paging)
            os.mkdir(work)
            with self.subTest(paging):
                self.gap_waited_out(work, "--es-paging=" + paging)

    def gap_waited_out(self, work, *more):
        docs = documents(EVENTS[:12])
        with StandIn(work) as es:
            es.add_docs(docs[:5] + docs[6:])
            tty = self.play(*self.es_args(es, "-f", *more), log=False)
            tty.expect(output_of(EVENTS[:5]))
            self.assertTrue(tty.absent_for(b"message 06", 1.5))
            es.add_docs([docs[5]])
            tty.expect(output_of(EVENTS[:12]), timeout=5.0)
            tty.wait_raw()
            tty.send("q")
            self.assertEqual(tty.finish(), (0, None))
            self.assertEqual(tty.data, output_of(EVENTS[:12]) + RESET + b"\r\n")

    def test_errors_stop_playback_with_the_message_number(self):
        err = os.path.join(self.dir, "err")
        docs = documents(EVENTS[:3])
        no_timing = dict(docs[1])
        del no_timing["timing"]
        cases = [
            ("no credentials", None, docs, "HTTP response code said error\n"
             "HTTP status 401\nFailed reading the source at message #0\n", b""),
            ("wrong credentials", "player:wrong", docs, "HTTP response code said error\n"
             "HTTP status 401\nFailed reading the source at message #0\n", b""),
            ("bad member", "player:s3cret", [docs[0], no_timing, docs[2]],
             "A message field is missing\nFailed reading the source at message #1\n",
             output_of(EVENTS[:1])),
            ("id out of order", "player:s3cret", [docs[0], docs[1], docs[1]],
             "Message ID is out of order\nFailed reading the source at message #2\n",
             output_of(EVENTS[:2])),
        ]
        for name, userpwd, docs, expected, shown in cases:
            work = os.path.join(self.dir, name.replace(" ", "-"))
            os.mkdir(work)
            with self.subTest(name), StandIn(work, auth="player:s3cret") as es:
                es.add_docs(docs)
                extra = {"VESK_CURL_USERPWD": userpwd} if userpwd else {}
                tty = self.shell('"$P" "$@" 2>"$ERR"', *self.es_args(es),
                                 environ=env(P=PLAYER, ERR=err, **extra))
                self.assertEqual(tty.finish(), (1, None))
                self.assertEqual(tty.data, shown + RESET + b"\r\n")
                with open(err) as f:
                    self.assertEqual(f.read(), expected)


if __name__ == "__main__":
    unittest.main()
