"""End-to-end tests of mossgate's start-up and files: settings that refuse the start, the
storage directory's owner, its creation, file modes, leftovers of crashes."""
import concurrent.futures
import http.client
import os
import shutil
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servertest import Server, wait_for  # noqa: E402


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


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


class StorageDirectory(unittest.TestCase):
    def test_second_process_on_one_directory_is_refused(self):
        with Server() as first:
            second = Server(directory=first.dir, wait=False)
            try:
                self.assertEqual(second.proc.wait(timeout=10), 1)
                self.assertRegex(second.err(), r'level=fatal msg="storage directory: \./store is held '
                                               r'by another mossgate \(pid %d\); refusing to start"'
                                 % first.proc.pid)
            finally:
                second.stop()
            self.assertEqual(first.request("POST", "/still", b"1")[0], 200)
            # Once the owner is gone, even by kill -9, the directory is free again.
            first.proc.kill()
            first.proc.wait(timeout=10)
            again = Server(directory=first.dir)
            try:
                self.assertEqual(again.request("GET", "/still")[2], b"1")
            finally:
                again.stop()

    def test_missing_directory_is_created_private(self):
        for umask in [0o022, 0o000, 0o077]:
            with self.subTest(umask=oct(umask)), Server(make_store=False, umask=umask) as s:
                self.assertEqual(mode(s.path("store")), 0o700)
                self.assertEqual(s.request("POST", "/x", b"1")[0], 200)

    def test_directory_that_cannot_be_made_fails_the_start(self):
        cases = [("afile/store", "stat afile/store: Not a directory"),
                 ("missing/store", "mkdir missing/store: No such file or directory"),
                 ("afile", "afile is not a directory")]
        for directory, reason in cases:
            with self.subTest(directory=directory):
                s = Server(env={"TF_STORAGE_DIR": directory}, files={"afile": "x"}, wait=False)
                try:
                    self.assertEqual(s.proc.wait(timeout=10), 1)
                    self.assertIn("level=fatal msg=\"storage directory: " + reason +
                                  "; refusing to start\"", s.err())
                finally:
                    s.stop()

    def test_files_are_private_whatever_the_umask(self):
        for umask in [0o022, 0o000, 0o277]:
            with self.subTest(umask=oct(umask)), Server(umask=umask) as s:
                for _ in range(2):  # a new state, then one replaced
                    self.assertEqual(s.request("POST", "/m", b"secret")[0], 200)
                    self.assertEqual(mode(s.path("store", "m.tfstate")), 0o600)
                self.assertEqual(s.request("LOCK", "/m", b'{"ID":"1"}')[0], 200)
                self.assertEqual(mode(s.path("storem.lock")), 0o600)
                owner = [n for n in os.listdir(s.path("store")) if not n.endswith(".tfstate")]
                self.assertEqual(len(owner), 1, owner)
                self.assertEqual(mode(s.path("store", owner[0])), 0o600)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare")
    def test_storage_directory_that_is_a_mount_point(self):
        """Locks are linked beside the directory: their temporary files are made beside them
        when the directory is a file system of its own (here a tmpfs in a private mount
        namespace, which nobody else sees)."""
        mount = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o mode=0700 none store && exec "$0"']
        with Server(wrapper=mount) as s:
            for step in range(2):
                self.assertEqual(s.request("LOCK", "/mounted", b'{"ID":"m"}')[0], 200)
                with open(s.path("storemounted.lock"), "rb") as f:
                    self.assertEqual(f.read(), b'{"ID":"m"}')
                self.assertEqual(mode(s.path("storemounted.lock")), 0o600)
                self.assertEqual(s.request("UNLOCK", "/mounted", b'{"ID":"m"}')[0], 200)
            self.assertEqual(s.request("POST", "/mounted", b"state")[0], 200)
            self.assertEqual(s.request("GET", "/mounted")[2], b"state")
            self.assertEqual(os.listdir(s.path("store")), [])  # the tmpfs is not seen here
            self.assertEqual([n for n in os.listdir(s.dir) if n.endswith(".tmp")], [])
            self.assertNotIn("level=error", s.err())

    def test_leftovers_of_crashes_are_removed_at_start(self):
        leftovers = ["prod.tfstate.4242.1.tmp", "storeprod.lock.4242.2.tmp", "x.1.1.tmp"]
        kept = ["prod.tfstate", "notes.txt", "a.tmp", "b.1.tmp", "c.x.1.tmp"]
        with Server(wait=False) as s:  # the directory only; its server is stopped at once
            s.proc.kill()
            directory = s.dir
            for name in leftovers + kept:
                with open(os.path.join(directory, "store", name), "w") as f:
                    f.write("old")
            with Server(directory=directory) as again:
                self.assertEqual(sorted(n for n in os.listdir(again.path("store"))
                                        if not n.startswith(".")), sorted(kept))
                self.assertIn("removed 3 temporary files left by an earlier run", again.err())


    def test_files_vanishing_between_steps_are_not_errors(self):
        with Server() as s:
            stop = time.monotonic() + 2.0
            body = b"v" * 100000

            def churn(n):
                conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=20)
                seen = set()
                while time.monotonic() < stop:
                    method = ["POST", "GET", "DELETE"][n % 3]
                    conn.request(method, "/churn", body=body if method == "POST" else None)
                    res = conn.getresponse()
                    data = res.read()
                    seen.add((method, res.status))
                    if method == "GET" and res.status == 200:
                        assert data == body, len(data)
                conn.close()
                return seen

            with concurrent.futures.ThreadPoolExecutor(9) as pool:
                seen = set().union(*pool.map(churn, range(9)))
            allowed = {("POST", 200), ("GET", 200), ("GET", 404), ("DELETE", 200)}
            self.assertLessEqual(seen, allowed)
            self.assertIn(("GET", 404), seen)
            self.assertEqual([n for n in os.listdir(s.path("store")) if n.endswith(".tmp")], [])

if __name__ == "__main__":
    unittest.main()
