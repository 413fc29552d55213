"""Helpers of vesk-web's end-to-end tests: logs written in the recorder's
message format, the server started on a free port, vesk-play inside tmux as
the oracle, and the headless browser run through browser.mjs."""

import json
import os
import re
import subprocess
import sys
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

BUILD = harness.BUILD_DIR
SOURCE = harness.SOURCE_DIR
SERVER = harness.program("web", "vesk-web")
PLAYER = harness.program("play", "vesk-play")
NODE_MODULES = os.path.join(BUILD, "web", "npm", "node_modules")
BROWSER = os.path.join(SOURCE, "tests", "web", "browser.mjs")
CHROMIUM = "/usr/bin/chromium"
# ASan's start-up and a busy machine make the first seconds slow.
SLOW = 20.0


def env(**extra):
    """The clean environment, leaks reported at each program's exit."""
    return harness.clean_env(**dict({"ASAN_OPTIONS": "detect_leaks=1"}, **extra))


def wait_for(cond, timeout=SLOW, what="condition"):
    """harness.wait_for with this area's longer default and a calmer poll."""
    return harness.wait_for(cond, timeout, what, interval=0.05)


def _sequences(data):
    """Splits bytes into (text, invalid_bytes) runs as the recorder does for
    lone bad bytes: each byte that cannot start or continue a well-formed
    sequence is one invalid sequence."""
    out, i = [], 0
    while i < len(data):
        b = data[i]
        n = 1 if b < 0x80 else 2 if 0xC2 <= b <= 0xDF else 3 if 0xE0 <= b <= 0xEF else \
            4 if 0xF0 <= b <= 0xF4 else 0
        if n:
            try:
                ch = data[i:i + n].decode("utf-8")
                if len(ch) == 1:
                    out.append(("t", ch))
                    i += n
                    continue
            except UnicodeDecodeError:
                pass
        out.append(("b", b))
        i += 1
    return out


def messages(events, rec="rec-1", host="host-1", user="user", term="xterm", session=1,
             start=1700000000.0, per_message=50, first_id=1):
    """Log lines for events [(ms, kind, value)]: kind "o" or "i" with bytes,
    "w" with (cols, rows); in time order, at most per_message events in one
    message; each message restates the window as the recorder does."""
    lines, window = [], None
    msg_id = first_id
    for at in range(0, len(events), per_message):
        chunk = events[at:at + per_message]
        pos = chunk[0][0]
        timing, now = "", pos
        txt = {"o": [], "i": []}
        binv = {"o": [], "i": []}
        if window is not None and chunk[0][1] != "w":
            timing += "=%dx%d" % window
        for ms, kind, value in chunk:
            if ms > now:
                timing += "+%d" % (ms - now)
                now = ms
            if kind == "w":
                window = value
                timing += "=%dx%d" % value
                continue
            run_kind, run = None, 0
            for k, v in _sequences(value) + [(None, None)]:
                if k != run_kind and run:
                    if run_kind == "t":
                        timing += (">%d" if kind == "o" else "<%d") % run
                    else:
                        timing += ("]%d/%d" if kind == "o" else "[%d/%d") % (run, run)
                    run = 0
                run_kind = k
                if k == "t":
                    txt[kind].append(v)
                    run += 1
                elif k == "b":
                    txt[kind].append("\ufffd")
                    binv[kind].append(v)
                    run += 1
        lines.append(harness.message(msg_id, pos, timing, "".join(txt["o"]), "".join(txt["i"]),
                                     binv["o"], binv["i"], host=host, rec=rec, user=user,
                                     term=term, session=session,
                                     time=round(start + pos / 1000.0, 3)))
        msg_id += 1
    return lines


def write_log(path, lines, mode="w"):
    with open(path, mode, encoding="utf-8") as f:
        f.writelines(lines)


class Server:
    """vesk-web on a free port of 127.0.0.1, its request log kept."""

    def __init__(self, *args, tmp):
        self.out = open(os.path.join(tmp, "server.out"), "w+")
        self.err_path = os.path.join(tmp, "server.err")
        self.err = open(self.err_path, "w+")
        self.proc = subprocess.Popen([SERVER, "-l", "127.0.0.1:0", *args], stdout=self.out,
                                     stderr=self.err, env=env(), cwd=tmp)
        m = wait_for(lambda: self.proc.poll() is None and
                     re.search(r"Listening on (https?://[^\s]+)", self.stderr()) or
                     (self.proc.poll() is not None and "exited"), what="vesk-web to listen")
        if m == "exited":
            raise AssertionError("vesk-web exited: " + self.stderr())
        self.url = m.group(1) + "/"

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def log(self):
        self.out.flush()
        self.out.seek(0)
        return self.out.read()

    def get(self, path, headers=None, timeout=SLOW):
        """(status, headers, body bytes) of a GET."""
        req = urllib.request.Request(self.url + path, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as res:
                return res.status, dict(res.headers), res.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def json(self, path, **kw):
        status, _, body = self.get(path, **kw)
        return status, json.loads(body)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=SLOW)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.err.close()


_tmux_count = 0


def tmux_screen(log, rec, cols, rows, goto="end", tmp=None):
    """The screen text vesk-play leaves in a tmux pane of cols x rows after
    --goto=GOTO, paused (so it writes nothing after the recording)."""
    global _tmux_count
    _tmux_count += 1
    sock = "vesk-web-%d-%d" % (os.getpid(), _tmux_count)
    conf = os.path.join(tmp, sock + ".conf")
    with open(conf, "w") as f:
        f.write("set -g status off\nset -g history-limit 0\n")
    cmd = "%s -i %s -m %s --goto=%s --paused" % (PLAYER, log, rec, goto)
    base = ["tmux", "-u", "-L", sock, "-f", conf]
    e = env(TERM="xterm-256color")
    subprocess.run(base + ["new-session", "-d", "-x", str(cols), "-y", str(rows), cmd],
                   check=True, env=e)
    try:
        last, same = None, 0

        def stable():
            nonlocal last, same
            r = subprocess.run(base + ["capture-pane", "-p", "-t", "0"], capture_output=True,
                               env=e)
            text = r.stdout.decode("utf-8", "replace")
            same = same + 1 if text == last and text.strip() else 0
            last = text
            return same >= 6
        wait_for(stable, what="vesk-play's screen in tmux")
        return "\n".join(line.rstrip() for line in last.split("\n")).rstrip("\n")
    finally:
        subprocess.run(base + ["kill-server"], env=e, capture_output=True)


def browser(steps, tmp, width=1280, height=900):
    """Runs the steps in headless chromium; returns what they read."""
    plan = {"chromium": CHROMIUM, "profile": harness.private_dir(prefix="profile-", parent=tmp),
            "width": width, "height": height, "steps": steps}
    r = subprocess.run(["node", BROWSER], input=json.dumps(plan).encode(), capture_output=True,
                       env=dict(env(), VESK_WEB_NODE_MODULES=NODE_MODULES, HOME=tmp),
                       timeout=300)
    try:
        out = json.loads(r.stdout.decode() or "{}")
    except ValueError:
        raise AssertionError("browser driver failed: %s %s" % (r.stdout, r.stderr))
    if r.returncode != 0 or "failed" in out:
        raise AssertionError("browser steps failed: %s\nconsole: %s\nstderr: %s" % (
            out.get("failed"), out.get("console"), r.stderr.decode()[-2000:]))
    return out


class TmpCase(harness.TempClassTest):
    """A private temporary directory per test class, with a folder for logs."""

    tmp_prefix = "vesk-web-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.logs = os.path.join(cls.tmp, "logs")
        os.mkdir(cls.logs)
