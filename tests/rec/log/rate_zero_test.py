#!/usr/bin/python3
"""vesk-rec with a logging rate of 0 and the action "delay".

Once the burst is used up, nothing more can ever be logged, so the
recording holds still: the terminal gets nothing the log does not have, and
the recorder sleeps instead of spinning. An exit signal still ends it, and
the log keeps everything, the message held back included.
"""
import json
import os
import pty
import select
import signal
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get("VESK_BUILD_DIR", "")
VESK_REC = os.path.join(BUILD_DIR, "rec-prog", ".libs", "vesk-rec")
BURST = 3000


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class RateZeroDelay(unittest.TestCase):
    def setUp(self):
        if not os.access(VESK_REC, os.X_OK):
            self.skipTest("vesk-rec is not built: " + VESK_REC)
        self.dir = tempfile.TemporaryDirectory(prefix="vesk-rate0-")
        self.log = os.path.join(self.dir.name, "log")

    def tearDown(self):
        self.dir.cleanup()

    def read_some(self, fd, seconds):
        """Reads what the terminal shows for up to seconds; b"" at its end."""
        ready, _, _ = select.select([fd], [], [], seconds)
        if not ready:
            return None
        try:
            return os.read(fd, 65536)
        except OSError:
            return b""

    def test_holds_still_without_spinning_and_ends_on_sigterm(self):
        # Paced output, so that every read is small: a packet larger than
        # what the burst lets through would be held whole before the
        # terminal showed any of it, and there would be nothing to compare.
        program = "i=0; while :; do echo line $i; i=$((i+1)); sleep 0.005; done"
        argv = [VESK_REC, "-w", "file", "-o", self.log, "--latency=1", "--payload=512",
                "--limit-rate=0", "--limit-burst=%d" % BURST, "--limit-action=delay",
                "/bin/sh", "-c", program]
        env = {"PATH": "/usr/bin:/bin", "TERM": "xterm", "LC_ALL": "C.UTF-8",
               "HOME": self.dir.name}
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(VESK_REC, argv, env)
        shown = bytearray()
        try:
            # The output stops once the burst is spent.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                data = self.read_some(fd, 1.0)
                if data is None:
                    break
                self.assertNotEqual(data, b"", "the recorder ended by itself")
                shown += data
            self.assertLess(time.monotonic(), deadline, "the output never stopped")
            self.assertGreater(len(shown), 0)

            # Held still, it sleeps.
            cpu = cpu_seconds(pid)
            self.assertIsNone(self.read_some(fd, 1.0))
            self.assertLess(cpu_seconds(pid) - cpu, 0.2)

            held = bytes(shown)
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + 10
            status = None
            while status is None and time.monotonic() < deadline:
                data = self.read_some(fd, 0.1)
                if data:
                    shown += data
                done, status_word = os.waitpid(pid, os.WNOHANG)
                if done:
                    status = status_word
            self.assertIsNotNone(status, "vesk-rec did not end on SIGTERM")
            pid = 0
            self.assertTrue(os.WIFSIGNALED(status), status)
            self.assertEqual(os.WTERMSIG(status), signal.SIGTERM)
        finally:
            if pid:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            os.close(fd)

        with open(self.log, "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[-1], b"")  # every message whole
        msgs = [json.loads(line) for line in lines[:-1]]
        self.assertEqual([m["id"] for m in msgs], list(range(1, len(msgs) + 1)))
        logged = "".join(m["out_txt"] for m in msgs).encode()
        # While held, the terminal showed nothing the log lacks, and the log
        # kept the message that was held back: more than the burst.
        self.assertEqual(logged[:len(held)], held)
        self.assertGreater(sum(len(line) + 1 for line in lines[:-1]), BURST)


if __name__ == "__main__":
    unittest.main()
