"""A program under a new pseudo-terminal, the test playing the user on its
master side. Output is kept whole, with the moment each piece arrived; every
wait is bounded and polls."""

import os
import re
import select
import signal
import termios
import time

import pexpect

from .environ import clean_env
from .paths import TIMEOUT
from .wait import Deadline


class Pty:
    """argv started (through pexpect) on the slave side of a new pseudo-terminal
    of rows x cols, as the session leader with it as its controlling terminal.
    preexec_fn runs in the child just before the program (to close a standard
    descriptor, say); echo=False turns the terminal's echo off first.

    data: all output so far; arrivals: (monotonic time, len(data) after the
    piece) for each piece read; status: the wait status once reaped, with cpu
    the CPU seconds of the program and its children."""

    def __init__(self, argv, env=None, cwd=None, rows=24, cols=80, echo=True, preexec_fn=None):
        self.child = pexpect.spawn(argv[0], list(argv[1:]), cwd=cwd,
                                   env=env if env is not None else clean_env(),
                                   dimensions=(rows, cols), echo=echo, preexec_fn=preexec_fn,
                                   timeout=TIMEOUT)
        self.pid = self.child.pid
        self.fd = self.child.child_fd
        self.data = bytearray()
        self.arrivals = []
        self.eof = False
        self.status = None
        self.cpu = None
        self.match = None

    def pump(self, timeout):
        """Reads what arrives within timeout seconds; False once the output ended."""
        if self.eof:
            return False
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if ready:
            try:
                piece = os.read(self.fd, 1 << 16)
            except OSError:
                piece = b""
            if not piece:
                self.eof = True
                return False
            self.data += piece
            self.arrivals.append((time.monotonic(), len(self.data)))
        return True

    def clear(self):
        """Forgets the output read so far; later waits look only at what follows."""
        self.data = bytearray()
        self.arrivals = []

    def _found(self, pattern):
        """End offset of pattern (bytes or a compiled bytes pattern) in data, or None."""
        if isinstance(pattern, re.Pattern):
            self.match = pattern.search(self.data)
            return self.match.end() if self.match else None
        at = self.data.find(pattern)
        return None if at < 0 else at + len(pattern)

    def arrived(self, pattern):
        """The moment pattern first became complete in the output, or None."""
        end = self._found(pattern)
        if end is None:
            return None
        return next(t for t, length in self.arrivals if length >= end)

    def read_until(self, predicate, timeout=TIMEOUT):
        """Reads until predicate(output bytes) holds: True, or False once the time
        is up or the program has ended and its output with it."""
        deadline = Deadline(timeout)
        while not predicate(bytes(self.data)):
            if deadline.passed() or (self.eof and self.poll() is not None):
                return bool(predicate(bytes(self.data)))
            if not self.pump(min(0.05, deadline.left())):
                time.sleep(min(0.02, deadline.left()))
        return True

    def expect(self, pattern, timeout=TIMEOUT):
        """Reads until pattern (bytes, or a compiled bytes pattern whose match is
        left in self.match) is in the output; returns the moment it arrived.
        Raises AssertionError with the output's tail when it does not come."""
        deadline = Deadline(timeout)
        while True:
            at = self.arrived(pattern)
            if at is not None:
                return at
            if deadline.passed() or (not self.pump(min(0.05, deadline.left())) and self.eof):
                raise AssertionError("%r not seen in %r" % (pattern, bytes(self.data[-400:])))

    def absent_for(self, pattern, seconds):
        """True when pattern has not shown up after seconds of watching."""
        deadline = Deadline(seconds)
        while not deadline.passed():
            if not self.pump(min(0.02, deadline.left())):
                time.sleep(min(0.02, deadline.left()))
            if pattern in self.data:
                return False
        return pattern not in self.data

    def raw(self):
        """True while the terminal is in raw mode (no echo, no line editing)."""
        lflag = termios.tcgetattr(self.fd)[3]
        return not lflag & (termios.ECHO | termios.ICANON)

    def wait_raw(self, timeout=TIMEOUT):
        """Reads on until the program has put the terminal into raw mode."""
        deadline = Deadline(timeout)
        while not self.raw():
            if deadline.passed():
                raise AssertionError("terminal never went raw")
            if not self.pump(0.01):
                time.sleep(0.01)

    def send(self, data):
        """Types data (bytes or text) at the terminal."""
        self.child.send(data)

    def resize(self, rows, cols):
        self.child.setwinsize(rows, cols)

    def kill(self, signum):
        os.kill(self.pid, signum)

    def poll(self):
        """The wait status once the program has ended (it is reaped here), else None."""
        if self.status is None:
            try:
                pid, status, rusage = os.wait4(self.pid, os.WNOHANG)
            except ChildProcessError:
                if self.child.ptyproc.terminated:  # pexpect's isalive() reaped it
                    self._ended(self.child.ptyproc.status, None)
                return self.status
            if pid == self.pid:
                self._ended(status, rusage.ru_utime + rusage.ru_stime)
        return self.status

    def _ended(self, status, cpu):
        self.status = status
        self.cpu = cpu
        # Tell pexpect, which would otherwise wait for the reaped child itself.
        exited = os.WIFEXITED(status)
        for holder in (self.child.ptyproc, self.child):
            holder.status = status
            holder.exitstatus = os.WEXITSTATUS(status) if exited else None
            holder.signalstatus = os.WTERMSIG(status) if os.WIFSIGNALED(status) else None
            holder.terminated = True

    def wait(self, timeout=TIMEOUT):
        """Reads on until the program has ended and its output is drained; returns
        the wait status. After timeout seconds the program is killed and
        AssertionError raised."""
        deadline = Deadline(timeout)
        while self.poll() is None or not self.eof:
            if deadline.passed():
                self._kill_and_reap()
                raise AssertionError("program did not end; got %r" % bytes(self.data[-400:]))
            if not self.pump(min(0.05, deadline.left())):
                time.sleep(min(0.01, deadline.left()))
        return self.status

    def finish(self, timeout=TIMEOUT):
        """wait(), as (exit code or None, signal number or None)."""
        self.wait(timeout)
        return self.child.exitstatus, self.child.signalstatus

    def _kill_and_reap(self):
        if self.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                _, status, rusage = os.wait4(self.pid, 0)
                self._ended(status, rusage.ru_utime + rusage.ru_stime)
            except (ProcessLookupError, ChildProcessError):
                pass

    def close(self):
        """Kills the program if it still runs and closes the terminal."""
        self._kill_and_reap()
        self.child.close(force=True)
