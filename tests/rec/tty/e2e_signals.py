"""End-to-end signal and timer behaviour of the real vesk-rec: exit signals
during a recording, an ignored SIGINT, and the latency flush."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rec_harness import (PYTHON, VESK_REC, PtyRun, Recording, child_script,  # noqa: E402
                         exit_code, temp_dir, wait_for)

# Prints some text and the first two bytes of a three-byte character, then
# waits for a line of input (or a hang-up).
HALF_CHARACTER = r'''
import os, sys
os.write(1, b"shown so far: \xe2\x82")
sys.stdin.readline()
print("got input", flush=True)
'''


def line_count(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


class Signals(unittest.TestCase):
    def setUp(self):
        if not os.access(VESK_REC, os.X_OK):
            self.fail("vesk-rec is not built at %s" % VESK_REC)
        self.dir = temp_dir(self)
        self.child = child_script(self.dir, "half.py", HALF_CHARACTER)

    def test_exit_signals_end_the_recording_by_the_same_signal(self):
        for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=signum):
                log = os.path.join(self.dir, "sig-%d.log" % signum)
                run = PtyRun([VESK_REC, "-o", log, "--latency=60", PYTHON, self.child])
                run.expect(b"shown so far: \xe2\x82")
                run.kill(signum)
                status = run.wait()
                self.assertTrue(os.WIFSIGNALED(status), "status %r" % status)
                self.assertEqual(os.WTERMSIG(status), signum)
                rec = Recording(log)
                # Everything shown is logged; the incomplete character is cut
                # into a binary record.
                self.assertEqual(bytes(rec.output), b"shown so far: \xe2\x82")
                last = rec.messages[-1]
                self.assertTrue(last["timing"].endswith("]1/2"), last["timing"])
                self.assertEqual(last["out_bin"], [226, 130])
                self.assertTrue(bytes(run.data).endswith(b"\xe2\x82\r\n"))

    def test_ignored_sigint_stays_ignored(self):
        log = os.path.join(self.dir, "ignored.log")
        run = PtyRun([VESK_REC, "-o", log, "--latency=60", PYTHON, self.child],
                     before_exec=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        run.expect(b"shown so far: ")
        run.kill(signal.SIGINT)
        # Still recording: the program still gets input and answers.
        self.assertFalse(wait_for(lambda: run.poll() is not None, 0.5))
        run.send(b"line\r")
        run.expect(b"got input")
        self.assertEqual(exit_code(run.wait()), 0)
        self.assertIn(b"got input", bytes(Recording(log).output))

    def test_latency_flush_once_then_idle(self):
        log = os.path.join(self.dir, "latency.log")
        run = PtyRun([VESK_REC, "-o", log, "--latency=1", "--log-input=yes", "--log-window=no",
                      "cat"])
        # Nothing is logged while nothing happens.
        self.assertTrue(wait_for(lambda: os.path.exists(log), 10))
        self.assertFalse(wait_for(lambda: line_count(log) > 0, 1.5))
        start = time.monotonic()
        run.send(b"k")
        run.expect(b"k")
        self.assertTrue(wait_for(lambda: line_count(log) >= 1, 5), "no flush")
        elapsed = time.monotonic() - start
        self.assertGreaterEqual(elapsed, 0.7)
        self.assertLess(elapsed, 2.5)
        # An idle session writes nothing more.
        self.assertFalse(wait_for(lambda: line_count(log) > 1, 2.5))
        run.send(b"\r\x04")
        self.assertEqual(exit_code(run.wait()), 0)
        rec = Recording(log)
        self.assertEqual(rec.messages[0]["in_txt"], "k")
        self.assertEqual(bytes(rec.input), b"k\r\x04")
        self.assertEqual(len(rec.messages), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
