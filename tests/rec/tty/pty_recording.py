"""Runs vesk-rec under a real pseudo-terminal and reads back what it logged.

The outer terminal is a pseudo-terminal made here; the test plays the user
on its master side.  Every wait is bounded and polls for a condition.
"""

import fcntl
import json
import os
import re
import select
import signal
import struct
import tempfile
import termios
import time

BUILD_DIR = os.environ.get("VESK_BUILD_DIR", "")
VESK_REC = os.path.join(BUILD_DIR, "rec-prog", ".libs", "vesk-rec")
PYTHON = "/usr/bin/python3"


def clean_env(**extra):
    """A small, fixed environment for the recorder."""
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": os.environ.get("HOME", "/root"),
        "TERM": "xterm",
        "LC_ALL": "C.UTF-8",
        "SHELL": "/bin/sh",
    }
    env.update(extra)
    return env


class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        return max(0.0, self.end - time.monotonic())

    def passed(self):
        return time.monotonic() >= self.end


class PtyRun:
    """A program started on the slave side of a new pseudo-terminal."""

    def __init__(self, argv, env=None, rows=24, cols=80, before_exec=None):
        self.data = bytearray()
        self.times = []  # (monotonic time, total bytes received so far)
        self.status = None
        self.cpu = None  # CPU seconds of the program and its children, once it ended
        self.eof = False
        pid, fd = os.forkpty()
        if pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
                if before_exec:
                    before_exec()
                os.execve(argv[0], argv, env if env is not None else clean_env())
            finally:
                os._exit(126)
        self.pid = pid
        self.fd = fd

    def _read_some(self, timeout):
        if self.eof:
            time.sleep(min(timeout, 0.02))
            return
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return
        try:
            chunk = os.read(self.fd, 1 << 16)
        except OSError:
            chunk = b""
        if not chunk:
            self.eof = True
            return
        self.data += chunk
        self.times.append((time.monotonic(), len(self.data)))

    def read_until(self, predicate, timeout=10.0):
        deadline = Deadline(timeout)
        while not predicate(bytes(self.data)):
            if deadline.passed() or (self.eof and self.poll() is not None):
                return predicate(bytes(self.data))
            self._read_some(min(0.05, deadline.left()))
        return True

    def expect(self, needle, timeout=10.0):
        if not self.read_until(lambda d: needle in d, timeout):
            raise AssertionError("%r not seen; got %r" % (needle, bytes(self.data[-300:])))

    def send(self, data):
        os.write(self.fd, data)

    def resize(self, rows, cols):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def kill(self, signum):
        os.kill(self.pid, signum)

    def poll(self):
        if self.status is None:
            pid, status, rusage = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = status
                self.cpu = rusage.ru_utime + rusage.ru_stime
        return self.status

    def wait(self, timeout=30.0):
        """Reads on until the program has exited and its output is drained."""
        deadline = Deadline(timeout)
        while self.poll() is None or not self.eof:
            if deadline.passed():
                self.kill(signal.SIGKILL)
                os.waitpid(self.pid, 0)
                raise AssertionError("program did not end; got %r" % bytes(self.data[-300:]))
            self._read_some(min(0.05, deadline.left()))
        os.close(self.fd)
        return self.status


def exit_code(status):
    """Exit status as a shell shows it: the code, or 128 + signal."""
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


# One log message, exactly as the recorder writes it.
_STR = r'"((?:[^"\\\x00-\x1f\x7f]|\\["\\bfnrt]|\\u00[0-9a-f]{2})*)"'
_BIN = r"\[((?:(?:0|[1-9][0-9]{0,2})(?:,(?:0|[1-9][0-9]{0,2}))*)?)\]"
_NUM = r"(0|[1-9][0-9]*)"
MESSAGE_RE = re.compile(
    r'\{"ver":"2\.3","host":' + _STR + r',"rec":' + _STR + r',"user":' + _STR +
    r',"term":' + _STR + r',"session":' + _NUM + r',"id":' + _NUM + r',"pos":' + _NUM +
    r',"time":([0-9]+\.[0-9]{3}),"timing":' + _STR + r',"in_txt":' + _STR + r',"in_bin":' +
    _BIN + r',"out_txt":' + _STR + r',"out_bin":' + _BIN + r"\}\n\Z")
TIMING_RE = re.compile(
    r"(=[0-9]+x[0-9]+|\+[1-9][0-9]*|<[1-9][0-9]*|>[1-9][0-9]*|"
    r"\[[1-9][0-9]*/[1-9][0-9]*|\][1-9][0-9]*/[1-9][0-9]*)")


class Recording:
    """The messages of one log file, checked against the message format."""

    def __init__(self, path, payload=None):
        with open(path, "rb") as f:
            raw = f.read()
        self.lines = raw.splitlines(keepends=True)
        self.messages = []
        self.output = bytearray()
        self.input = bytearray()
        self.windows = []  # (width, height) in order
        header = None
        for number, line in enumerate(self.lines, 1):
            match = MESSAGE_RE.match(line.decode("utf-8"))
            assert match, "line %d breaks the message format: %r" % (number, line[:300])
            msg = json.loads(line)
            assert msg["id"] == number, "ids must count from 1: %r" % line[:200]
            this_header = (msg["host"], msg["rec"], msg["user"], msg["term"], msg["session"])
            assert header in (None, this_header), "header changed: %r" % line[:200]
            header = this_header
            if payload is not None:
                groups = match.groups()
                size = sum(len(groups[i]) for i in (8, 9, 10, 11, 12))
                assert size <= payload, "payload %d over %d" % (size, payload)
            self._decode(msg)
            self.messages.append(msg)

    def _decode(self, msg):
        timing = msg["timing"]
        records = TIMING_RE.findall(timing)
        assert "".join(records) == timing, "bad timing %r" % timing
        assert not records or records[0][0] != "+", "timing starts with a delay"
        assert not records or records[-1][0] != "+", "timing ends with a delay"
        text = {"<": msg["in_txt"], ">": msg["out_txt"]}
        bins = {"<": msg["in_bin"], ">": msg["out_bin"]}
        sinks = {"<": self.input, ">": self.output}
        used_txt = {"<": 0, ">": 0}
        used_bin = {"<": 0, ">": 0}
        for rec in records:
            kind = rec[0]
            if kind == "=":
                width, height = rec[1:].split("x")
                self.windows.append((int(width), int(height)))
            elif kind in "<>":
                count = int(rec[1:])
                chars = text[kind][used_txt[kind]:used_txt[kind] + count]
                assert len(chars) == count
                sinks[kind] += chars.encode("utf-8")
                used_txt[kind] += count
            elif kind in "[]":
                d = "<" if kind == "[" else ">"
                count, nbytes = (int(x) for x in rec[1:].split("/"))
                chars = text[d][used_txt[d]:used_txt[d] + count]
                assert chars == "\ufffd" * count, "binary record without replacements"
                sinks[d] += bytes(bins[d][used_bin[d]:used_bin[d] + nbytes])
                used_txt[d] += count
                used_bin[d] += nbytes
        for d in "<>":
            assert used_txt[d] == len(text[d]) and used_bin[d] == len(bins[d]), \
                "records do not consume the text and bytes exactly"


def temp_dir(test):
    """A private directory removed at the end of the test."""
    tmp = tempfile.TemporaryDirectory(prefix="vesk-rec-e2e.")
    test.addCleanup(tmp.cleanup)
    return tmp.name


def child_script(directory, name, source):
    """Writes a Python program for the recorded child and returns its path."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(source)
    return path


def wait_for(predicate, timeout):
    deadline = Deadline(timeout)
    while not predicate():
        if deadline.passed():
            return False
        time.sleep(0.02)
    return True
