"""vesk-play reading from Elasticsearch (our stand-in of its URI search):
paging, waiting at a gap in follow mode, credentials, and HTTP errors."""

import json
import os
import sys
import unittest

from playtest import PLAYER, PlayerTest, RESET, SOURCE, env, output_of, recording

sys.path.insert(0, os.path.join(SOURCE, "tests", "play", "reading"))
from es_standin import StandIn  # noqa: E402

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

    def test_waits_at_a_gap_and_resumes(self):
        docs = documents(EVENTS[:12])
        with StandIn(self.dir) as es:
            es.add_docs(docs[:5] + docs[6:])
            tty = self.play(*self.es_args(es, "-f"), log=False)
            tty.wait_for(output_of(EVENTS[:5]))
            self.assertTrue(tty.absent_for(b"message 06", 1.5))
            es.add_docs([docs[5]])
            tty.wait_for(output_of(EVENTS[:12]), timeout=5.0)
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
