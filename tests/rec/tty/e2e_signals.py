"""End-to-end signal and timer behaviour of the real vesk-rec: exit signals
during a recording, a program that ignores the hang-up, stop and continue
under a job-control shell, an ignored SIGINT, and the latency flush."""

import glob
import os
import resource
import signal
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import (PYTHON, Pty, Recording, child_script, clean_env, exit_code,  # noqa: E402
                     absent_for, private_dir, program, wait_for)

VESK_REC = program("rec-prog", "vesk-rec")

# Prints some text and the first two bytes of a three-byte character, then
# waits for a line of input (or a hang-up).
HALF_CHARACTER = r'''
import os, sys
os.write(1, b"shown so far: \xe2\x82")
sys.stdin.readline()
print("got input", flush=True)
'''


# Ignores the hang-up and waits: only SIGKILL ends it.
DEAF = "trap '' HUP; echo deaf and waiting; exec sleep 60"


def fresh_terminal_modes():
    """The attributes a new pseudo-terminal starts with."""
    master, slave = os.openpty()
    try:
        return termios.tcgetattr(slave)
    finally:
        os.close(master)
        os.close(slave)


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def line_count(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def recorder_pid(log):
    """The process of the vesk-rec writing log."""
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(cmdline, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if args and args[0].endswith(b"vesk-rec") and log.encode() in args:
            return int(cmdline.split("/")[2])
    raise AssertionError("no recorder writing " + log)


class Signals(unittest.TestCase):
    def setUp(self):
        if not os.access(VESK_REC, os.X_OK):
            self.fail("vesk-rec is not built at %s" % VESK_REC)
        self.dir = private_dir(self, "vesk-rec-e2e-")
        self.child = child_script(self.dir, "half.py", HALF_CHARACTER)

    def test_exit_signals_end_the_recording_by_the_same_signal(self):
        cooked = fresh_terminal_modes()
        for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=signum):
                log = os.path.join(self.dir, "sig-%d.log" % signum)
                run = Pty([VESK_REC, "-o", log, "--latency=60", PYTHON, self.child],
                          preexec_fn=no_core)
                run.expect(b"shown so far: \xe2\x82")
                self.assertTrue(run.raw())
                run.kill(signum)
                # The terminal is given back before the recorder ends.
                self.assertTrue(wait_for(lambda: run.poll() is not None or
                                         termios.tcgetattr(run.fd) == cooked, 10))
                self.assertEqual(termios.tcgetattr(run.fd), cooked)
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

    def test_a_program_deaf_to_the_hang_up_is_killed_after_the_grace(self):
        for signum in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum):
                log = os.path.join(self.dir, "deaf-%d.log" % signum)
                run = Pty([VESK_REC, "-o", log, "--latency=60", "/bin/sh", "-c", DEAF])
                run.expect(b"deaf and waiting")
                start = time.monotonic()
                run.kill(signum)
                status = run.wait(timeout=20)
                elapsed = time.monotonic() - start
                self.assertTrue(os.WIFSIGNALED(status), "status %r" % status)
                self.assertEqual(os.WTERMSIG(status), signum)
                # Three seconds of grace, then SIGKILL: bounded, not for ever.
                self.assertGreater(elapsed, 2.5)
                self.assertLess(elapsed, 10)
                self.assertIn(b"deaf and waiting", bytes(Recording(log).output))

    def test_stop_and_continue_under_a_job_control_shell(self):
        log = os.path.join(self.dir, "job.log")
        ready = os.path.join(self.dir, "job.ready")
        run = Pty(["/bin/bash", "--norc", "--noprofile", "--noediting", "-i"],
                  env=clean_env(PS1="$ "))
        run.expect(b"$ ")
        cooked = termios.tcgetattr(run.fd)
        self.assertFalse(run.raw())
        run.send(b"%s -o %s --latency=60 --semaphore=%s cat\r" % (
            VESK_REC.encode(), log.encode(), ready.encode()))
        self.assertTrue(wait_for(lambda: os.path.exists(ready) and run.raw(), 10))
        pid = recorder_pid(log)
        for stop in (signal.SIGTSTP, signal.SIGSTOP):
            with self.subTest(stop=stop):
                os.kill(pid, stop)
                run.expect(b"Stopped")
                # While stopped the shell has the terminal as it left it.
                self.assertTrue(wait_for(lambda: termios.tcgetattr(run.fd) == cooked, 10))
                run.clear()
                run.send(b"fg\r")
                self.assertTrue(wait_for(lambda: run.raw(), 10), "not raw after fg")
                # Typed once, shown once by the program's own terminal and
                # once by cat: no echo of the outer terminal on top.
                run.send(b"after-%d\r" % stop)
                run.expect(b"after-%d\r\nafter-%d\r\n" % (stop, stop))
                self.assertEqual(bytes(run.data).count(b"after-%d" % stop), 2)
        run.clear()
        run.send(b"\x04")
        run.expect(b"$ ")
        self.assertTrue(wait_for(lambda: termios.tcgetattr(run.fd) == cooked, 10))
        run.send(b"exit\r")
        run.wait()
        self.assertIn(b"after-%d" % signal.SIGSTOP, bytes(Recording(log).output))

    def test_ignored_sigint_stays_ignored(self):
        log = os.path.join(self.dir, "ignored.log")
        run = Pty([VESK_REC, "-o", log, "--latency=60", PYTHON, self.child],
                  preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        run.expect(b"shown so far: ")
        run.kill(signal.SIGINT)
        # Still recording: the program still gets input and answers.
        self.assertTrue(absent_for(lambda: run.poll() is not None, 0.5))
        run.send(b"line\r")
        run.expect(b"got input")
        self.assertEqual(exit_code(run.wait()), 0)
        self.assertIn(b"got input", bytes(Recording(log).output))

    def test_latency_flush_once_then_idle(self):
        log = os.path.join(self.dir, "latency.log")
        run = Pty([VESK_REC, "-o", log, "--latency=1", "--log-input=yes", "--log-window=no",
                   "cat"])
        # Nothing is logged while nothing happens.
        self.assertTrue(wait_for(lambda: os.path.exists(log), 10))
        self.assertTrue(absent_for(lambda: line_count(log) > 0, 1.5))
        start = time.monotonic()
        run.send(b"k")
        run.expect(b"k")
        self.assertTrue(wait_for(lambda: line_count(log) >= 1, 5), "no flush")
        elapsed = time.monotonic() - start
        self.assertGreaterEqual(elapsed, 0.7)
        self.assertLess(elapsed, 2.5)
        # An idle session writes nothing more.
        self.assertTrue(absent_for(lambda: line_count(log) > 1, 2.5))
        run.send(b"\r\x04")
        self.assertEqual(exit_code(run.wait()), 0)
        rec = Recording(log)
        self.assertEqual(rec.messages[0]["in_txt"], "k")
        self.assertEqual(bytes(rec.input), b"k\r\x04")
        self.assertEqual(len(rec.messages), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
