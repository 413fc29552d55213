#!/usr/bin/python3
"""The file reader and message source use the same memory whatever the log size."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from make_log import write_log  # noqa: E402
from harness import private_dir  # noqa: E402

DRAIN = os.path.join(os.environ["VESK_BUILD_DIR"], "tests/play/reading/play_reading_drain")


def drain(path):
    """(output bytes, peak RSS in KiB) of reading the log to its end."""
    env = dict(os.environ, ASAN_OPTIONS="quarantine_size_mb=0:detect_leaks=1")
    proc = subprocess.run([DRAIN, path], capture_output=True, text=True, env=env, timeout=120)
    if proc.returncode != 0:
        raise AssertionError("drain failed: " + proc.stderr)
    bytes_out, _, rss = proc.stderr.split("\n")[0].split()
    return int(bytes_out), int(rss)


class RssTest(unittest.TestCase):
    def test_memory_does_not_grow_with_the_log(self):
        tmp = private_dir(self, "vesk-rss-")
        small, big = os.path.join(tmp, "small"), os.path.join(tmp, "big")
        write_log(1_000_000, small)
        write_log(30_000_000, big)
        small_bytes, small_rss = drain(small)
        big_bytes, big_rss = drain(big)
        self.assertGreaterEqual(small_bytes, 1_000_000)
        self.assertGreaterEqual(big_bytes, 30_000_000)
        # Thirty times the log may not cost more than a few MiB of
        # allocator noise.
        self.assertLess(big_rss - small_rss, 4096, (small_rss, big_rss))

    def test_output_is_the_recorded_text(self):
        tmp = private_dir(self, "vesk-rss-")
        path = os.path.join(tmp, "log")
        write_log(200_000, path, 64)
        proc = subprocess.run([DRAIN, path, "--write"], capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.split(b"\r\n")
        self.assertEqual(lines[0], b"line 00000000: the quick brown fox jumps over the lazy dog 0123456789")
        self.assertTrue(all(l.startswith(b"line %08d" % i) for i, l in enumerate(lines[:-1])))


if __name__ == "__main__":
    unittest.main()
