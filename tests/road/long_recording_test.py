#!/usr/bin/python3
"""A recording of 30,000 messages played from the index: paging by "from"
stops at the index's result window with the server's refusal; paging by
search_after plays it whole, byte for byte."""
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VESK_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BUILD = os.environ.get("VESK_BUILD_DIR", "")
sys.path.insert(0, os.path.join(SOURCE, "tests", "play", "reading"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "play", "playback"))
from es_standin import StandIn  # noqa: E402
from playtest import PLAYER, RESET, output_of, recording  # noqa: E402
from harness import clean_env, private_dir  # noqa: E402

MESSAGES = 30000
WINDOW = 10000          # Elasticsearch's default max_result_window
PAGE = 1000
# One output event per message, a millisecond apart; a mix of text.
EVENTS = [(n, "line %05d caf\u00e9 \x1b[1m%d\x1b[0m\r\n" % (n, n % 7)) for n in range(MESSAGES)]


class LongRecording(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = private_dir(prefix="vesk-long-")
        cls.es = StandIn(cls.dir).__enter__()
        cls.es.bulk(recording(EVENTS, per_message=1).splitlines(), refresh=True)

    @classmethod
    def tearDownClass(cls):
        cls.es.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def play(self, paging):
        before = len(self.es.requests())
        with open(os.devnull) as null:
            result = subprocess.run(
                [PLAYER, "-r", "es", "--es-baseurl=" + self.es.url, "--es-query=rec:rec-1",
                 "--es-paging=" + paging, "--es-size=%d" % PAGE, "--goto=end"],
                stdin=null, capture_output=True, timeout=240,
                env=clean_env())
        return result, self.es.requests()[before:]

    def test_from_stops_at_the_result_window(self):
        result, requests = self.play("from")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, output_of(EVENTS[:WINDOW]) + RESET + b"\n")
        err = result.stderr.decode()
        self.assertIn("400", err)
        self.assertTrue(err.endswith("Failed reading the source at message #%d\n" % WINDOW), err)
        self.assertEqual([(r["params"]["from"], r["status"]) for r in requests],
                         [(str(n), 200) for n in range(0, WINDOW, PAGE)] + [(str(WINDOW), 400)])

    def test_search_after_plays_the_whole_recording(self):
        result, requests = self.play("after")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout, output_of(EVENTS) + RESET + b"\n")
        # One page per thousand messages, then the empty page at the end.
        self.assertEqual(len(requests), MESSAGES // PAGE + 1)
        for n, r in enumerate(requests):
            self.assertEqual((r["method"], r["path"], r["status"]), ("POST", "/vesk/_search", 200))
            body = r["body"]
            self.assertEqual(body["sort"], [{"id": "asc"}])
            self.assertEqual(body["size"], PAGE)
            self.assertEqual(body.get("search_after"), [n * PAGE] if n else None)


if __name__ == "__main__":
    unittest.main()
