"""End-to-end playback of vesk-play: exact output, recordings made by
vesk-rec, inputs and outputs that are not terminals, bad logs, SIGTERM and
follow mode."""

import fcntl
import os
import signal
import subprocess
import termios
import time
import unittest

from playtest import (PLAYER, PlayerTest, RECORDER, RESET, SLOW, env, message,
                      output_of, recording)


def restored(tty):
    """The pseudo-terminal's modes are the cooked ones again."""
    iflag, oflag, _, lflag, _, _, _ = termios.tcgetattr(tty.fd)
    return (lflag & termios.ECHO and lflag & termios.ICANON and lflag & termios.ISIG
            and oflag & termios.OPOST and iflag & termios.ICRNL)


def player_pid(shell_pid):
    """The one child of a shell started by the tests."""
    path = "/proc/%d/task/%d/children" % (shell_pid, shell_pid)
    try:
        with open(path) as f:
            pids = f.read().split()
    except OSError:
        return None
    return int(pids[0]) if pids else None


EVENTS = [(0, "$ "), (40, "héllo\tworld\r\n"), (90, "\x1b[1mbold\x1b[0m\r\n"),
          (120, "€ and 😀\r\n"), (150, "last line\r\n")]


class Playback(PlayerTest):

    def test_goto_end_writes_exact_output(self):
        # Window records, input records, a binary record and characters of
        # every UTF-8 length, spread over three messages.
        log = recording(EVENTS[:3], per_message=2)
        log += message(3, 100, "=80x24<2]1/2>3+5>4", out_text="\ufffdabc\x00\x7f\x1b\n",
                       in_text="ls", out_bytes=[255, 254])
        log += recording(EVENTS[3:], first_id=4)
        self.write_log(log)
        tty = self.play("--goto=END")
        self.assertEqual(tty.finish(), (0, None))
        expected = (output_of(EVENTS[:3]) + b"\xff\xfeabc\x00\x7f\x1b\n"
                    + output_of(EVENTS[3:]))
        self.assertEqual(tty.data, expected + RESET + b"\r\n")
        self.assertTrue(restored(tty))

    def test_plays_recording_made_by_vesk_rec(self):
        if not os.access(RECORDER, os.X_OK):
            self.skipTest("vesk-rec is not built")
        script = ("printf 'one\\ttwo\\n'; printf '\\033[7mreverse\\033[0m\\n'; "
                  "printf 'caf\\303\\251 \\377 end\\n'; seq 1 300")
        rec = self.tty([RECORDER, "-w", "file", "-o", self.log, "/bin/sh", "-c", script])
        self.assertEqual(rec.finish(), (0, None))
        # What the program wrote, through its pseudo-terminal's line ends.
        written = (b"one\ttwo\r\n\x1b[7mreverse\x1b[0m\r\ncaf\xc3\xa9 \xff end\r\n"
                   + b"".join(b"%d\r\n" % n for n in range(1, 301)))
        self.assertTrue(rec.data.startswith(written))
        tty = self.play("-g", "end")
        self.assertEqual(tty.finish(), (0, None))
        self.assertEqual(tty.data, written + RESET + b"\r\n")

    def test_inputs_and_outputs_that_are_not_terminals(self):
        # A 4-second pause in the recording: at speed 16 ("}" four times from
        # a piped script) it lasts a quarter of a second.
        events = [(0, "first\n"), (4000, "second\n")]
        self.write_log(recording(events))
        out = os.path.join(self.dir, "out")
        keys = os.path.join(self.dir, "keys")
        with open(keys, "w") as f:
            f.write("}}}}")
        played = output_of(events)
        cases = [
            ("stdin /dev/null", '"$P" -i "$LOG" -g end </dev/null', played + RESET + b"\r\n"),
            ("stdin a closed pipe", 'printf "" | "$P" -i "$LOG" -g end', played + RESET + b"\r\n"),
            ("keys from a pipe", 'printf "}}}}" | "$P" -i "$LOG"', played + RESET + b"\r\n"),
            ("stdout a file", '"$P" -i "$LOG" -g end >"$OUT"', b""),
            ("stdout a pipe", '"$P" -i "$LOG" -g end | cat >"$OUT"', b""),
            ("keys from a file, stdout a file", '"$P" -i "$LOG" <"$KEYS" >"$OUT"', b""),
            # The log file must not take the closed number and be read as keys.
            ("stdin closed", '"$P" -i "$LOG" -g end <&-', played + RESET + b"\r\n"),
        ]
        for name, script, shown in cases:
            with self.subTest(name):
                if os.path.exists(out):
                    os.unlink(out)
                tty = self.shell(script + '; echo "rc=$?"',
                                 environ=env(P=PLAYER, LOG=self.log, OUT=out, KEYS=keys))
                tty.expect(b"rc=0", timeout=3.0 if "keys" in name else SLOW)
                self.assertEqual(tty.finish(), (0, None))
                self.assertEqual(tty.data, shown + b"rc=0\r\n")
                if not shown:
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), played + RESET + b"\n")

    def test_closed_stdin_leaves_a_long_log_whole(self):
        # Longer than the reader's buffer, and full of command keys.
        events = [(n, "q{.} %05d\n" % n) for n in range(8000)]
        self.write_log(recording(events, per_message=20))
        out = os.path.join(self.dir, "out")
        res = subprocess.run(['"$0" -i "$1" -g end <&- >"$2"', PLAYER, self.log, out],
                             shell=True, executable="/bin/sh", env=env(),
                             stderr=subprocess.PIPE, timeout=SLOW)
        self.assertEqual((res.returncode, res.stderr), (0, b""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), output_of(events) + RESET + b"\n")

    def test_bad_logs_stop_with_the_line_and_restore_the_terminal(self):
        good = message(1, 0, ">5", "good\n")
        cases = [
            ("incomplete line", good + '{"ver":"2.3","id":2\n',
             ["Incomplete message object line encountered", "Failed reading the source at line 2"]),
            ("incomplete at end of file", good + '{"ver":"2.3"',
             ["Incomplete message object line encountered", "Failed reading the source at line 2"]),
            ("missing member", good + message(2, 10, ">1", "x", timing=None),
             ["A message field is missing", "Failed reading the source at line 2"]),
            ("bad session", good + message(2, 10, ">1", "x", session=0),
             ['Message has invalid "session" field value', "Failed reading the source at line 2"]),
            ("bad timing", good + message(2, 10, ">1x", "x"),
             ['Message has invalid "timing" field value', "Failed reading the source at line 2"]),
            ("text too short", good + message(2, 10, ">3", "x"),
             ['Message has invalid "in_txt" or "out_txt" field value',
              "Failed reading the source at line 2"]),
            ("id out of order", good + message(3, 10, ">1", "x"),
             ["Message ID is out of order", "Failed reading the source at line 2"]),
            ("timestamp out of order", message(1, 500, ">5", "good\n") + message(2, 100, ">1", "x"),
             ["Packet timestamp is out of order", "Failed reading the source at line 2"]),
        ]
        err = os.path.join(self.dir, "err")
        for name, log, messages in cases:
            with self.subTest(name):
                self.write_log(log)
                tty = self.shell('"$P" -i "$LOG" 2>"$ERR"', environ=env(
                    P=PLAYER, LOG=self.log, ERR=err))
                self.assertEqual(tty.finish(), (1, None))
                self.assertEqual(tty.data, b"good\n" + RESET + b"\r\n")
                self.assertTrue(restored(tty))
                with open(err) as f:
                    self.assertEqual(f.read(), "".join(m + "\n" for m in messages))

    def test_reader_of_stdout_going_away_ends_playback_cleanly(self):
        self.write_log(recording([(n, "line %05d\n" % n) for n in range(20000)],
                                 per_message=50))
        read_end, write_end = os.pipe()
        try:
            player = subprocess.Popen([PLAYER, "-i", self.log, "-g", "end"], stdin=read_end,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=env())
            self.assertEqual(player.stdout.readline(), b"line 00000\n")
            player.stdout.close()
            self.assertEqual(player.wait(timeout=SLOW), -signal.SIGPIPE)
            self.assertEqual(player.stderr.read(), b"")
            player.stderr.close()
            # The file description shared with the caller is as it was.
            flags = fcntl.fcntl(read_end, fcntl.F_GETFL)
            self.assertFalse(flags & (os.O_NONBLOCK | os.O_ASYNC))
        finally:
            os.close(read_end)
            os.close(write_end)

    def test_lax_tolerates_missing_messages(self):
        self.write_log(message(1, 0, ">2", "a\n") + message(3, 10, ">2", "b\n"))
        tty = self.play("-g", "end", "--lax")
        self.assertEqual(tty.finish(), (0, None))
        self.assertEqual(tty.data, b"a\nb\n" + RESET + b"\r\n")

    def test_sigterm_restores_terminal_and_kills_player(self):
        self.write_log(recording([(0, "first\n"), (60000, "never\n")]))
        tty = self.play()
        tty.expect(b"first\n")
        self.assertFalse(restored(tty))
        tty.kill(signal.SIGTERM)
        self.assertEqual(tty.finish(), (None, signal.SIGTERM))
        self.assertEqual(tty.data, b"first\n" + RESET + b"\r\n")
        self.assertTrue(restored(tty))

    def test_sigint_and_sighup_end_playback_the_same_way(self):
        self.write_log(recording([(0, "first\n"), (60000, "never\n")]))
        for signum in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                tty = self.play()
                tty.expect(b"first\n")
                tty.kill(signum)
                self.assertEqual(tty.finish(), (None, signum))
                self.assertTrue(tty.data.endswith(RESET + b"\r\n"))

    def test_signals_ignored_at_start_stay_ignored(self):
        self.write_log(recording([(0, "first\n"), (60000, "never\n")]))
        tty = self.play(preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        tty.wait_raw()
        tty.expect(b"first\n")
        tty.send("\x03")
        self.assertTrue(tty.absent_for(RESET, 0.5))
        tty.kill(signal.SIGTERM)
        self.assertEqual(tty.finish(), (None, signal.SIGTERM))

    def test_follow_plays_appended_messages(self):
        self.write_log(message(1, 0, "=80x24>6", "first\n"))
        tty = self.play("-f")
        tty.expect(b"first\n")
        for n, text in ((2, "second\n"), (3, "third\n")):
            with open(self.log, "a") as f:
                f.write(message(n, n * 100, ">%d" % len(text), text))
            tty.expect(text.encode(), timeout=5.0)
        self.assertTrue(tty.absent_for(b"\x1b", 0.2))   # still following
        tty.wait_raw()
        # A key ends the one-second wait for new messages at once.
        sent = time.monotonic()
        tty.send("q")
        self.assertLess(tty.expect(RESET) - sent, 0.75)
        self.assertEqual(tty.finish(), (0, None))
        self.assertEqual(tty.data, b"first\nsecond\nthird\n" + RESET + b"\r\n")

    def test_follow_waits_at_a_half_written_line(self):
        second = message(2, 100, ">7", "second\n")
        self.write_log(message(1, 0, "=80x24>6", "first\n") + second[:25])
        err = os.path.join(self.dir, "err")
        tty = self.shell('"$P" -f -i "$LOG" 2>"$ERR"', environ=env(P=PLAYER, LOG=self.log, ERR=err))
        tty.expect(b"first\n")
        # Two follow waits pass at the cut line: no failure, nothing shown.
        self.assertTrue(tty.absent_for(b"second", 2.2))
        self.assertIsNone(tty.child.exitstatus)
        with open(self.log, "a") as f:
            f.write(second[25:])
        tty.expect(b"second\n", timeout=5.0)
        tty.wait_raw()
        tty.send("q")
        self.assertEqual(tty.finish(), (0, None))
        with open(err) as f:
            self.assertEqual(f.read(), "")

    def test_follow_reopens_a_truncated_or_replaced_log(self):
        for how in ("truncated", "replaced"):
            with self.subTest(how):
                self.write_log(message(1, 0, "=80x24>6", "first\n") +
                               message(2, 50, ">7", "second\n"))
                tty = self.play("-f")
                tty.expect(b"second\n")
                if how == "truncated":
                    self.write_log(message(3, 100, ">6", "third\n"))
                else:
                    os.rename(self.log, self.log + ".1")
                    self.write_log(message(3, 100, ">6", "third\n"))
                tty.expect(b"third\n", timeout=5.0)
                with open(self.log, "a") as f:
                    f.write(message(4, 150, ">7", "fourth\n"))
                tty.expect(b"fourth\n", timeout=5.0)
                tty.wait_raw()
                tty.send("q")
                self.assertEqual(tty.finish(), (0, None))
                self.assertEqual(tty.data, b"first\nsecond\nthird\nfourth\n" + RESET + b"\r\n")

    def test_file_match_skips_lines_that_do_not_decode(self):
        one = [message(n, n * 10, ">2", "%d\n" % n) for n in (1, 2, 3)]
        other = message(1, 0, ">2", "x\n", rec="rec-2")
        cut = other[:40]    # a message cut short, the next one glued onto it
        cases = [
            # (name, log, status, shown, standard error)
            ("another's broken line", one[0] + cut + other + one[1] + "garbage\n" + one[2],
             0, b"1\n2\n3\n", "Skipped line 2, not a message: object value separator ',' expected\n"
             "Skipped line 4, not a message: unexpected character\n"),
            ("own line lost", one[0] + cut + one[1][1:] + one[2], 1, b"1\n",
             "Skipped line 2, not a message: object value separator ',' expected\n"
             "Message ID is out of order\nFailed reading the source at line 3\n"),
            ("bad member after another's line", other + one[0].replace('"session":1', '"session":0'),
             1, b"", 'Message has invalid "session" field value\n'
             "Failed reading the source at line 2\n"),
        ]
        for name, log, status, shown, errors in cases:
            with self.subTest(name):
                self.write_log(log)
                code, out, err = self.run_plain("-m", "rec-1", "-g", "end")
                self.assertEqual((code, out), (status, shown + RESET + b"\n"))
                self.assertEqual(err.decode(), errors)

    def test_job_control_and_quit_leave_the_terminal_as_found(self):
        self.write_log(message(1, 0, "=80x24>6", "first\n"))
        tty = self.tty(["/bin/sh", "-i"], env(P=PLAYER, LOG=self.log, PS1="$ "))

        def run(command):
            tty.send(command + "; echo =done\r")
            tty.expect(b"\n=done")
            tty.clear()

        def modes(name):
            with open(os.path.join(self.dir, name)) as f:
                return f.read()

        run("ulimit -c 0; stty -a >before")
        tty.send('"$P" -f -i "$LOG"\r')
        tty.expect(b"first\n")
        tty.wait_raw()
        tty.send("\x1a")                      # ^Z: stopped, the terminal put back
        tty.expect(b"Stopped")
        run("stty -a >stopped")
        tty.send("fg\r")                      # raw again
        tty.wait_raw()
        tty.send("\x1c")                      # Ctrl-\\: SIGQUIT ends it like SIGINT
        tty.expect(RESET)
        run("stty -a >after")
        self.assertEqual(modes("stopped"), modes("before"))
        self.assertEqual(modes("after"), modes("before"))


if __name__ == "__main__":
    unittest.main()
