#!/usr/bin/python3
"""The fleet's road, whole: vesk-rec -> syslog -> rsyslogd with its
omelasticsearch module -> a search index -> vesk-play -r es.

rsyslogd is the real daemon, loaded with the rsyslog configuration that
vesk-play(1) prints, changed only in the server address and port; the index
is created with the mapping the same page prints, on the Elasticsearch
stand-in (tests/play/reading/es_standin.py), once as version 8 and once as
version 7.  The daemon runs privately: the test re-runs itself in a private
mount namespace (unshare --mount) with a tmpfs over /dev, where its own
rsyslogd listens on /dev/log, and one over /var/log, where the example's
error file goes; the machine's /dev and /var/log stay untouched.

Two recordings travel the road: one with text, invalid UTF-8, two window
size changes and a long burst, and one that is cat(1) of a binary file (a NUL
byte among them).  Each must play back from the index byte for byte as the
user's terminal showed it.  With VESK_KEEP=1 in the environment the test's
directory (what was shown, played, indexed and refused) is left for a look.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VESK_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BUILD = os.environ.get("VESK_BUILD_DIR", "")
sys.path.insert(0, os.path.join(SOURCE, "tests", "play", "reading"))
sys.path.insert(0, os.path.join(SOURCE, "tests"))
from es_standin import StandIn, DOCUMENTED_MAPPING  # noqa: E402
from harness import Pty, clean_env, private_dir, wait_for  # noqa: E402

PLAYER = os.path.join(BUILD, "play", ".libs", "vesk-play")
RECORDER = os.path.join(BUILD, "rec-prog", ".libs", "vesk-rec")
MAN_PAGE = os.path.join(SOURCE, "play", "vesk-play.1")
PROGRAM = os.path.join(HERE, "road_prog.py")
INNER = "--inner"
BURST = 300000          # bytes of the long burst: some fifty messages
RECORDINGS = ("talk", "cat")
FOLLOWED = "ver:2.3"    # the follower's query: recordings, not the markers
PLAYER_END = b"\x1b[0m\x1b[?25h\n"    # attributes reset, cursor shown
ERROR_FILE = "/var/log/vesk-es-errors.log"    # as the man page's example names it


# ----------------------------------------------------------------------------
# The man page's set-up, as a reader copies it

def unroff(text):
    """The text a man page's no-fill block shows."""
    return (text.replace("\\-", "-").replace("\\(dq", '"').replace("\\(aq", "'")
            .replace("\\&", "").replace("\\e", "\\"))


def man_blocks():
    """The no-fill blocks of the ELASTICSEARCH section: the rsyslog
    configuration, then the index creation command."""
    with open(MAN_PAGE, encoding="utf-8") as f:
        page = f.read()
    section = page.split("\n.SH ELASTICSEARCH\n", 1)[1].split("\n.SH ", 1)[0]
    return [unroff(b) for b in re.findall(r"\n\.nf\n(.*?)\n\.fi\n", section, re.S)]


def rsyslog_example(port):
    """The man page's rsyslog configuration aimed at 127.0.0.1:port, its
    only change."""
    conf, n = re.subn(r'server="localhost" serverport="9200"',
                      'server="127.0.0.1" serverport="%d"' % port, man_blocks()[0])
    if n != 1:
        raise AssertionError("the man page's example names no server \"localhost\" "
                             "port \"9200\" in one place:\n" + man_blocks()[0])
    return conf


def index_creation():
    """(method, path, body) of the man page's index creation command."""
    cmd = man_blocks()[1]
    m = re.match(r"curl -X (\w+) http://localhost:9200(/\S+) -H 'Content-Type: "
                 r"application/json' -d '(.*)'\s*\Z", cmd, re.S)
    if not m:
        raise AssertionError("unexpected index creation command:\n" + cmd)
    return m.group(1), m.group(2), json.loads(m.group(3))


# ----------------------------------------------------------------------------
# The outer test

class Road(unittest.TestCase):
    """Each recording, through each version of the index."""

    @classmethod
    def setUpClass(cls):
        cls.dir = private_dir(prefix="vesk-road-")
        cls.runs, cls.typed = {}, {}
        if not shutil.which("rsyslogd"):
            raise unittest.SkipTest("rsyslogd is not installed")
        probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("unshare --mount is not permitted: "
                                    + probe.stderr.decode().strip())
        for version in ("8", "7"):
            cls.runs[version] = cls.travel(version)
            cls.typed[version] = cls.travel(version, typed=True)

    @classmethod
    def tearDownClass(cls):
        for run in list(cls.runs.values()) + list(cls.typed.values()):
            run["es"].__exit__(None, None, None)
        if not os.environ.get("VESK_KEEP"):
            shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def travel(cls, version, typed=False):
        """Start the index and ship through rsyslogd: both recordings, or
        (typed) one record with the example's action as it was before it
        set the module's version."""
        work = os.path.join(cls.dir, "es" + version + ("-typed" if typed else ""))
        os.mkdir(work)
        es = StandIn(work, version=version, create_index=False, refresh_interval=0.5)
        es.__enter__()
        run = {"es": es, "work": work}
        method, path, body = index_creation()
        status, reply = es.call(method, path, body)
        run["created"] = (status, reply)
        conf = rsyslog_example(es.port)
        if typed:
            conf, n = re.subn(r'\n *esVersion\.major="8"', "", conf)
            assert n == 1, conf
        with open(os.path.join(work, "vesk.conf"), "w") as f:
            f.write(conf)
        inner = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", sys.executable,
             os.path.abspath(__file__), INNER, work, str(es.port)] + (["typed"] if typed else []),
            capture_output=True, timeout=240)
        run["inner"] = inner
        return run

    def run_of(self, version):
        run = self.runs[version]
        self.assertEqual(run["created"][0], 200, run["created"])
        inner = run["inner"]
        errors = ""
        try:
            with open(os.path.join(run["work"], "es-errors.log"), errors="replace") as f:
                errors = f.read()
        except OSError:
            pass
        replies = re.findall(r'"reply": ("(?:[^"\\]|\\.)*"|\{.*?\}\s*\})', errors)
        self.assertEqual(inner.returncode, 0,
                         "%s\nrsyslog's error file (%d bytes), first reply: %s"
                         % (inner.stderr.decode(errors="replace")[-2000:], len(errors),
                            replies[0][:1000] if replies else errors[:1000]))
        with open(os.path.join(run["work"], "recs.json")) as f:
            recs = json.load(f)
        return run, recs, errors

    def play(self, run, rec):
        out = os.path.join(run["work"], "played-" + rec)
        with open(out, "wb") as f, open(os.devnull) as null:
            result = subprocess.run(
                [PLAYER, "-r", "es", "--es-baseurl=" + run["es"].url, "--es-query=rec:" + rec,
                 "--goto=end"], stdin=null, stdout=f, stderr=subprocess.PIPE, timeout=120,
                env=clean_env())
        with open(out, "rb") as f:
            return result.returncode, result.stderr.decode(errors="replace"), f.read()

    def check_recording(self, version, name):
        run, recs, errors = self.run_of(version)
        self.assertEqual(errors, "", "rsyslog could not index every message")
        with open(os.path.join(run["work"], "shown-" + name), "rb") as f:
            shown = f.read()
        # The recorder ends the session with a line feed of its own, after
        # the terminal's settings are back (so it shows as CR LF); the player
        # ends with its reset.
        self.assertTrue(shown.endswith(b"the end\r\n\r\n" if name == "talk"
                                       else b"after the NUL bytes\r\n\r\n"), shown[-40:])
        shown = shown[:-2] + PLAYER_END
        status, err, played = self.play(run, recs[name])
        self.assertEqual((status, err), (0, ""))
        if played != shown:
            at = next((n for n in range(min(len(played), len(shown)))
                       if played[n] != shown[n]), min(len(played), len(shown)))
            self.fail("playback differs at byte %d of %d (played %d): shown %r, played %r"
                      % (at, len(shown), len(played), shown[at:at + 60], played[at:at + 60]))

    def test_text_invalid_utf8_resizes_and_a_burst_play_back_byte_for_byte(self):
        for version in self.runs:
            with self.subTest(elasticsearch=version):
                self.check_recording(version, "talk")

    def test_a_nul_byte_travels_the_road(self):
        for version in self.runs:
            with self.subTest(elasticsearch=version):
                self.check_recording(version, "cat")

    def test_a_follower_plays_what_reaches_the_index_as_it_comes(self):
        for version in self.runs:
            with self.subTest(elasticsearch=version):
                run, _, _ = self.run_of(version)
                with open(os.path.join(run["work"], "shown-talk"), "rb") as f:
                    shown = f.read()[:-2]
                with open(os.path.join(run["work"], "followed-talk"), "rb") as f:
                    followed = f.read()
                self.assertIn(shown, followed)
                self.assertTrue(followed.endswith(PLAYER_END.replace(b"\n", b"\r\n")),
                                followed[-40:])
                # The follower asked before anything was searchable, asked
                # again and got the rest.
                hits = followed_pages(run["work"])
                self.assertEqual(hits[0], 0)
                self.assertTrue(any(hits), hits)

    def test_bulk_requests_are_what_the_index_accepts(self):
        for version, run in self.runs.items():
            with self.subTest(elasticsearch=version):
                self.run_of(version)
                bulks = [r for r in run["es"].requests() if r["path"].endswith("/_bulk")]
                self.assertTrue(bulks)
                for r in bulks:
                    self.assertEqual(r["status"], 200)
                    for action in r["actions"]:
                        self.assertEqual(action, {"index": {"_index": "vesk"}})

    def test_without_the_version_setting_no_record_reaches_the_index(self):
        reasons = {"8": "Action/metadata line [1] contains an unknown parameter [_type]",
                   "7": "Rejecting mapping update to [vesk] as the final mapping would have "
                        "more than 1 type: [_doc, events]"}
        for version, run in self.typed.items():
            with self.subTest(elasticsearch=version):
                self.assertEqual(run["inner"].returncode, 0, run["inner"].stderr.decode())
                with open(os.path.join(run["work"], "es-errors.log")) as f:
                    entry = json.loads(f.readline())
                self.assertTrue(entry["request"]["postdata"].startswith(
                    '{"index":{"_index": "vesk","_type":"events"}}\n'), entry)
                reply = entry["reply"]
                if version == "7":      # refused item by item
                    self.assertTrue(reply["errors"])
                    reply = reply["items"][0]["index"]
                self.assertEqual(reply["error"]["reason"], reasons[version])
                status, reply = run["es"].call("GET", "/vesk/_search?q=*")
                self.assertEqual((status, reply["hits"]["total"]["value"]), (200, 0))

    def test_the_man_page_mapping_is_the_stand_ins(self):
        method, path, body = index_creation()
        self.assertEqual((method, path), ("PUT", "/vesk"))
        self.assertEqual(body["mappings"], DOCUMENTED_MAPPING)


# ----------------------------------------------------------------------------
# Inside the private mount namespace

def private_dirs(work):
    """Own /dev (with the nodes and pseudo-terminals programs need) and
    own /var/log."""
    olddev, oldpts = os.path.join(work, "olddev"), os.path.join(work, "oldpts")
    os.mkdir(olddev)
    os.mkdir(oldpts)
    subprocess.run(["mount", "--bind", "/dev", olddev], check=True)
    subprocess.run(["mount", "--bind", "/dev/pts", oldpts], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/dev"], check=True)
    for node in ("null", "zero", "full", "random", "urandom", "tty"):
        open("/dev/" + node, "w").close()
        subprocess.run(["mount", "--bind", os.path.join(olddev, node), "/dev/" + node],
                       check=True)
    os.mkdir("/dev/pts")
    subprocess.run(["mount", "--move", oldpts, "/dev/pts"], check=True)
    os.symlink("pts/ptmx", "/dev/ptmx")
    subprocess.run(["umount", olddev], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/log"], check=True)


def followed_pages(work):
    """The hits answered to each of the follower's requests so far."""
    try:
        with open(os.path.join(work, "requests.jsonl")) as f:
            entries = [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []
    return [e["hits"] for e in entries if e["params"].get("q") == FOLLOWED and "hits" in e]


def search(port, q):
    url = "http://127.0.0.1:%d/vesk/_search?size=10000&q=%s" % (port, urllib.parse.quote(q))
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return [h["_source"] for h in json.load(r)["hits"]["hits"]]
    except urllib.error.HTTPError:
        return []


def mark(port, n):
    """Send a marker record after a recording and wait until it is searchable:
    the daemon ships in order, so every record before it is in the index."""
    rec = "road-mark-%d" % n
    subprocess.run(["logger", "-t", "vesk", json.dumps({"rec": rec, "id": 0})], check=True)

    def refused():
        try:
            with open(ERROR_FILE, errors="replace") as f:
                return rec in f.read()
        except OSError:
            return False
    wait_for(lambda: refused() or search(port, "rec:" + rec), 60,
             "the marker record in the index", interval=0.05)
    if refused():
        raise AssertionError("the index refused the records")


def record(argv, talk):
    run = Pty([RECORDER, "-w", "syslog", "--"] + argv, env=clean_env())
    if talk:
        for step, size in ((1, (30, 100)), (2, (40, 132))):
            run.expect(b"waiting for resize %d" % step, timeout=30)
            run.resize(*size)
            run.expect(b"resized %d to %dx%d" % (step, size[0], size[1]), timeout=30)
    status = run.wait(timeout=120)
    if status != 0:
        raise AssertionError("vesk-rec ended with %d: %r" % (status, bytes(run.data[-300:])))
    return bytes(run.data)


def start_rsyslogd(work):
    """rsyslogd on the private /dev/log, with the example included."""
    conf = os.path.join(work, "rsyslog.conf")
    with open(conf, "w") as f:
        # What /etc/rsyslog.conf contributes: the local socket and the
        # include of /etc/rsyslog.d.
        f.write('global(workDirectory="%s")\n' % work)
        f.write('module(load="imuxsock")\n')
        f.write('include(file="%s")\n' % os.path.join(work, "vesk.conf"))
    with open(os.path.join(work, "rsyslogd.err"), "wb") as err:
        daemon = subprocess.Popen(["rsyslogd", "-n", "-f", conf, "-i",
                                   os.path.join(work, "rsyslogd.pid")], stderr=err)
    wait_for(lambda: os.path.exists("/dev/log"), 20, "rsyslogd's socket")
    return daemon


def stop_rsyslogd(daemon, work):
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(timeout=30)
    if os.path.exists(ERROR_FILE):
        shutil.copy(ERROR_FILE, os.path.join(work, "es-errors.log"))


def inner_typed(work, port):
    """One record, which the index must refuse."""
    private_dirs(work)
    daemon = start_rsyslogd(work)
    try:
        mark(port, 0)
    except AssertionError as e:
        if "refused" not in str(e):
            raise
    else:
        raise AssertionError("the index took the record")
    finally:
        stop_rsyslogd(daemon, work)
    return 0


def inner(work, port):
    port = int(port)
    private_dirs(work)
    binary = os.path.join(work, "binary")
    with open(binary, "wb") as f:
        f.write(bytes(range(256)) * 3 + b"\0\0 after the NUL bytes\r\n")
    recs = {}
    daemon = start_rsyslogd(work)
    try:
        for n, name in enumerate(RECORDINGS):
            argv = ([sys.executable, PROGRAM, "talk", str(BURST)] if name == "talk"
                    else [sys.executable, PROGRAM, "cat", binary])
            follower = None
            if name == "talk":
                # A player following the index while the session is recorded:
                # it meets the end of what is searchable again and again.
                follower = Pty([PLAYER, "-r", "es", "--es-query=" + FOLLOWED, "-f",
                                "--es-baseurl=http://127.0.0.1:%d/vesk/_search" % port],
                               env=clean_env())
                wait_for(lambda: followed_pages(work), 30, "the follower's first request")
            shown = record(argv, name == "talk")
            with open(os.path.join(work, "shown-" + name), "wb") as f:
                f.write(shown)
            mark(port, n)
            if follower is not None:
                follower.expect(b"the end\r\n", timeout=60)
                follower.send(b"q")
                follower.wait(timeout=30)
                with open(os.path.join(work, "followed-" + name), "wb") as f:
                    f.write(bytes(follower.data))
            known = set(recs.values())
            new = {d["rec"] for d in search(port, "*")
                   if not d["rec"].startswith("road-mark-") and d["rec"] not in known}
            if len(new) != 1:
                raise AssertionError("expected one new recording in the index, found %r" % new)
            recs[name] = new.pop()
    finally:
        stop_rsyslogd(daemon, work)
        with open(os.path.join(work, "recs.json"), "w") as f:
            json.dump(recs, f)
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == INNER:
        if sys.argv[4:] == ["typed"]:
            sys.exit(inner_typed(sys.argv[2], int(sys.argv[3])))
        sys.exit(inner(sys.argv[2], sys.argv[3]))
    unittest.main()
