"""What the player's end-to-end tests share beyond the common harness: logs
written by hand, and vesk-play run under a pseudo-terminal or through pipes
from a private directory per test."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import harness  # noqa: E402
from harness import Pty, free_port, make_tree, message, run  # noqa: E402,F401  (for the tests)

SOURCE = harness.SOURCE_DIR
PLAYER = harness.program("play", "vesk-play")
RECORDER = harness.program("rec-prog", "vesk-rec")
# What the player writes last, on every way out.
RESET = b"\x1b[0m\x1b[?25h"
# ASan's own start-up makes the first seconds slow on a busy machine.
SLOW = 10.0


def env(**extra):
    """The clean environment, leaks reported at the player's exit."""
    return harness.clean_env(**dict({"ASAN_OPTIONS": "detect_leaks=1"}, **extra))


def recording(events, per_message=1000, first_id=1, window=True):
    """Log lines for output events [(ms, text), ...] in time order, at most
    per_message events in one message, each message opening with the window."""
    lines = []
    for start in range(0, len(events), per_message):
        chunk = events[start:start + per_message]
        timing, text, last = ("=80x24" if window else ""), "", chunk[0][0]
        for ms, out in chunk:
            if ms > last:
                timing += "+%d" % (ms - last)
            last = ms
            timing += ">%d" % len(out)
            text += out
        lines.append(message(first_id + len(lines), chunk[0][0], timing, text))
    return "".join(lines)


def output_of(events):
    return "".join(out for _, out in events).encode()


class PlayerTest(unittest.TestCase):
    """Each test gets its own directory with a log file; every terminal it
    opened is closed at its end."""

    def setUp(self):
        if not os.access(PLAYER, os.X_OK):
            self.skipTest("vesk-play is not built")
        self.dir = harness.private_dir(self, "vesk-play-")
        self.log = os.path.join(self.dir, "log")

    def tty(self, argv, environ=None, preexec_fn=None):
        """argv under a new pseudo-terminal of 24 x 80 in the test's directory."""
        tty = Pty(argv, env=environ or env(), cwd=self.dir, preexec_fn=preexec_fn)
        self.addCleanup(tty.close)
        return tty

    def write_log(self, text, path=None):
        harness.write_text(path or self.log, text)

    def play(self, *args, log=True, environ=None, preexec_fn=None):
        return self.tty([PLAYER] + (["-i", self.log] if log else []) + list(args), environ,
                        preexec_fn)

    def shell(self, script, *args, environ=None):
        """A shell under the pseudo-terminal, the player's path in $P."""
        return self.tty(["/bin/sh", "-c", script, "sh"] + list(args),
                        environ or env(P=PLAYER, LOG=self.log))

    def run_plain(self, *args, stdin=subprocess.DEVNULL, log=True, environ=None, timeout=SLOW):
        """The player without a terminal: (status, stdout, stderr)."""
        argv = [PLAYER] + (["-i", self.log] if log else []) + list(args)
        p = harness.run(argv, environ or env(), cwd=self.dir, stdin=stdin, timeout=timeout)
        return p.returncode, p.stdout, p.stderr
