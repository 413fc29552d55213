"""The recorder's log messages: one line encoder for logs a test writes by hand,
and the decoder that checks each line against the message format and rebuilds
what was typed, shown and resized."""

import json
import re

# One log message, exactly as the recorder writes it: members in this order,
# strings escaped as the encoder escapes them, bytes as plain decimal lists.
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


def message(msg_id, pos_ms, timing_text, out_text="", in_text="", out_bytes=(),
            in_bytes=(), **members):
    """One log message line; a member given as None is left out, others given
    override (a wrong "ver", an extra member)."""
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


def read_log(path):
    """The log's messages, one JSON object per line (no format check)."""
    with open(path, "rb") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def logged_output(messages):
    """The recorded output text of a recording, in message order."""
    return "".join(m["out_txt"] for m in sorted(messages, key=lambda m: m["id"]))


class Recording:
    """The messages of one log file, each line checked against the message
    format (ids counting from 1, one header throughout, at most payload
    characters of text and bytes per message when given); input, output: the
    bytes typed and shown; windows: the (width, height) of each restatement."""

    def __init__(self, path, payload=None):
        with open(path, "rb") as f:
            raw = f.read()
        self.lines = raw.splitlines(keepends=True)
        self.messages = []
        self.output = bytearray()
        self.input = bytearray()
        self.windows = []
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
