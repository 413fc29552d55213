"""What the recorders' entry tests share beyond the common harness: the
environment their locale tests start from, and runs under a pseudo-terminal
read to their end. The rest (private program trees, runs through pipes, the
log) is the common harness's, named here for the tests that use it."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from harness import (BUILD_DIR, TIMEOUT, TempDirTest, built_program,  # noqa: E402,F401
                     logged_output, make_tree, private_dir, read_log, run, write_json)


def clean_env(home, **extra):
    """The clean environment with HOME and the locale in LANG (not LC_ALL, which
    would hide the LANG a test sets); a variable given as None is left out."""
    return harness.clean_env(**dict({"HOME": home, "LANG": "C.UTF-8", "LC_ALL": None}, **extra))


def spawn(argv, env, cwd=None, rows=24, cols=80):
    """Starts a program under a fresh pseudo-terminal whose echo is off."""
    return harness.Pty(argv, env=env, cwd=cwd, rows=rows, cols=cols, echo=False)


def finish(tty):
    """Reads tty to its program's end; returns (all output bytes, exit status,
    signal number)."""
    tty.wait(TIMEOUT)
    return bytes(tty.data), tty.child.exitstatus, tty.child.signalstatus
