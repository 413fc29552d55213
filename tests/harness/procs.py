"""Programs run through pipes, and exit statuses as a shell shows them."""

import os
import subprocess

from .paths import TIMEOUT


def run(argv, env, cwd=None, stdin=subprocess.DEVNULL, input_bytes=None, timeout=TIMEOUT,
        **kwargs):
    """Runs a program through pipes to its end; returns the CompletedProcess
    (bytes). input_bytes: written to its standard input, which is otherwise
    stdin (no input by default). Raises TimeoutExpired after timeout seconds."""
    if input_bytes is not None:
        stdin = None
    return subprocess.run(argv, env=env, cwd=cwd, stdin=stdin, input=input_bytes,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, check=False, **kwargs)


def exit_code(status):
    """A wait status as a shell shows it: the exit code, or 128 + the signal."""
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)
