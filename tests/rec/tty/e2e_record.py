"""End-to-end recordings with the real vesk-rec under real pseudo-terminals:
round trip of prepared output, keystrokes, the log-first rule with a blocking
writer, window changes, closed standard descriptors, exit statuses."""

import json
import os
import random
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import (PYTHON, Pty, Recording, child_script, clean_env, exit_code,  # noqa: E402
                     private_dir, program, wait_for)

VESK_REC = program("rec-prog", "vesk-rec")

# Output pieces written one write at a time, with pauses, so that characters
# and escape sequences are split across reads.
PRINTER = r'''
import os, sys, time
pieces = [b"plain ascii\n", b"split two-byte \xc3", b"\xa9 and four-byte \xf0\x9f", b"\x98\x80\n",
          b"invalid \xff\xfe\xc3\x28 bytes\n", b"nul \x00 del \x7f\n",
          b"\x1b[1;31mred\x1b[0m \x1b]0;title\x07\n", b"quote \" backslash \\ tab \t\n"]
for piece in pieces:
    os.write(1, piece)
    time.sleep(0.01)
with open(sys.argv[1], "rb") as f:
    blob = f.read()
for i in range(0, len(blob), 65536):
    view = memoryview(blob)[i:i + 65536]
    while view:
        view = view[os.write(1, view):]
os.write(1, b"\nend\n")
'''


def rec_argv(log, *options, payload=1024):
    return [VESK_REC, "-o", log, "--payload=%d" % payload] + list(options)


class Recorder(unittest.TestCase):
    def setUp(self):
        if not os.access(VESK_REC, os.X_OK):
            self.fail("vesk-rec is not built at %s" % VESK_REC)
        self.dir = private_dir(self, "vesk-rec-e2e-")
        self.log = os.path.join(self.dir, "rec.log")

    def test_round_trip_of_prepared_output(self):
        blob_path = os.path.join(self.dir, "blob")
        rnd = random.Random(5)
        with open(blob_path, "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(1 << 20)))
        printer = child_script(self.dir, "printer.py", PRINTER)
        ready = os.path.join(self.dir, "ready")
        run = Pty(rec_argv(self.log, "--semaphore=" + ready, "--log-output=yes", "--",
                           PYTHON, printer, blob_path))
        # Recording is set up before the first output is shown.
        run.read_until(lambda d: len(d) > 0, 20)
        with open(ready, "rb") as f:
            self.assertEqual(f.read(), b"READY")
        status = run.wait(120)
        self.assertEqual(exit_code(status), 0, bytes(run.data[-500:]))

        rec = Recording(self.log, payload=1024)
        self.assertGreater(len(rec.messages), 100)
        # The outer terminal got what was logged, then the newline of the tear-down.
        shown = bytes(run.data)
        self.assertTrue(shown.endswith(bytes(rec.output) + b"\r\n"),
                        "terminal and log differ")
        self.assertEqual(shown[:len(shown) - len(rec.output) - 2], b"")
        self.assertIn(b"split two-byte \xc3\xa9 and four-byte \xf0\x9f\x98\x80\r\n", rec.output)
        self.assertIn(b"nul \x00 del \x7f", rec.output)
        self.assertTrue(rec.output.endswith(b"\r\nend\r\n"))
        self.assertEqual(rec.windows[0], (80, 24))

    def test_keystrokes_logged_only_with_input_logging(self):
        reader = child_script(self.dir, "reader.py",
                              'import sys\nprint("ready>", flush=True)\n'
                              'print("got:" + sys.stdin.readline().strip(), flush=True)\n')
        for flag, logged in (("yes", True), ("no", False)):
            with self.subTest(log_input=flag):
                log = os.path.join(self.dir, "keys-%s.log" % flag)
                run = Pty(rec_argv(log, "--log-input=" + flag, "--log-output=yes",
                                   PYTHON, reader))
                run.expect(b"ready>")
                run.send(b"secret-keys\r")
                run.expect(b"got:secret-keys")
                self.assertEqual(exit_code(run.wait()), 0)
                rec = Recording(log)
                self.assertIn(b"got:secret-keys", rec.output)
                self.assertIn(b"secret-keys\r\n", rec.output)  # the echo is output
                if logged:
                    self.assertEqual(bytes(rec.input), b"secret-keys\r")
                else:
                    self.assertEqual(bytes(rec.input), b"")
                    self.assertTrue(all(m["in_txt"] == "" for m in rec.messages))

    def test_terminal_waits_for_a_blocking_writer(self):
        # The rate limiter delays messages; the program's output may reach the
        # terminal no faster than the log takes it.
        rate = 3000
        printer = child_script(self.dir, "burst.py",
                               'import os\nos.write(1, b"x" * 6000 + b"\\nDONE\\n")\n')
        start = time.monotonic()
        run = Pty(rec_argv(self.log, "--limit-action=delay", "--limit-rate=%d" % rate,
                           "--limit-burst=0", "--latency=30", PYTHON, printer,
                           payload=256))
        run.expect(b"DONE", 60)
        last = run.arrivals[-1][0]
        self.assertEqual(exit_code(run.wait(60)), 0)
        rec = Recording(self.log, payload=256)
        # Every message but the last was written before the final output was
        # shown, all of them after the start; the limiter lets at most
        # rate + burst bytes through at once and then rate bytes a second.
        # Without the waiting the output would be shown at once.
        sizes = [len(line) for line in rec.lines]
        bound = (sum(sizes[:-1]) - rate) / rate
        self.assertGreater(bound, 1.5)
        self.assertGreaterEqual(last - start, bound, "terminal ran ahead of the log writer")
        self.assertIn(b"x" * 6000, rec.output)

    def test_finished_messages_reach_the_log_when_the_program_pauses(self):
        # Messages that fill up while output streams in are written together,
        # but none waits long for more output, nor for the latency flush.
        go_on = os.path.join(self.dir, "go-on")
        printer = child_script(self.dir, "pause.py", r'''
import os, sys, time
for i in range(400):
    os.write(1, b"line %04d of the burst before the pause\n" % i)
end = time.monotonic() + 120
while not os.path.exists(sys.argv[1]) and time.monotonic() < end:
    time.sleep(0.01)
os.write(1, b"AFTER\n")
''')
        run = Pty(rec_argv(self.log, "--latency=120", "--", PYTHON, printer, go_on,
                           payload=256))
        try:
            run.expect(b"line 0399", 60)

            def logged():
                # Whole lines only; the last few lines of the burst are still
                # being collected into the next message.
                with open(self.log, "rb") as f:
                    data = f.read()
                text = "".join(json.loads(line)["out_txt"] for line in data.splitlines())
                return data if "line 0390 of the burst" in text else None
            data = wait_for(logged, 30, "the burst's finished messages in the log")
            self.assertTrue(data.endswith(b"\n"), data[-80:])
        finally:
            with open(go_on, "w"):
                pass
        run.expect(b"AFTER", 60)
        self.assertEqual(exit_code(run.wait(60)), 0)
        rec = Recording(self.log, payload=256)
        self.assertIn(b"line 0399 of the burst before the pause\r\nAFTER\r\n", rec.output)

    def test_window_changes_reach_the_program_and_the_log(self):
        watcher = child_script(self.dir, "watcher.py", r'''
import os, signal, sys
def show(*_):
    size = os.get_terminal_size(1)
    os.write(1, b"size:%dx%d\n" % (size.lines, size.columns))
signal.signal(signal.SIGWINCH, show)
show()
sys.stdin.readline()
''')
        run = Pty(rec_argv(self.log, "--log-window=yes", PYTHON, watcher))
        run.expect(b"size:24x80")
        run.resize(40, 100)
        run.expect(b"size:40x100")
        run.resize(40, 100)  # the same size again: nothing new
        run.resize(30, 90)
        run.expect(b"size:30x90")
        run.send(b"\r")
        self.assertEqual(exit_code(run.wait()), 0)
        rec = Recording(self.log)
        changes = [w for i, w in enumerate(rec.windows) if i == 0 or w != rec.windows[i - 1]]
        self.assertEqual(changes, [(80, 24), (100, 40), (90, 30)])

    def test_closed_standard_input_uses_pipes(self):
        reporter = child_script(self.dir, "report.py", r'''
import os
try:
    os.fstat(0)
    stdin = "open"
except OSError:
    stdin = "closed"
print("stdin:%s tty:%s" % (stdin, os.isatty(1)), flush=True)
''')
        run = Pty(rec_argv(self.log, PYTHON, reporter), preexec_fn=lambda: os.close(0))
        self.assertEqual(exit_code(run.wait()), 0)
        rec = Recording(self.log)
        self.assertEqual(bytes(rec.output), b"stdin:closed tty:False\n")
        self.assertEqual(rec.windows, [])
        # No raw mode on the outer terminal: its own output processing applies.
        self.assertIn(b"stdin:closed tty:False\r\n", bytes(run.data))

    def test_closed_standard_output_closes_the_programs_output(self):
        report = os.path.join(self.dir, "report")
        reporter = child_script(self.dir, "report.py", r'''
import os, sys
states = []
for fd in (0, 1, 2):
    try:
        os.fstat(fd)
        states.append("open")
    except OSError:
        states.append("closed")
with open(sys.argv[1], "w") as f:
    f.write(" ".join(states))
''')
        run = Pty(rec_argv(self.log, PYTHON, reporter, report),
                  preexec_fn=lambda: os.close(1))
        self.assertEqual(exit_code(run.wait()), 0)
        with open(report) as f:
            self.assertEqual(f.read(), "open closed closed")
        self.assertEqual(Recording(self.log).output, b"")

    def test_closed_standard_error_still_uses_a_terminal(self):
        run = Pty(rec_argv(self.log, "sh", "-c", "[ -t 2 ] && echo tty-err >&2"),
                  preexec_fn=lambda: os.close(2))
        self.assertEqual(exit_code(run.wait()), 0)
        rec = Recording(self.log)
        self.assertEqual(bytes(rec.output), b"tty-err\r\n")
        self.assertEqual(rec.windows[0], (80, 24))
        self.assertTrue(bytes(run.data).endswith(b"tty-err\r\n\r\n"))

    def test_no_terminal_at_all(self):
        proc = subprocess.run(rec_argv(self.log, "sh", "-c", "echo out; echo err >&2; exit 4"),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=clean_env(), timeout=30)
        self.assertEqual(proc.returncode, 4)
        self.assertEqual(proc.stdout, b"out\nerr\n")  # no newline from a tear-down
        self.assertEqual(proc.stderr, b"")
        rec = Recording(self.log)
        self.assertEqual(bytes(rec.output), b"out\nerr\n")

    def test_program_that_stops_reading_its_input(self):
        # Input arrives after the program closed its standard input: the
        # recording goes on and everything the program prints is logged.
        proc = subprocess.Popen(
            rec_argv(self.log, "--log-input=yes", "sh", "-c",
                     "exec 0<&-; echo started; sleep 0.5; echo done"),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=clean_env())
        self.assertEqual(proc.stdout.readline(), b"started\n")
        proc.stdin.write(b"typed late\n")
        proc.stdin.close()
        rest = proc.stdout.read()
        proc.stdout.close()
        self.assertEqual(rest, b"done\n")
        self.assertEqual(proc.wait(timeout=30), 0)
        rec = Recording(self.log)
        self.assertEqual(bytes(rec.output), b"started\ndone\n")
        self.assertEqual(bytes(rec.input), b"typed late\n")

    def test_program_that_closes_its_terminal_and_runs_on(self):
        # The pseudo-terminal hangs up while the program still runs: the
        # recorder waits for its exit without spinning.
        run = Pty(rec_argv(self.log, "sh", "-c",
                           "echo bye; exec </dev/null >/dev/null 2>&1; sleep 1.5"))
        self.assertEqual(exit_code(run.wait()), 0)
        self.assertLess(run.cpu, 0.5)
        self.assertEqual(bytes(Recording(self.log).output), b"bye\r\n")

    def test_exit_statuses(self):
        cases = [
            (["sh", "-c", "exit 3"], 3, None),
            (["sh", "-c", "kill -TERM $$"], 143, None),
            (["/nonexistent/program"], 127,
             b"No such file or directory\r\nFailed executing /nonexistent/program\r\n"),
        ]
        for argv, status, shown in cases:
            with self.subTest(argv=argv):
                log = os.path.join(self.dir, "status-%d.log" % status)
                run = Pty(rec_argv(log, *argv))
                self.assertEqual(exit_code(run.wait()), status)
                if shown:
                    # The child's message reaches the screen and the recording.
                    self.assertIn(shown, bytes(run.data))
                    self.assertIn(shown, bytes(Recording(log).output))

    def test_program_exit_with_unread_output(self):
        # The program writes and exits at once; its output is still read,
        # logged and shown after the exit is noticed.
        run = Pty(rec_argv(self.log, "sh", "-c", "seq 1 20000"))
        self.assertEqual(exit_code(run.wait(60)), 0)
        rec = Recording(self.log)
        self.assertTrue(rec.output.endswith(b"19999\r\n20000\r\n"))
        self.assertTrue(bytes(run.data).endswith(bytes(rec.output) + b"\r\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
