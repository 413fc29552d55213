#!/usr/bin/python3
"""The program the road test records, on the slave side of the recorder's
pseudo-terminal.  It turns off output processing and echo, so that the bytes
it writes are the bytes recorded, then:

    road_prog.py talk BURST_BYTES   text, invalid UTF-8, two window size
                                    changes (each awaited, then shown), then
                                    a burst of text
    road_prog.py cat FILE           cat(1) of a binary file
"""
import fcntl
import os
import struct
import sys
import termios
import time


def quiet_terminal():
    attrs = termios.tcgetattr(0)
    attrs[1] &= ~termios.OPOST
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(0, termios.TCSANOW, attrs)


def out(data):
    while data:
        data = data[os.write(1, data):]


def window():
    rows, cols = struct.unpack("HHHH", fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8))[:2]
    return b"%dx%d" % (rows, cols)


def burst(size):
    """Lines of numbered text, exactly size bytes."""
    lines, total, n = [], 0, 0
    while total < size:
        line = b"burst line %06d: the quick brown fox jumps over the lazy dog\r\n" % n
        lines.append(line)
        total += len(line)
        n += 1
    return b"".join(lines)[:size]


def main():
    quiet_terminal()
    if sys.argv[1] == "cat":
        os.execv("/bin/cat", ["cat", sys.argv[2]])
    out(b"hello, road \x1b[1mbold\x1b[0m\r\n")
    out("caf\u00e9 \u2603 \U0001d11e\r\n".encode())
    out(b"invalid: \xff\xfe \xc3( \xe2\x82 \xf0\x9f\x98 end\r\n")
    for step in (1, 2):
        before = window()
        out(b"waiting for resize %d at %s\r\n" % (step, before))
        deadline = time.monotonic() + 60
        while window() == before and time.monotonic() < deadline:
            time.sleep(0.01)
        out(b"resized %d to %s\r\n" % (step, window()))
    out(burst(int(sys.argv[2])))
    out(b"the end\r\n")


if __name__ == "__main__":
    main()
