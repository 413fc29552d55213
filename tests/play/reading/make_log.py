#!/usr/bin/python3
"""Writes a log of the recorder's message format holding a given amount of text output.

    make_log.py BYTES PATH [PAYLOAD]

The output is lines of text with carriage return and line feed, as a
terminal shows them, one delay record of 1 ms between lines, cut into
messages of at most PAYLOAD (2048) bytes of body as the recorder does, with
consecutive ids and times that never go backwards.  Used to measure the
readers on big logs.
"""

import json
import sys


def write_log(total, path, payload=2048):
    with open(path, "w") as out:
        written, msg_id, pos, line = 0, 1, 0, 0
        texts, timing, room = [], "", payload

        def flush():
            nonlocal msg_id, pos, texts, timing, room
            out.write('{"ver":"2.3","host":"bench.example","rec":"0123456789abcdef-1",'
                      '"user":"user","term":"xterm","session":1,"id":%d,"pos":%d,'
                      '"time":%d.%03d,"timing":"%s","in_txt":"","in_bin":[],'
                      '"out_txt":%s,"out_bin":[]}\n'
                      % (msg_id, pos, 1700000000 + pos // 1000, pos % 1000, timing,
                         json.dumps("".join(texts))))
            msg_id += 1
            pos += timing.count("+") + 1
            texts, timing, room = [], "", payload

        while written < total:
            text = "line %08d: the quick brown fox jumps over the lazy dog 0123456789\r\n" % line
            line += 1
            record = (">%d" if not timing else "+1>%d") % len(text)
            cost = len(text) + 2 + len(record) + 3  # "\r\n" escapes take 2 more bytes
            if cost > room and texts:
                flush()
                record = ">%d" % len(text)
            texts.append(text)
            timing += record
            room -= cost
            written += len(text)
        if texts:
            flush()


if __name__ == "__main__":
    write_log(int(sys.argv[1]), sys.argv[2], *(int(a) for a in sys.argv[3:4]))
