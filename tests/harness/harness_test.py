#!/usr/bin/python3
"""The harness itself: a wait that ends when it should, a pseudo-terminal that
sees, types, resizes and reaps, and a log decoder that refuses what the
recorder would never write."""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402
from harness import Pty, Recording, absent_for, clean_env, message, wait_for  # noqa: E402


class Waits(unittest.TestCase):
    def test_wait_returns_the_value_and_times_out_bounded(self):
        calls = []
        self.assertEqual(wait_for(lambda: calls.append(1) or len(calls) >= 3 and "done"), "done")
        start = time.monotonic()
        with self.assertRaisesRegex(AssertionError, "timed out waiting for the moon"):
            wait_for(lambda: False, 0.2, "the moon")
        self.assertLess(time.monotonic() - start, 2.0)

    def test_absent_for_watches_the_whole_window(self):
        start = time.monotonic()
        self.assertTrue(absent_for(lambda: False, 0.2))
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        self.assertFalse(absent_for(lambda: time.monotonic() - start > 0.25, 5.0))
        self.assertLess(time.monotonic() - start, 2.0)

    def test_clean_env_sets_and_leaves_out(self):
        cases = [
            ({}, {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "TERM": "xterm"}),
            ({"LC_ALL": None, "LANG": "C"}, {"PATH": "/usr/bin:/bin", "TERM": "xterm",
                                             "LANG": "C"}),
            ({"TERM": "dumb", "HOME": "/h"}, {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8",
                                              "TERM": "dumb", "HOME": "/h"}),
        ]
        for extra, env in cases:
            with self.subTest(extra=extra):
                self.assertEqual(clean_env(**extra), env)


class Terminal(unittest.TestCase):
    def pty(self, script, **kw):
        tty = Pty(["/bin/sh", "-c", script], **kw)
        self.addCleanup(tty.close)
        return tty

    def test_sees_types_and_reaps_with_the_status(self):
        tty = self.pty('[ -t 0 ] && echo on-a-tty; read line; echo "got $line"; exit 3')
        tty.expect(b"on-a-tty")
        tty.send(b"hello\r")
        at = tty.expect(re.compile(rb"got (\w+)"))
        self.assertEqual(tty.match.group(1), b"hello")
        self.assertLessEqual(at, time.monotonic())
        self.assertEqual(tty.finish(), (3, None))
        self.assertEqual(harness.exit_code(tty.status), 3)
        self.assertIsNotNone(tty.cpu)
        self.assertEqual(tty.child.exitstatus, 3)

    def test_window_size_and_resize(self):
        tty = self.pty('stty size; trap "stty size" WINCH; echo ready; until read x; do :; done',
                       rows=30, cols=100)
        tty.expect(b"30 100")
        tty.expect(b"ready")
        tty.resize(40, 132)
        tty.expect(b"40 132")
        tty.send(b"\r")
        self.assertEqual(tty.finish(), (0, None))

    def test_a_signal_and_a_program_that_does_not_end(self):
        tty = self.pty("echo up; exec sleep 60")
        tty.expect(b"up")
        self.assertTrue(tty.absent_for(b"never", 0.1))
        tty.kill(signal.SIGTERM)
        self.assertEqual(tty.finish(), (None, signal.SIGTERM))
        stuck = self.pty("exec sleep 60")
        with self.assertRaisesRegex(AssertionError, "did not end"):
            stuck.wait(timeout=0.3)
        self.assertTrue(os.WIFSIGNALED(stuck.status))

    def test_status_when_pexpect_reaped_first(self):
        tty = self.pty("echo bye; exit 7")
        tty.expect(b"bye")
        wait_for(lambda: not tty.child.isalive(), what="pexpect to see the end")
        self.assertEqual(tty.finish(), (7, None))

    def test_a_missing_text_fails_with_the_output(self):
        tty = self.pty("echo something else")
        with self.assertRaisesRegex(AssertionError, "something else"):
            tty.expect(b"absent", timeout=5)


class Decoder(unittest.TestCase):
    def setUp(self):
        self.dir = harness.private_dir(self, "vesk-harness-")
        self.log = os.path.join(self.dir, "log")

    def decode(self, text):
        harness.write_text(self.log, text)
        return Recording(self.log)

    def test_rebuilds_what_was_shown_typed_and_resized(self):
        rec = self.decode(
            message(1, 0, "=80x24>3+5<2]1/1", "abc\ufffd", "ls",
                    out_bytes=[255], time=1700000000.123) +
            message(2, 9, "=100x30>1", "z", time=1700000000.132))
        self.assertEqual(bytes(rec.output), b"abc\xffz")
        self.assertEqual(bytes(rec.input), b"ls")
        self.assertEqual(rec.windows, [(80, 24), (100, 30)])

    def test_refuses_lines_the_recorder_never_writes(self):
        good = dict(time=1700000000.5)
        cases = [
            ("three decimals of time", message(1, 0, ">1", "a")),
            ("ids from 1", message(2, 0, ">1", "a", **good)),
            ("a known timing", message(1, 0, ">1x", "a", **good)),
            ("no leading delay", message(1, 0, "+5>1", "a", **good)),
            ("text used up", message(1, 0, ">1", "ab", **good)),
            ("one header", message(1, 0, ">1", "a", **good) +
             message(2, 0, ">1", "b", user="other", **good)),
            ("member order", message(1, 0, ">1", "a", ver=None, **good)),
        ]
        for what, text in cases:
            with self.subTest(what):
                with self.assertRaises(AssertionError):
                    self.decode(text)


if __name__ == "__main__":
    unittest.main()
