#!/usr/bin/python3
"""The syslog log writer against a real rsyslogd, started privately.

The test re-runs itself in a private mount namespace (unshare --mount), puts
a tmpfs over /dev there and lets its own rsyslogd listen on /dev/log, the
socket syslog(3) writes to; the machine's /dev stays untouched.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import private_dir, wait_for  # noqa: E402

SENDER = None  # the syslog_send helper, from the command line
INNER = "--inner"


def message(n, text):
    """A log line as the recorder writes it (the writer passes it verbatim)."""
    return ('{"ver":"2.3","host":"h","rec":"r-%d","user":"u","term":"xterm","session":1,'
            '"id":%d,"pos":0,"time":1700000000.000,"timing":">%d","in_txt":"",'
            '"in_bin":[],"out_txt":"%s","out_bin":[]}\n' % (n, n, len(text), text))


class SyslogWriter(unittest.TestCase):
    def setUp(self):
        self.dir = private_dir(self, "vesk-syslog-")

    def test_each_message_is_one_record_with_identity_facility_and_priority(self):
        if not shutil.which("rsyslogd"):
            self.skipTest("rsyslogd is not installed")
        probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("unshare --mount is not permitted: " + probe.stderr.decode().strip())
        lines = [message(1, "hello"),
                 message(2, 'quote \\" and \\\\ and caf\u00e9 \\u001b[0m'),
                 message(3, "x" * 60000)]
        with open(os.path.join(self.dir, "lines"), "w", encoding="utf-8") as f:
            f.writelines(lines)
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", sys.executable,
             os.path.abspath(__file__), INNER, SENDER, self.dir],
            capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        with open(os.path.join(self.dir, "out"), encoding="utf-8") as f:
            # Everything but the daemon's own start and stop notices.
            records = [r for r in f.read().split("\n") if r and "|rsyslogd:|" not in r]
        self.assertEqual(len(records), len(lines), [r[:200] for r in records])
        for record, line in zip(records, lines):
            facility, severity, tag, msg = record.split("|", 3)
            self.assertEqual(facility, "19")    # local3
            self.assertEqual(severity, "5")     # notice
            self.assertEqual(tag, "vesk:")
            self.assertTrue(msg.lstrip(" ") == line.rstrip("\n"), msg[:200])
            json.loads(msg)                     # whole, not cut


def inner(sender, work):
    """In the private namespace: own /dev, own rsyslogd, send, collect."""
    olddev = os.path.join(work, "olddev")
    os.mkdir(olddev)
    subprocess.run(["mount", "--bind", "/dev", olddev], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/dev"], check=True)
    for node in ("null", "zero", "random", "urandom"):
        open("/dev/" + node, "w").close()
        subprocess.run(["mount", "--bind", os.path.join(olddev, node), "/dev/" + node],
                       check=True)
    subprocess.run(["umount", olddev], check=True)
    out = os.path.join(work, "out")
    conf = os.path.join(work, "rsyslog.conf")
    with open(conf, "w") as f:
        f.write('global(workDirectory="%s" maxMessageSize="128k")\n' % work)
        f.write('module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0")\n')
        f.write('template(name="fields" type="string" '
                'string="%syslogfacility%|%syslogseverity%|%syslogtag%|%msg%\\n")\n')
        f.write('*.* action(type="omfile" file="%s" template="fields")\n' % out)
    daemon = subprocess.Popen(["rsyslogd", "-n", "-f", conf, "-i",
                               os.path.join(work, "rsyslogd.pid")])
    try:
        wait_for(lambda: os.path.exists("/dev/log"), 20, "rsyslogd's socket", interval=0.02)
        subprocess.run([sender, "local3", "notice", os.path.join(work, "lines")], check=True)
        with open(os.path.join(work, "lines"), encoding="utf-8") as f:
            want = f.read().count("\n")

        def written():
            try:
                with open(out, encoding="utf-8") as f:
                    return f.read().count("\n") >= want
            except FileNotFoundError:
                return False
        wait_for(written, 20, "the records", interval=0.02)
    finally:
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=20)
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == INNER:
        sys.exit(inner(sys.argv[2], sys.argv[3]))
    SENDER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
