"""vesk-play keeps the recorded pace: 20 lines 50 ms apart take one second
at speed 1 and half a second at speed 2, within 5 %."""

import os
import unittest

from playtest import PlayerTest, RECORDER, recording

LINES = [(0, "start\n")] + [(50 * n, "line %02d\n" % n) for n in range(1, 21)]


class Timing(PlayerTest):

    def played_in(self, *args, per_message=1000):
        self.write_log(recording(LINES, per_message=per_message))
        tty = self.play(*args)
        first = tty.expect(b"start\n")
        last = tty.expect(b"line 20\n", timeout=5.0)
        self.assertEqual(tty.finish(), (0, None))
        return last - first

    def test_speed_1_plays_in_one_second(self):
        self.assertAlmostEqual(self.played_in(), 1.0, delta=0.05)

    def test_speed_1_across_messages(self):
        self.assertAlmostEqual(self.played_in(per_message=3), 1.0, delta=0.05)

    def test_speed_2_halves_it(self):
        self.assertAlmostEqual(self.played_in("-s", "2"), 0.5, delta=0.025)

    def test_speed_half_doubles_it(self):
        self.assertAlmostEqual(self.played_in("--speed=0.5"), 2.0, delta=0.1)


    def test_recording_made_by_vesk_rec_keeps_its_pauses(self):
        if not os.access(RECORDER, os.X_OK):
            self.skipTest("vesk-rec is not built")
        rec = self.tty([RECORDER, "-w", "file", "-o", self.log, "/bin/sh", "-c",
                        "echo before; sleep 0.6; echo after"])
        before = rec.expect(b"before")
        recorded = rec.expect(b"after") - before
        self.assertEqual(rec.finish(), (0, None))
        tty = self.play()
        before = tty.expect(b"before")
        played = tty.expect(b"after") - before
        self.assertEqual(tty.finish(), (0, None))
        self.assertAlmostEqual(played, recorded, delta=0.05)


if __name__ == "__main__":
    unittest.main()
