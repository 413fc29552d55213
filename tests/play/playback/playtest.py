"""Helpers shared by the player's end-to-end tests: log files written by hand,
and vesk-play run under a real pseudo-terminal with bounded, polling waits."""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

import pexpect

BUILD = os.environ.get("VESK_BUILD_DIR", "")
SOURCE = os.environ.get("VESK_SOURCE_DIR", "")
PLAYER = os.path.join(BUILD, "play", ".libs", "vesk-play")
RECORDER = os.path.join(BUILD, "rec-prog", ".libs", "vesk-rec")
# What the player writes last, on every way out.
RESET = b"\x1b[0m\x1b[?25h"
# ASan's own start-up makes the first seconds slow on a busy 2-core machine.
SLOW = 10.0


def env(**extra):
    """A clean environment with a UTF-8 locale."""
    e = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "TERM": "xterm",
         "ASAN_OPTIONS": "detect_leaks=1"}
    e.update(extra)
    return e


def message(msg_id, pos_ms, timing_text, out_text="", in_text="", out_bytes=(),
            in_bytes=(), **members):
    """One log message line; a member given as None is left out, others
    given override."""
    m = {"ver": "2.3", "host": "host", "rec": "rec-1", "user": "user", "term": "xterm",
         "session": 1, "id": msg_id, "pos": pos_ms, "time": 1700000000.0 + pos_ms / 1000.0,
         "timing": timing_text, "in_txt": in_text, "in_bin": list(in_bytes),
         "out_txt": out_text, "out_bin": list(out_bytes)}
    for key, value in members.items():
        if value is None:
            m.pop(key, None)
        else:
            m[key] = value
    return json.dumps(m, separators=(",", ":"), ensure_ascii=False) + "\n"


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


class Tty:
    """vesk-play (or a shell command) under a pseudo-terminal; output is
    collected with the moment each piece arrived."""

    def __init__(self, argv, cwd, environ=None, preexec_fn=None):
        self.child = pexpect.spawn(argv[0], argv[1:], cwd=cwd, env=environ or env(),
                                   dimensions=(24, 80), preexec_fn=preexec_fn)
        self.data = b""
        self.arrivals = []      # (monotonic time, length of data after the piece)
        self.eof = False

    def pump(self, timeout):
        """Read what arrives within timeout seconds; False once the output ended."""
        if self.eof:
            return False
        ready, _, _ = select.select([self.child.child_fd], [], [], max(timeout, 0))
        if ready:
            try:
                piece = os.read(self.child.child_fd, 65536)
            except OSError:
                piece = b""
            if not piece:
                self.eof = True
                return False
            self.data += piece
            self.arrivals.append((time.monotonic(), len(self.data)))
        return True

    def wait_for(self, pattern, timeout=SLOW):
        """The moment pattern first became complete in the output."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.arrived(pattern)
            if at is not None:
                return at
            left = deadline - time.monotonic()
            if left <= 0 or not self.pump(min(left, 0.05)) and self.eof:
                raise AssertionError("%r not seen in %r" % (pattern, self.data[-400:]))

    def arrived(self, pattern):
        found = self.data.find(pattern)
        if found < 0:
            return None
        end = found + len(pattern)
        return next(t for t, length in self.arrivals if length >= end)

    def absent_for(self, pattern, seconds):
        """True when pattern has not shown up after seconds of watching."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.pump(0.02)
            if pattern in self.data:
                return False
        return pattern not in self.data

    def raw(self):
        """True once the terminal has been put into raw mode."""
        lflag = termios.tcgetattr(self.child.child_fd)[3]
        return not lflag & (termios.ECHO | termios.ICANON)

    def wait_raw(self, timeout=SLOW):
        deadline = time.monotonic() + timeout
        while not self.raw():
            if time.monotonic() > deadline:
                raise AssertionError("terminal never went raw")
            self.pump(0.01)

    def send(self, keys):
        self.child.send(keys)

    def finish(self, timeout=SLOW):
        """Drain the output until the child exits; (exit status, signal)."""
        deadline = time.monotonic() + timeout
        while self.pump(0.05):
            if time.monotonic() > deadline:
                self.child.kill(signal.SIGKILL)
                raise AssertionError("still running: %r" % self.data[-400:])
        while self.child.isalive():
            if time.monotonic() > deadline:
                self.child.kill(signal.SIGKILL)
                raise AssertionError("no exit")
            time.sleep(0.01)
        return self.child.exitstatus, self.child.signalstatus


def wait_until(condition, timeout=SLOW, what="condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(what + " not reached")
        time.sleep(0.01)


class PlayerTest(unittest.TestCase):
    """Each test gets its own directory with a log file."""

    def setUp(self):
        if not os.access(PLAYER, os.X_OK):
            self.skipTest("vesk-play is not built")
        self.dir = tempfile.mkdtemp(prefix="vesk-play-")
        self.log = os.path.join(self.dir, "log")
        self.ttys = []

    def tearDown(self):
        for tty in self.ttys:
            if tty.child.isalive():
                tty.child.kill(signal.SIGKILL)
            tty.child.close(force=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_log(self, text, path=None):
        with open(path or self.log, "w", encoding="utf-8") as f:
            f.write(text)

    def play(self, *args, log=True, environ=None, preexec_fn=None):
        argv = [PLAYER] + (["-i", self.log] if log else []) + list(args)
        tty = Tty(argv, self.dir, environ, preexec_fn)
        self.ttys.append(tty)
        return tty

    def shell(self, script, *args, environ=None):
        """A shell under the pseudo-terminal, the player's path in $P."""
        tty = Tty(["/bin/sh", "-c", script, "sh"] + list(args), self.dir,
                  environ or env(P=PLAYER, LOG=self.log))
        self.ttys.append(tty)
        return tty

    def run_plain(self, *args, stdin=subprocess.DEVNULL, log=True, environ=None, timeout=SLOW):
        """The player without a terminal: (status, stdout, stderr)."""
        argv = [PLAYER] + (["-i", self.log] if log else []) + list(args)
        p = subprocess.run(argv, stdin=stdin, capture_output=True, cwd=self.dir,
                           env=environ or env(), timeout=timeout)
        return p.returncode, p.stdout, p.stderr
