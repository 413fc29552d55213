#!/usr/bin/python3
"""vesk-rec with a logging rate of 0 and the action "delay".

Once the burst is used up, nothing more can ever be logged, so the
recording holds still: the terminal gets nothing the log does not have, and
the recorder sleeps instead of spinning. An exit signal still ends it, and
the log keeps everything, the message held back included.
"""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import (Deadline, Pty, clean_env, logged_output, private_dir, program,  # noqa: E402
                     read_log)

VESK_REC = program("rec-prog", "vesk-rec")
BURST = 3000


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class RateZeroDelay(unittest.TestCase):
    def setUp(self):
        if not os.access(VESK_REC, os.X_OK):
            self.skipTest("vesk-rec is not built: " + VESK_REC)
        self.dir = private_dir(self, "vesk-rate0-")
        self.log = os.path.join(self.dir, "log")

    def quiet_for(self, run, seconds):
        """True when the terminal showed nothing for seconds; fails at its end."""
        before = len(run.data)
        self.assertTrue(run.pump(seconds), "the recorder ended by itself")
        return len(run.data) == before

    def test_holds_still_without_spinning_and_ends_on_sigterm(self):
        # Paced output, so that every read is small: a packet larger than
        # what the burst lets through would be held whole before the
        # terminal showed any of it, and there would be nothing to compare.
        program = "i=0; while :; do echo line $i; i=$((i+1)); sleep 0.005; done"
        argv = [VESK_REC, "-w", "file", "-o", self.log, "--latency=1", "--payload=512",
                "--limit-rate=0", "--limit-burst=%d" % BURST, "--limit-action=delay",
                "/bin/sh", "-c", program]
        run = Pty(argv, env=clean_env(HOME=self.dir))
        self.addCleanup(run.close)
        # The output stops once the burst is spent.
        deadline = Deadline(20)
        while not self.quiet_for(run, 1.0):
            self.assertFalse(deadline.passed(), "the output never stopped")
        self.assertGreater(len(run.data), 0)

        # Held still, it sleeps.
        cpu = cpu_seconds(run.pid)
        self.assertTrue(self.quiet_for(run, 1.0))
        self.assertLess(cpu_seconds(run.pid) - cpu, 0.2)

        held = bytes(run.data)
        run.kill(signal.SIGTERM)
        status = run.wait(10)
        self.assertTrue(os.WIFSIGNALED(status), status)
        self.assertEqual(os.WTERMSIG(status), signal.SIGTERM)

        with open(self.log, "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[-1], b"")  # every message whole
        msgs = read_log(self.log)
        self.assertEqual([m["id"] for m in msgs], list(range(1, len(msgs) + 1)))
        logged = logged_output(msgs).encode()
        # While held, the terminal showed nothing the log lacks, and the log
        # kept the message that was held back: more than the burst.
        self.assertEqual(logged[:len(held)], held)
        self.assertGreater(sum(len(line) + 1 for line in lines[:-1]), BURST)


if __name__ == "__main__":
    unittest.main()
