"""End-to-end tests of mossgate's start-up and files: settings that refuse the start, the
storage directory's owner, its creation, file modes, leftovers of crashes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402


class RefusedSettings(unittest.TestCase):
    def test_settings_that_do_not_convert_refuse_to_start(self):
        words = ("is neither a true word (1, t, T, TRUE, true, True) nor a false word "
                 "(0, f, F, FALSE, false, False); refusing to start")
        cases = [
            ({"TF_AUTH_ENABLED": "yes"}, {}, r'TF_AUTH_ENABLED=\"yes\" ' + words),
            ({"TF_AUTH_ENABLED": "on"}, {}, r'TF_AUTH_ENABLED=\"on\" ' + words),
            ({"TF_AUTH_ENABLED": " true"}, {}, r'TF_AUTH_ENABLED=\" true\" ' + words),
            ({}, {".env": "TF_AUTH_ENABLED=yes\n"}, r'TF_AUTH_ENABLED=\"yes\" ' + words),
            ({"TF_PORT": "80a"}, {}, r'TF_PORT=\"80a\" is not an integer; refusing to start'),
            ({"TF_PORT": ""}, {".env.dist": "TF_PORT=eighty\n"},
             r'TF_PORT=\"eighty\" is not an integer; refusing to start'),
        ]
        for env, files, message in cases:
            with self.subTest(env=env, files=files):
                s = Server(env=env, files=files, wait=False)
                try:
                    self.assertEqual(s.proc.wait(timeout=10), 1)
                    self.assertIn('level=fatal msg="' + message + '"', s.err())
                    self.assertEqual(s.out(), "")
                finally:
                    s.stop()


if __name__ == "__main__":
    unittest.main()
