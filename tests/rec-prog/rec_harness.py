"""Shared pieces of the recorders' end-to-end tests: private program trees,
clean environments, runs through pipes and under pseudo-terminals, log reading."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import pexpect

BUILD_DIR = os.environ.get("VESK_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("VESK_SOURCE_DIR", "")
TIMEOUT = 20  # seconds any single wait may take, generous for loaded CI machines


def built_program(folder, name):
    """Path of a terminal program as built (inside its .libs directory)."""
    path = os.path.join(BUILD_DIR, folder, ".libs", name)
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("%s is not built" % path)
    return path


def write_json(path, value, mode=0o644):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.chmod(path, mode)


def make_tree(root, binary, name, default_conf, system_conf):
    """Lays out a private build-style tree under root: root/.libs/NAME (a copy
    of binary) with NAME.default.conf and NAME.conf one level up, so the copy
    reads exactly the configuration files a test gives it. A None conf leaves
    that file out; a str is written verbatim. Returns the program's path."""
    libs = os.path.join(root, ".libs")
    os.makedirs(libs, exist_ok=True)
    prog = os.path.join(libs, name)
    shutil.copy2(binary, prog)
    for suffix, conf in ((".default.conf", default_conf), (".conf", system_conf)):
        path = os.path.join(root, name + suffix)
        if isinstance(conf, str):
            with open(path, "w", encoding="utf-8") as f:
                f.write(conf)
        elif conf is not None:
            write_json(path, conf)
    return prog


def clean_env(home, **extra):
    """A minimal environment: nothing of the caller's leaks into a test."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": home, "TERM": "xterm"}
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run(argv, env, cwd=None, stdin=subprocess.DEVNULL, input_bytes=None, **kwargs):
    """Runs a program through pipes; returns the CompletedProcess (bytes)."""
    if input_bytes is not None:
        stdin = None
    return subprocess.run(argv, env=env, cwd=cwd, stdin=stdin, input=input_bytes,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT, check=False, **kwargs)


def spawn(argv, env, cwd=None, rows=24, cols=80):
    """Starts a program under a fresh pseudo-terminal (pexpect)."""
    return pexpect.spawn(argv[0], argv[1:], env=env, cwd=cwd, timeout=TIMEOUT,
                         dimensions=(rows, cols), echo=False)


def finish(child):
    """Reads a pexpect child to its end; returns (output bytes, exit status,
    signal number)."""
    chunks = []
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            chunks.append(child.read_nonblocking(65536, timeout=1))
        except pexpect.TIMEOUT:
            continue
        except pexpect.EOF:
            break
    else:
        child.terminate(force=True)
        raise AssertionError("program did not finish in %d s" % TIMEOUT)
    child.close()
    return b"".join(chunks), child.exitstatus, child.signalstatus


def wait_for(predicate, what, timeout=TIMEOUT):
    """Polls predicate until it holds; fails with `what` after timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def read_log(path):
    """The log's messages, one JSON object per line."""
    with open(path, "rb") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def logged_output(messages):
    """The recorded output text of a recording, in message order."""
    return "".join(m["out_txt"] for m in sorted(messages, key=lambda m: m["id"]))


class TempDirTest(unittest.TestCase):
    """Each test works in its own temporary directory, self.tmp."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vesk-e2e-")
        os.chmod(self.tmp, 0o755)
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
