#!/usr/bin/python3
"""Runs one command under a fresh 80x24 pseudo-terminal, the outer terminal
of every player in the benchmark, and reads everything it shows as fast as
it comes.

    pty_run.py [--between FIRST LAST] [--keep FILE] -- COMMAND...

Prints one JSON line: "bytes" shown, "status" of the command and, with
--between, "between": seconds from the moment the text FIRST had arrived
to the moment LAST had. --keep writes what was shown to FILE."""

import argparse
import fcntl
import json
import os
import pty
import select
import struct
import sys
import termios
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--between", nargs=2)
    parser.add_argument("--keep")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    pid, master = pty.fork()
    if pid == 0:
        os.execvp(args.command[0], args.command)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    marks = [m.encode() for m in args.between] if args.between else []
    found = {}
    tail = b""
    shown = 0
    keep = open(args.keep, "wb") if args.keep else None
    while True:
        select.select([master], [], [])
        try:
            piece = os.read(master, 1 << 16)
        except OSError:
            break
        if not piece:
            break
        now = time.monotonic()
        shown += len(piece)
        if keep:
            keep.write(piece)
        if marks:
            window = tail + piece
            for mark in marks:
                if mark not in found and mark in window:
                    found[mark] = now
            tail = window[-64:]
    _, status = os.waitpid(pid, 0)
    result = {"bytes": shown, "status": os.waitstatus_to_exitcode(status)}
    if marks:
        result["between"] = found[marks[1]] - found[marks[0]]
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
