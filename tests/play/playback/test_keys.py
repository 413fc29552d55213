"""vesk-play's single-key commands under a real pseudo-terminal: quit,
persist, pause, step, speed, seeking with a typed time, and keys whose
escape sequences must not be taken for commands."""

import signal
import termios
import time
import unittest

from playtest import PlayerTest, RESET, message, recording


class Keys(PlayerTest):

    def start(self, events, *args):
        self.write_log(recording(events))
        tty = self.play(*args)
        tty.wait_raw()
        return tty

    def test_quit(self):
        tty = self.start([(0, "A\n"), (60000, "B\n")])
        tty.expect(b"A\n")
        tty.send("q")
        self.assertEqual(tty.finish(), (0, None))
        self.assertEqual(tty.data, b"A\n" + RESET + b"\r\n")

    def test_interrupt_character_raises_sigint(self):
        tty = self.start([(0, "A\n"), (60000, "B\n")])
        tty.expect(b"A\n")
        tty.send("\x03")
        self.assertEqual(tty.finish(), (None, signal.SIGINT))

    def test_persist_ignores_quit_and_keyboard_signals(self):
        tty = self.start([(0, "A\n"), (60000, "B\n")], "--persist")
        tty.expect(b"A\n")
        self.assertFalse(termios.tcgetattr(tty.fd)[3] & termios.ISIG)
        tty.send("q\x03\x1c\x1a")
        self.assertTrue(tty.absent_for(RESET, 0.5))
        self.assertTrue(tty.poll() is None)
        tty.kill(signal.SIGTERM)
        self.assertEqual(tty.finish(), (None, signal.SIGTERM))

    def test_pause_keeps_the_rest_of_a_recorded_pause(self):
        tty = self.start([(0, "A\n"), (4000, "B\n")])
        tty.expect(b"A\n")
        self.assertTrue(tty.absent_for(b"B", 1.0))
        tty.send(" ")
        self.assertTrue(tty.absent_for(b"B", 1.5))
        resumed = time.monotonic()
        tty.send("p")
        waited = tty.expect(b"B\n") - resumed
        # About three of the four seconds were left when the pause began.
        self.assertGreater(waited, 1.5)
        self.assertLess(waited, 3.8)
        self.assertEqual(tty.finish(), (0, None))

    def test_step_while_paused(self):
        tty = self.start([(0, "A\n"), (100000, "B\n"), (200000, "C\n")], "--paused")
        self.assertTrue(tty.absent_for(b"A", 0.3))
        tty.send(".")
        tty.expect(b"A\n")
        tty.send(".")
        tty.expect(b"B\n")
        self.assertTrue(tty.absent_for(b"C", 0.3))
        tty.send("q")
        self.assertEqual(tty.finish(), (0, None))

    def test_paused_at_the_end_stays_until_quit(self):
        tty = self.start([(0, "A\n")], "--paused")
        tty.send(".")
        tty.expect(b"A\n")
        self.assertTrue(tty.absent_for(RESET, 0.5))
        tty.send(" ")
        self.assertEqual(tty.finish(), (0, None))

    def test_speed_keys(self):
        # B is due 3.2 s after A at speed 1.
        cases = [
            ("double four times", "}}}}", 0.0, 1.5),
            ("double past the limit", "}}}}}}}", 0.0, 1.5),
            ("back to 1 with DEL", "}}}}\x7f", 1.5, 4.5),
            ("halve, then double", "{{{{}}}}}}}}", 0.0, 1.5),
        ]
        self.write_log(recording([(0, "A\n"), (3200, "B\n")]))
        for name, keys, least, most in cases:
            with self.subTest(name):
                tty = self.play()
                tty.wait_raw()
                tty.expect(b"A\n")
                sent = time.monotonic()
                tty.send(keys)
                waited = tty.expect(b"B\n", timeout=most) - sent
                self.assertGreaterEqual(waited, least)
                self.assertEqual(tty.finish(), (0, None))

    def test_halving_keeps_a_short_pause_long(self):
        # B is due 0.4 s after A; at 1/16 of the speed it takes 6.4 s, and
        # DEL brings it back.
        self.write_log(recording([(0, "A\n"), (400, "B\n")]))
        tty = self.play()
        tty.wait_raw()
        tty.expect(b"A\n")
        tty.send("{{{{{")
        self.assertTrue(tty.absent_for(b"B", 1.0))
        tty.send("\x7f")
        tty.expect(b"B\n", timeout=3.0)
        self.assertEqual(tty.finish(), (0, None))

    def test_speed_zero_moves_only_by_keys(self):
        tty = self.start([(0, "A\n"), (10, "B\n"), (20, "C\n")], "-s", "0")
        self.assertTrue(tty.absent_for(b"A", 0.5))
        tty.send(".")
        tty.expect(b"A\n")
        self.assertTrue(tty.absent_for(b"B", 0.5))
        tty.send("\x7f")
        tty.expect(b"C\n")
        self.assertEqual(tty.finish(), (0, None))

    def test_typed_time_and_g(self):
        events = [(0, "A\n"), (10000, "B\n"), (20000, "C\n"), (30000, "D\n")]
        tty = self.start(events)
        tty.expect(b"A\n")
        tty.send("20G")
        tty.expect(b"C\n", timeout=3.0)
        self.assertTrue(tty.absent_for(b"D", 1.0))
        # A time before the point reached does not seek back.
        tty.send("0:05G")
        self.assertTrue(tty.absent_for(b"D", 0.5))
        tty.send("G")
        tty.expect(b"D\n", timeout=3.0)
        self.assertEqual(tty.finish(), (0, None))
        self.assertEqual(tty.data, b"A\nB\nC\nD\n" + RESET + b"\r\n")

    def test_goto_start_plays_the_first_packet_at_its_time(self):
        self.write_log(message(1, 1500, ">2", "A\n"))
        tty = self.play("-g", "Start")
        begun = time.monotonic()
        waited = tty.expect(b"A\n") - begun
        self.assertGreater(waited, 1.2)
        self.assertEqual(tty.finish(), (0, None))

    def test_goto_a_time_from_the_command_line(self):
        tty = self.start([(0, "A\n"), (10000, "B\n"), (60000, "C\n")], "--goto=0:10")
        tty.expect(b"B\n", timeout=3.0)
        self.assertTrue(tty.absent_for(b"C", 0.5))
        tty.send("q")
        self.assertEqual(tty.finish(), (0, None))

    def test_escape_sequences_are_not_commands(self):
        tty = self.start([(0, "A\n"), (100000, "B\n")], "--paused")
        # Cursor and function keys, a mouse report whose bytes are " q.",
        # and terminal replies holding "q" and ".".
        tty.send("\x1b[A\x1b[1;5C\x1bOA\x1bOP\x1b[15~\x1b[M q.\x1b]0;q.\x07"
                 "\x1bPq.\x1b\\\x1b\x1bq")
        self.assertTrue(tty.absent_for(b"A", 0.5))
        self.assertTrue(tty.poll() is None)
        tty.send(".")
        tty.expect(b"A\n")
        tty.send("q")
        self.assertEqual(tty.finish(), (0, None))


if __name__ == "__main__":
    unittest.main()
