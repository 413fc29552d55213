"""The end-to-end tests' common harness: where the programs are, a clean
environment, one bounded wait, private directories, free ports, runs through
pipes and under a pseudo-terminal, and the log decoder.

A test script puts the tests folder on its path (from VESK_SOURCE_DIR or from
its own place) and imports what it needs:

    import harness
    from harness import Pty, Recording, clean_env, wait_for
"""

from .paths import BUILD_DIR, PYTHON, SOURCE_DIR, TIMEOUT, built_program, program
from .environ import clean_env
from .wait import Deadline, absent_for, wait_for
from .dirs import (TempClassTest, TempDirTest, child_script, make_tree, private_dir,
                   write_json, write_text)
from .net import free_port
from .procs import exit_code, run
from .terminal import Pty
from .log import MESSAGE_RE, TIMING_RE, Recording, logged_output, message, read_log

__all__ = [
    "BUILD_DIR", "PYTHON", "SOURCE_DIR", "TIMEOUT", "built_program", "program",
    "clean_env",
    "Deadline", "absent_for", "wait_for",
    "TempClassTest", "TempDirTest", "child_script", "make_tree", "private_dir", "write_json",
    "write_text",
    "free_port",
    "exit_code", "run",
    "Pty",
    "MESSAGE_RE", "TIMING_RE", "Recording", "logged_output", "message", "read_log",
]
