"""vesk-play always answers: reads that wait (a silent FIFO, a stream of
blank lines, a search server that never answers) end at once on q, Ctrl-C
or SIGTERM; an endless line fails with its line number in bounded memory;
a stalled request fails after the low-speed time-out."""

import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from playtest import PLAYER, PlayerTest, RESET, SLOW, env, free_port, message


# Writes the file "head", then the letter a without end.
ENDLESS_WRITER = """
import sys
sys.stdout.buffer.write(open("head", "rb").read())
while True:
    sys.stdout.buffer.write(b"a" * 65536)
"""


class SilentServer:
    """Accepts connections on a free loopback port and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d/vesk/_search" % self.sock.getsockname()[1]
        self.held = []
        self.accepted = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            self.accepted.set()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)   # ends the accept
        except OSError:
            pass
        self.sock.close()
        self.thread.join(SLOW)
        for conn in self.held:
            conn.close()


class Stalls(PlayerTest):

    def fifo(self, writer=None):
        """A FIFO in the test's directory, with a shell writing into it."""
        path = os.path.join(self.dir, "fifo")
        if os.path.exists(path):
            os.unlink(path)
        os.mkfifo(path)
        # Opened for reading and writing, so that the open does not wait
        # for the player.
        fd = os.open(path, os.O_RDWR)
        proc = subprocess.Popen(["/bin/sh", "-c", writer or "exec sleep 60", "sh", path],
                                stdin=subprocess.DEVNULL, stdout=fd, cwd=self.dir)
        os.close(fd)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return path

    def server(self):
        srv = SilentServer()
        self.addCleanup(srv.close)
        return srv

    def test_waiting_reads_end_at_once(self):
        # (name, player arguments, how to end it, exit status, signal)
        def silent_fifo():
            return ["-i", self.fifo()]

        def blank_lines():
            return ["-i", self.fifo("exec yes ''")]

        def stalled_search(*more):
            def args():
                srv = self.server()
                return ["-r", "es", "--es-baseurl=" + srv.url, "--es-query=*"] + list(more)
            return args

        cases = [
            ("silent FIFO, q", silent_fifo, "q", 0, None),
            ("silent FIFO, Ctrl-C", silent_fifo, "\x03", None, signal.SIGINT),
            ("blank lines, q", blank_lines, "q", 0, None),
            ("blank lines, SIGTERM", blank_lines, signal.SIGTERM, None, signal.SIGTERM),
            ("stalled search, q", stalled_search(), "q", 0, None),
            ("stalled search after, q", stalled_search("--es-paging=after", "-f"), "q", 0, None),
            ("stalled search, SIGTERM", stalled_search(), signal.SIGTERM, None, signal.SIGTERM),
        ]
        for name, make_args, end, status, signum in cases:
            with self.subTest(name):
                tty = self.play(*make_args(), log=False)
                tty.wait_raw()
                # Let the read start and block (or spin on blank lines).
                self.assertTrue(tty.absent_for(RESET, 0.3))
                sent = time.monotonic()
                if isinstance(end, str):
                    tty.send(end)
                else:
                    tty.kill(end)
                self.assertLess(tty.expect(RESET) - sent, 1.0)
                self.assertEqual(tty.finish(), (status, signum))
                self.assertEqual(tty.data, RESET + b"\r\n")

    def test_dev_zero_fails_at_once(self):
        tty = self.shell('"$P" -i /dev/zero 2>"$ERR"; echo "status $?"',
                         environ=env(P=PLAYER, ERR=os.path.join(self.dir, "err")))
        tty.expect(b"status 1", timeout=SLOW)
        with open(os.path.join(self.dir, "err")) as f:
            self.assertEqual(f.read(), "unexpected end of data\n"
                             "Failed reading the source at line 1\n")

    def test_endless_line_fails_in_bounded_memory(self):
        # The first message plays; the second line never ends.
        with open(os.path.join(self.dir, "head"), "w") as f:
            f.write(message(1, 0, "=80x24>6", "first\n") + '{"ver":"2.3","out_txt":"')
        path = self.fifo("exec /usr/bin/python3 -c '%s'" % ENDLESS_WRITER)
        p = subprocess.run(["/usr/bin/time", "-f", "rss %M", PLAYER, "-i", path],
                           stdin=subprocess.DEVNULL, capture_output=True, cwd=self.dir,
                           env=env(ASAN_OPTIONS="quarantine_size_mb=0:detect_leaks=1"),
                           timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, b"first\n" + RESET + b"\n")
        err = p.stderr.decode().splitlines()
        self.assertEqual(err[:2], ["Message too long", "Failed reading the source at line 2"])
        rss_kib = int(err[-1].split()[1])
        # The line cap is 4 MiB: far from the gigabytes an unbounded line takes.
        self.assertLess(rss_kib, 120 * 1024, err)

    def test_stalled_search_fails_after_the_low_speed_time(self):
        srv = self.server()
        err = os.path.join(self.dir, "err")
        tty = self.shell('"$P" -r es --es-baseurl="$URL" --es-query=\\* '
                         '--es-low-speed-time=1 2>"$ERR"',
                         environ=env(P=PLAYER, URL=srv.url, ERR=err))
        started = time.monotonic()
        self.assertEqual(tty.finish(), (1, None))
        self.assertLess(time.monotonic() - started, SLOW)
        self.assertTrue(srv.accepted.is_set())
        with open(err) as f:
            self.assertEqual(f.read(), "Timeout was reached\n"
                             "Failed reading the source at message #0\n")

    def test_refused_connection_names_the_failure(self):
        # A port that was free a moment ago and that nothing listens on.
        url = "http://127.0.0.1:%d/vesk/_search" % free_port()
        status, out, err = self.run_plain("-r", "es", "--es-baseurl=" + url, "--es-query=*",
                                          log=False)
        self.assertEqual((status, out), (1, RESET + b"\n"))
        self.assertEqual(err.decode(), "Couldn't connect to server\n"
                         "Failed reading the source at message #0\n")


if __name__ == "__main__":
    unittest.main()
