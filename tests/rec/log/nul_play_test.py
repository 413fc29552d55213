#!/usr/bin/python3
"""NUL bytes in a program's output, from vesk-rec's log file to vesk-play.

A NUL travels among the binary bytes of its message (U+FFFD in the text, 0 in
the array), never as an escaped NUL, which JSON readers on the way to a search
index cut a string at; the player plays it back byte for byte.
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import Pty, clean_env, exit_code, private_dir, program, read_log  # noqa: E402

VESK_REC = program("rec-prog", "vesk-rec")
VESK_PLAY = program("play", "vesk-play")
RESET = b"\x1b[0m\x1b[?25h"
# ASan's start-up is slow on a busy machine.
DEADLINE = 30.0


class NulOnTheRoad(unittest.TestCase):
    def setUp(self):
        for prog in (VESK_REC, VESK_PLAY):
            if not os.access(prog, os.X_OK):
                self.skipTest("not built: " + prog)
        self.dir = private_dir(self, "vesk-nul-")
        self.log = os.path.join(self.dir, "log")
        self.env = clean_env(HOME=self.dir)

    def record(self, program):
        """Runs program under vesk-rec on a new pseudo-terminal; returns what
        the terminal showed once the recorder ended with status 0."""
        argv = [VESK_REC, "-w", "file", "-o", self.log, "--payload=256",
                "/bin/sh", "-c", program]
        run = Pty(argv, env=self.env)
        self.addCleanup(run.close)
        self.assertEqual(exit_code(run.wait(DEADLINE)), 0)
        return bytes(run.data)

    def test_nul_bytes_are_binary_and_play_back(self):
        # NULs alone, between letters, beside invalid bytes and characters,
        # and a long stretch of them as cat of a binary file shows.
        shown = self.record(r"printf 'a\000b\n\000\000\377\000\303\251\000end\n';"
                            r"head -c 3000 /dev/zero; printf 'x\000\n'")
        self.assertIn(b"a\x00b\r\n", shown)
        self.assertIn(b"\x00" * 3000, shown)

        with open(self.log, "rb") as f:
            raw = f.read()
        self.assertNotIn(b"\\u0000", raw)
        msgs = read_log(self.log)
        self.assertGreater(len(msgs), 1)
        self.assertEqual(sum(m["out_bin"].count(0) for m in msgs), 3000 + 6)
        self.assertNotIn("\0", "".join(m["out_txt"] for m in msgs))

        out = os.path.join(self.dir, "out")
        with open(out, "wb") as f:
            res = subprocess.run([VESK_PLAY, "-i", self.log, "-g", "end"],
                                 stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.PIPE,
                                 env=self.env, timeout=DEADLINE)
        self.assertEqual((res.returncode, res.stderr), (0, b""))
        with open(out, "rb") as f:
            played = f.read()
        # What the program wrote, before what the recorder adds at its end.
        self.assertTrue(played.endswith(RESET + b"\n"))
        played = played[:-len(RESET + b"\n")]
        self.assertTrue(played.endswith(b"x\x00\r\n"))
        self.assertEqual(shown[:len(played)], played)


if __name__ == "__main__":
    unittest.main()
