#!/usr/bin/python3
"""vesk-web in a real browser (Debian's headless chromium over the DevTools
protocol): list, filter, open, play to the end, pause, speed, step, seek,
errors.  The oracle for every screen is vesk-play --goto inside tmux."""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402
from webtest import messages, write_log  # noqa: E402

ESC = b"\x1b"


def shell_events():
    ev = [(0, "w", (80, 24))]
    t = 10
    for n in range(40):
        ev.append((t, "o", b"$ "))
        ev.append((t + 20, "i", b"ls -l /srv/%d\r" % n))
        ev.append((t + 25, "o", b"ls -l /srv/%d\r\n" % n))
        ev.append((t + 30, "o", b"total %d\r\n-rw-r--r-- 1 alice alice %d data.%d\r\n" %
                   (n, n * 37, n)))
        t += 50
    ev.append((t, "o", b"$ "))
    return ev


def fullscreen_events():
    ev = [(0, "w", (80, 24)), (5, "o", ESC + b"[?1049h" + ESC + b"[H" + ESC + b"[2J")]
    box = "\u250c" + "\u2500" * 30 + "\u2510"
    ev.append((20, "o", ESC + b"[3;5H" + ESC + b"[1;33;44m" + box.encode() + ESC + b"[0m"))
    for row in range(4, 12):
        line = (ESC + b"[%d;5H" % row + "\u2502".encode() + ESC + b"[38;5;%dm" % (100 + row) +
                b" colour %3d  " % (100 + row) + ESC + b"[7m rev " + ESC + b"[27m" +
                ESC + b"[38;2;200;%d;50m rgb" % (row * 10) + ESC + b"[0m")
        ev.append((20 + row * 30, "o", line))
    ev.append((500, "o", ESC + b"[24;1H" + ESC + b"[1m-- INSERT --" + ESC + b"[0m" +
               ESC + b"[12;10H" + "\u65e5\u672c\u8a9e caf\u00e9".encode()))
    ev.append((900, "o", ESC + b"[5;40H" + ESC + b"[31;42mred on green" + ESC + b"[0m"))
    return ev


def resize_events():
    ev = [(0, "w", (80, 24)), (10, "o", b"eighty columns\r\n" * 3)]
    ev.append((300, "w", (100, 30)))
    ev.append((310, "o", ESC + b"[H" + ESC + b"[2J" + b"now one hundred by thirty" +
               ESC + b"[30;1Hbottom of 30 rows" + ESC + b"[1;100HX"))
    ev.append((700, "w", (70, 20)))
    ev.append((710, "o", ESC + b"[H" + ESC + b"[2J" + b"seventy by twenty\r\n" +
               b"x" * 75 + b"\r\nwrapped above"))
    return ev


def invalid_events():
    return [(0, "w", (80, 24)), (10, "o", b"valid caf\xc3\xa9\r\n"),
            (20, "o", b"bad \xff\xfe bytes\r\n"), (30, "o", b"cut \xc3( here\r\n"),
            (40, "o", b"lone \x80 continuation, \xe2\x82 short\r\n"), (60, "o", b"end\r\n")]


def long_events():
    ev = [(0, "w", (80, 24))]
    for n in range(600):
        ev.append((n * 100, "o", b"line %05d at %d.%d s " % (n, n // 10, n % 10) +
                   ESC + b"[3%dmcolour" % (n % 8) + ESC + b"[0m\r\n"))
    return ev


def by_time(*recs):
    """Log lines of several recordings interleaved by message time."""
    lines = [line for rec in recs for line in rec]
    return sorted(lines, key=lambda line: json.loads(line)["time"])


class BrowserTest(webtest.TmpCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        day = 1766000000.0
        cls.recs = {
            "shell-1": dict(events=shell_events(), host="db-3", user="alice", start=day + 100),
            "full-1": dict(events=fullscreen_events(), host="db-3", user="bob", start=day + 200),
            "resize-1": dict(events=resize_events(), host="web-1", user="alice",
                             start=day + 300),
            "utf8-1": dict(events=invalid_events(), host="web-1", user="carol",
                           start=day + 400),
            "long-1": dict(events=long_events(), host="db-3", user="dave", start=day + 500),
        }
        lines = {}
        for key, r in cls.recs.items():
            lines[key] = messages(r["events"], rec=key, host=r["host"], user=r["user"],
                                  start=r["start"], per_message=7)
        write_log(os.path.join(cls.logs, "a.log"),
                  by_time(lines["shell-1"], lines["full-1"], lines["utf8-1"]))
        write_log(os.path.join(cls.logs, "b.log"), by_time(lines["resize-1"], lines["long-1"]))
        gap = messages(invalid_events(), rec="gap-1", host="db-9", user="eve", start=day + 600,
                       per_message=2)
        write_log(os.path.join(cls.logs, "c.log"), gap[:1] + gap[2:])
        cls.files = {"shell-1": "a.log", "full-1": "a.log", "utf8-1": "a.log",
                     "resize-1": "b.log", "long-1": "b.log", "gap-1": "c.log"}
        cls.server = webtest.Server("-d", cls.logs, "--keyframe=2000", tmp=cls.tmp)
        cls.shots = os.path.join(webtest.BUILD, "web", "screenshots")
        os.makedirs(cls.shots, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        super().tearDownClass()

    def oracle(self, key, goto="end"):
        cols, rows = [v for _, k, v in self.recs[key]["events"] if k == "w"][-1]
        return webtest.tmux_screen(os.path.join(self.logs, self.files[key]), key, cols, rows,
                                   goto=goto, tmp=self.tmp)

    def open_steps(self, key):
        return [{"read": "location.hash = '#/play/%s'" % key, "as": "_"},
                {"wait": "window.vesk.state() && window.vesk.state().t >= 0"}]

    def test_list_filter_open_play_pause_speed_seek(self):
        url = self.server.url
        steps = [
            {"goto": url},
            {"wait": "window.vesk.list().length === 6"},
            {"read": "window.vesk.list()", "as": "all"},
            {"read": "document.getElementById('list-status').textContent", "as": "status"},
            {"screenshot": os.path.join(self.shots, "list.png")},
            {"fill": "#f-host", "text": "web-1"},
            {"click": "#f-apply"},
            {"wait": "window.vesk.list().length === 2"},
            {"read": "window.vesk.list()", "as": "web1"},
            {"fill": "#f-user", "text": "carol"},
            {"click": "#f-apply"},
            {"wait": "window.vesk.list().length === 1"},
            {"read": "window.vesk.list()", "as": "carol"},
            {"click": "#f-clear"},
            {"fill": "#f-from", "text": "2025-12-17T19:36:00"},
            {"fill": "#f-to", "text": "2025-12-17T19:39:00"},
            {"click": "#f-apply"},
            {"wait": "window.vesk.list().length === 2"},
            {"read": "window.vesk.list()", "as": "range"},
            {"click": "#f-clear"},
            {"wait": "window.vesk.list().length === 6"},
            # Open by clicking the row, play to the end at top speed.
            {"click": "#recordings tbody tr[data-key='full-1']"},
            {"wait": "window.vesk.state() !== null"},
            {"type": "}}}}"},
            {"wait": "window.vesk.state().ended"},
            {"read": "window.vesk.state()", "as": "full_state"},
            {"read": "window.vesk.screen()", "as": "full-1"},
            {"screenshot": os.path.join(self.shots, "player.png")},
        ]
        for key in ("shell-1", "resize-1", "utf8-1"):
            steps += self.open_steps(key) + [
                {"type": "}}}}"},
                {"wait": "window.vesk.state().ended"},
                {"read": "window.vesk.state()", "as": key + "_state"},
                {"read": "window.vesk.screen()", "as": key}]
        steps += self.open_steps("long-1") + [
            {"wait": "window.vesk.state().t >= 300"},
            {"press": "Space"},
            {"wait": "window.vesk.state().paused"},
            {"read": "window.__p = {t: window.vesk.state().t, at: performance.now()}", "as": "_"},
            {"wait": "performance.now() - window.__p.at > 400"},
            {"read": "[window.__p.t, window.vesk.state().t]", "as": "paused_ts"},
            {"type": "}}"},
            {"read": "window.vesk.state().speed", "as": "speed4"},
            {"type": "{"},
            {"read": "window.vesk.state().speed", "as": "speed2"},
            {"press": "Delete"},
            {"read": "window.vesk.state().speed", "as": "speed1"},
            {"type": "{{{{{{"},
            {"read": "window.vesk.state().speed", "as": "speed_min"},
            {"press": "Delete"},
            {"type": "}}}}}}"},
            {"read": "window.vesk.state().speed", "as": "speed_max"},
            # Go to a typed time while paused: the screen at 30 s.
            {"fill": "#c-goto", "text": "0:30"},
            {"click": "#c-go"},
            {"wait": "window.vesk.state().t === 30000 && window.vesk.screen().includes('line 00299')"},
            {"read": "window.vesk.screen()", "as": "seek30"},
            # One step: the next line, and nothing more.
            {"type": "."},
            {"wait": "window.vesk.screen().includes('line 00300')"},
            {"read": "window.vesk.screen()", "as": "step"},
            # The keys: 45 G seeks to 0:45.
            {"type": "45G"},
            {"wait": "window.vesk.state().t === 45000 && window.vesk.screen().includes('line 00449')"},
            {"read": "window.vesk.screen()", "as": "seek45"},
            # Back to an earlier time by the seek bar.
            {"read": "(() => { const s = document.getElementById('c-seek'); s.value = '12000';"
                     " s.dispatchEvent(new Event('change')); })()", "as": "_"},
            {"wait": "window.vesk.state().t === 12000 && window.vesk.screen().includes('line 00119')"},
            {"read": "window.vesk.screen()", "as": "seek12"},
            # G alone: the end.
            {"type": "G"},
            {"wait": "window.vesk.state().ended"},
            {"read": "window.vesk.screen()", "as": "long_end"},
        ]
        out = webtest.browser(steps, self.tmp)

        self.assertEqual(out["all"], ["gap-1", "long-1", "utf8-1", "resize-1", "full-1",
                                      "shell-1"])
        self.assertIn("6 recordings", out["status"])
        self.assertEqual(out["web1"], ["utf8-1", "resize-1"])
        self.assertEqual(out["carol"], ["utf8-1"])
        self.assertEqual(out["range"], ["resize-1", "full-1"])
        for key in ("full-1", "shell-1", "resize-1", "utf8-1"):
            with self.subTest(recording=key):
                self.assertFalse(out.get(key + "_state", out.get("full_state"))["error"])
                self.assertEqual(out[key], self.oracle(key))
        self.assertEqual(out["resize-1_state"]["cols"], 70)
        self.assertEqual(out["resize-1_state"]["rows"], 20)
        t1, t2 = out["paused_ts"]
        self.assertEqual(t1, t2)
        self.assertEqual((out["speed4"], out["speed2"], out["speed1"]), (4, 2, 1))
        self.assertEqual((out["speed_min"], out["speed_max"]), (1 / 16, 16))
        self.assertEqual(out["seek30"], self.oracle("long-1", "30"))
        self.assertIn("line 00300", out["step"])
        self.assertNotIn("line 00301", out["step"])
        self.assertEqual(out["seek45"], self.oracle("long-1", "45"))
        self.assertEqual(out["seek12"], self.oracle("long-1", "12"))
        self.assertEqual(out["long_end"], self.oracle("long-1"))
        # Every watch is in the request log.
        log = self.server.log()
        for key in ("full-1", "shell-1", "resize-1", "utf8-1", "long-1"):
            self.assertIn("watch=" + key, log)

    def test_seek_draws_a_keyframe(self):
        # The first stream asks for the keyframes; once built, a seek starts
        # from the last one before the target.
        status, _, _ = self.server.get("api/recordings/long-1/events")
        self.assertEqual(status, 200)

        def first_event():
            _, _, body = self.server.get("api/recordings/long-1/events?from=30500")
            first = json.loads(body.split(b"\n", 1)[0])
            return first if "k" in first else None
        first = webtest.wait_for(first_event, what="keyframes of long-1")
        self.assertLessEqual(first["t"], 30500)
        self.assertGreater(first["t"], 30500 - 2000 - 200)
        self.assertEqual(first["w"], [80, 24])

    def test_input_only_on_request(self):
        steps = [{"goto": self.server.url}] + self.open_steps("shell-1") + [
            {"type": "}}}}"},
            {"wait": "window.vesk.state().ended"},
            {"read": "document.getElementById('input-log').hidden", "as": "hidden"},
            {"click": "#c-input"},
            {"type": "}}}}"},
            {"wait": "document.getElementById('input-log').textContent.includes('/srv/39')"},
            {"read": "document.getElementById('input-log').textContent", "as": "typed"},
        ]
        out = webtest.browser(steps, self.tmp)
        self.assertTrue(out["hidden"])
        self.assertIn("ls -l /srv/0\u23ce\nls -l /srv/1\u23ce", out["typed"])

    def test_errors_are_shown(self):
        steps = [{"goto": self.server.url}] + self.open_steps("gap-1") + [
            {"wait": "window.vesk.state().error"},
            {"read": "document.getElementById('play-error').textContent", "as": "gap"},
            {"read": "window.vesk.screen()", "as": "gap_screen"},
            {"read": "location.hash = '#/play/no-such-rec'", "as": "_"},
            {"wait": "!document.getElementById('play-error').hidden"},
            {"read": "document.getElementById('play-error').textContent", "as": "unknown"},
        ]
        out = webtest.browser(steps, self.tmp)
        self.assertIn("Message ID is out of order", out["gap"])
        self.assertIn("c.log", out["gap"])
        self.assertIn("valid caf\u00e9", out["gap_screen"])
        self.assertIn("No recording \"no-such-rec\"", out["unknown"])


def _rows(n, width=30):
    return b"".join(b"row %02d %s\r\n" % (i, b"." * (width - 8)) for i in range(1, n)) + b"row %02d" % n


# Recordings that leave the terminal in a state later output depends on:
# (name, before the keyframe, after it), on a 30x8 terminal.
STATE_CASES = [
    ("region", _rows(8) + ESC + b"[3;6r" + ESC + b"[6;1H", b"\n\nA\nB\nC"),
    ("region-resized", ESC + b"[2;4r", None),  # resized before the keyframe: see below
    ("origin", ESC + b"[3;6r" + ESC + b"[?6h" + ESC + b"[2;2Hx",
     ESC + b"[1;1HO" + ESC + b"[9;1HP\n\nQ"),
    ("autowrap-off", ESC + b"[?7lab", b"0123456789" * 4 + b"\r\nnext"),
    ("insert", b"abcdef" + ESC + b"[1G" + ESC + b"[4h", b"XY"),
    ("line-drawing", ESC + b"(0lqqk\r\n", b"x  x\r\nmqqj" + ESC + b"(B x"),
    ("shift-out", ESC + b")0\x0elqk", b"\r\nx x\x0f plain\x0e\r\nmqj"),
    ("alt-main", b"main line 1\r\nmain line 2" + ESC + b"[2;6H" + ESC + b"[31m" +
     ESC + b"[?1049h" + ESC + b"[0malt text" + ESC + b"[5;5H", ESC + b"[?1049lX"),
    ("alt-saved", ESC + b"[?1049h" + ESC + b"[3;3H" + ESC + b"[32m" + ESC + b"7" + ESC +
     b"[H" + ESC + b"[0mtop", ESC + b"8Y"),
    ("saved-charset", ESC + b"[4;2H" + ESC + b"(0" + ESC + b"7" + ESC + b"(B" + ESC + b"[H",
     ESC + b"8qq"),
    ("hidden-cursor", ESC + b"[?25lhidden", b" more"),
    ("tabs", ESC + b"[3g" + ESC + b"[5G" + ESC + b"H" + ESC + b"[13G" + ESC + b"H\r",
     b"\tA\tB"),
    ("wrap-pending", b"x" * 30, b"wrapped"),
    ("cut-sequence", b"abc" + ESC + b"[3", b"1mred" + ESC + b"[0m"),
    ("cut-character", b"caf\xc3", b"\xa9!"),
    ("soft-reset", ESC + b"[2;4r" + ESC + b"[?6h" + ESC + b"[4h" + ESC + b"[!p",
     ESC + b"[8;1Hab\n\nc"),
]


def state_events(before, after):
    """The keyframe falls between before (at 1100 ms) and after; without an
    after, the window is resized before the keyframe and lines follow it."""
    ev = [(0, "w", (30, 8)), (10, "o", ESC + b"[H" + ESC + b"[2J")]
    if after is None:
        return ev + [(500, "o", before), (600, "w", (30, 10)),
                     (1100, "o", ESC + b"[4;1Hfour"), (1200, "o", b"\n\nA\nB\nC")]
    return ev + [(1100, "o", before), (1200, "o", after)]


class KeyframeStateTest(webtest.TmpCase):
    """A seek past a keyframe leaves the page's terminal as playing from the
    start does, for each piece of state that decides where and how later
    output lands."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        lines = []
        for n, (name, before, after) in enumerate(STATE_CASES):
            lines += messages(state_events(before, after), rec=name, host="kf", user="u",
                              start=1766000000.0 + n * 10, per_message=1)
        write_log(os.path.join(cls.logs, "k.log"), by_time(lines))
        cls.server = webtest.Server("-d", cls.logs, "--keyframe=1000", tmp=cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        super().tearDownClass()

    def test_seek_restores_the_terminal(self):
        # Build every recording's keyframes first, so that the seek draws one.
        for name, _, _ in STATE_CASES:
            self.server.get("api/recordings/%s/events" % name)

            def keyframe():
                _, _, body = self.server.get("api/recordings/%s/events?from=99999999" % name)
                return json.loads(body.split(b"\n", 1)[0]).get("k")
            webtest.wait_for(keyframe, what="the keyframe of " + name)
        settle = ("new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => "
                  "ok(window.vesk.terminal()))))")
        steps = [{"goto": self.server.url}]
        for name, _, _ in STATE_CASES:
            steps += [{"read": "location.hash = '#/play/%s'" % name, "as": "_"},
                      {"wait": "window.vesk.state() && window.vesk.state().t >= 0"},
                      {"type": "}}}}"},
                      {"wait": "window.vesk.state().ended"},
                      {"read": settle, "as": "full-" + name},
                      {"type": "G"},
                      {"wait": "window.vesk.state().ended"},
                      {"read": settle, "as": "seek-" + name}]
        out = webtest.browser(steps, self.tmp)
        for name, _, _ in STATE_CASES:
            with self.subTest(recording=name):
                self.assertEqual(out["seek-" + name], out["full-" + name])
        # The cases do exercise the state: what follows lands as it should.
        rows = {name: [re.sub(r"\{[^}]*\}", "", r) for r in out["full-" + name]["rows"]]
                for name, _, _ in STATE_CASES}
        self.assertEqual(rows["region"][0].rstrip(), "row 01 " + "." * 22)
        self.assertEqual(rows["region"][5].strip(), "C")
        self.assertIn("\u2500", rows["line-drawing"][0])
        self.assertEqual(rows["insert"][0].rstrip(), "XYabcdef")
        self.assertEqual(out["full-alt-main"]["buffer"], "normal")
        self.assertEqual(out["full-alt-saved"]["buffer"], "alternate")


if __name__ == "__main__":
    unittest.main()
