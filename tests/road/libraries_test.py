#!/usr/bin/python3
"""What each terminal program loads: the recorders make no HTTP requests, so
neither libcurl nor the TLS stacks that come with it are in their processes;
the player and vesk-web load libcurl for the search index."""
import os
import subprocess
import unittest

BUILD = os.environ.get("VESK_BUILD_DIR", "")

RECORDERS = ["rec-prog/.libs/vesk-rec", "rec-session/.libs/vesk-rec-session"]
HTTP_CLIENTS = ["play/.libs/vesk-play", "web/.libs/vesk-web"]
# libcurl and what libcurl4-openssl brings in with it.
UNWANTED = ("libcurl", "libgnutls", "libssl", "libcrypto", "libldap", "libnghttp2", "libssh")


def loaded(program):
    """The names of the shared libraries the dynamic loader maps for program."""
    out = subprocess.run(["ldd", os.path.join(BUILD, program)], capture_output=True,
                         text=True, timeout=30, check=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


class Libraries(unittest.TestCase):
    def test_recorders_load_no_http_client(self):
        for program in RECORDERS:
            with self.subTest(program=program):
                libs = loaded(program)
                self.assertIn("libjson-c.so.5", libs)
                self.assertEqual([lib for lib in libs if lib.startswith(UNWANTED)], [])

    def test_http_clients_load_libcurl(self):
        for program in HTTP_CLIENTS:
            with self.subTest(program=program):
                self.assertIn("libcurl.so.4", loaded(program))


if __name__ == "__main__":
    unittest.main()
