"""End-to-end tests of mossgate on PostgreSQL: instances sharing one database, the database
going away under load, an instance killed mid-POST, and copying states between stores."""
import concurrent.futures
import hashlib
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_harness  # noqa: E402
from servertest import (BINARY, Pty, Server, clean_env, cluster, private_dir,  # noqa: E402
                        wait_for)


def request(port, method, target, body=None, timeout=20):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, target, body=body)
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


def start_all(count, database):
    """count instances on one database, started side by side (each creates the schema if missing)."""
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        return list(pool.map(lambda _: Server(store="pg", database=database), range(count)))


@unittest.skipUnless(pg_harness.available(), "PostgreSQL 15 is not installed")
class Instances(unittest.TestCase):
    """Three instances on one database."""

    @classmethod
    def setUpClass(cls):
        cls.servers = start_all(3, cluster().new_database())

    @classmethod
    def tearDownClass(cls):
        for s in cls.servers:
            s.stop()

    def test_fifty_lockers_across_instances_one_winner(self):
        barrier = threading.Barrier(50)

        def locker(n):
            port = self.servers[n % 3].port
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            conn.connect()
            body = json.dumps({"ID": f"locker-{n}", "Who": str(n)}).encode()
            barrier.wait(timeout=20)
            conn.request("LOCK", "/race", body=body)
            res = conn.getresponse()
            data = res.read()
            conn.close()
            return res.status, data, body

        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            for round_ in range(20):
                results = list(pool.map(locker, range(50)))
                barrier.reset()
                statuses = sorted(r[0] for r in results)
                self.assertEqual(statuses, [200] + [409] * 49, f"round {round_}")
                winner = next(r for r in results if r[0] == 200)
                self.assertEqual(winner[1], winner[2])
                self.assertEqual(self.servers[0].stored_lock("race"), winner[2])
                # Released through another instance than the winner's.
                other = self.servers[(results.index(winner) + 1) % 3]
                self.assertEqual(request(other.port, "UNLOCK", "/race", winner[2])[0], 200)
                self.assertIsNone(self.servers[0].stored_lock("race.tfstate"))

    def test_writers_and_readers_across_instances_never_see_a_torn_state(self):
        # Small ones travel in one statement, the 1 MiB ones in pieces and slices.
        docs = [bytes([65 + w]) * (200 * 1024 + w) for w in range(4)]
        docs += [bytes([97 + w]) * (1024 * 1024 + 4096 + w) for w in range(2)]
        digests = {hashlib.sha256(d).digest() for d in docs}
        stop = threading.Event()
        self.assertEqual(request(self.servers[0].port, "POST", "/shared", docs[0])[0], 200)

        def writer(w):
            port = self.servers[w % 3].port
            count = 0
            while not stop.is_set():
                status, _ = request(port, "POST", "/shared", docs[w])
                assert status == 200, status
                count += 1
            return count

        def reader(r):
            port = self.servers[(r + 1) % 3].port
            for _ in range(25):
                status, data = request(port, "GET", "/shared")
                assert status == 200, status
                assert hashlib.sha256(data).digest() in digests, (len(data), data[:1], data[-1:])
            return 25

        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            writers = [pool.submit(writer, w) for w in range(6)]
            readers = [pool.submit(reader, r) for r in range(6)]
            try:
                for r in readers:
                    self.assertEqual(r.result(timeout=120), 25)
            finally:
                stop.set()
            self.assertTrue(all(w.result(timeout=120) > 0 for w in writers))
        self.assertEqual([n for n in self.servers[1].stored_names() if "shared" in n],
                         ["shared.tfstate"])


@unittest.skipUnless(pg_harness.available(), "PostgreSQL 15 is not installed")
class DatabaseFaults(unittest.TestCase):
    def test_database_stopped_and_restarted_under_load(self):
        pg = cluster()
        with Server(store="pg") as s:
            stop = threading.Event()
            acked = {}     # id -> last document answered 200
            tried = {}     # id -> documents sent after it, whatever the answer
            seen = set()

            def worker(w):
                id_ = f"load{w}"
                n = 0
                while not stop.is_set():
                    n += 1
                    doc = f"{id_} version {n} ".encode() * (1 + w * 50)
                    tried.setdefault(id_, []).append(doc)
                    try:
                        status, body = request(s.port, "POST", "/" + id_, doc, timeout=30)
                    except OSError:
                        continue
                    seen.add(status)
                    if status == 200:
                        acked[id_] = doc
                        tried[id_] = []
                    else:
                        assert (status, body) == (503, b"Service Unavailable"), (status, body)
                    status, body = request(s.port, "GET", "/" + id_, timeout=30)
                    assert status in (200, 503), status
                    seen.add(status)

            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                workers = [pool.submit(worker, w) for w in range(4)]
                try:
                    wait_for(lambda: len(acked) == 4, timeout=30, what="a first round of writes")
                    pg.stop("fast")
                    wait_for(lambda: 503 in seen, timeout=30, what="503 while the database is down")
                    pg.start()
                    seen.discard(200)
                    wait_for(lambda: 200 in seen, timeout=30, what="recovery without a restart")
                finally:
                    stop.set()
                for w in workers:
                    w.result(timeout=60)
            for id_, doc in acked.items():
                stored = request(s.port, "GET", "/" + id_)[1]
                self.assertIn(stored, [doc] + tried[id_], id_)
            self.assertIsNone(s.proc.poll())

    def test_connections_ended_by_the_database_are_not_seen_by_clients(self):
        """The database ends every connection of an idle instance (an operator's
        pg_terminate_backend, a proxy's fail-over): the GETs, LOCKs and UNLOCKs that follow
        are all answered as before, on new connections, never with a 503."""
        pg = cluster()
        with Server(store="pg") as s:
            name = dict(kv.split("=", 1) for kv in s.database.split())["dbname"]
            self.assertEqual(request(s.port, "POST", "/cut", b"kept state")[0], 200)
            lock = json.dumps({"ID": "cutter", "Info": "x"}).encode()
            steps = [("GET", "/cut", None, b"kept state"), ("LOCK", "/cut", lock, lock),
                     ("LOCK", "/cut", lock, lock), ("UNLOCK", "/cut", lock, lock),
                     ("GET", "/cut", None, b"kept state")]
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                for round_ in range(3):
                    # Enough at once that most serving threads hold a connection of their own.
                    for _ in pool.map(lambda _: request(s.port, "GET", "/cut"), range(200)):
                        pass
                    ended = pg.psql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                    f"WHERE datname = '{name}' AND pid <> pg_backend_pid()")
                    self.assertGreater(int(ended), 0, round_)
                    for method, target, body, want in steps:
                        got = list(pool.map(lambda _: request(s.port, method, target, body), range(16))
                                   if method == "GET" else [request(s.port, method, target, body)])
                        self.assertEqual(set(got), {(200, want)}, (round_, method))
            self.assertIsNone(s.proc.poll())

    def test_start_with_unreachable_database(self):
        missing = f"/nonexistent-{os.getpid()}"
        for url, named in [(f"host={missing} dbname=x user=u password=sekret-{os.getpid()}", missing),
                           (f"postgresql://u:sekret-{os.getpid()}@127.0.0.1:1/x", "127.0.0.1:1")]:
            with self.subTest(url=url):
                s = Server(store="file", env={"TF_DATABASE_URL": url}, wait=False)
                try:
                    self.assertEqual(s.proc.wait(timeout=30), 1)
                    self.assertIn(named, s.err())
                    self.assertNotIn("sekret", s.err() + s.out())
                finally:
                    s.stop()

    def test_unknown_schema_version_refused(self):
        database = cluster().new_database()
        Server(store="pg", database=database).stop()  # creates the schema
        with Server(store="pg", database=database) as s:
            s.sql("UPDATE mossgate_schema SET version = 99")
        s = Server(store="pg", database=database, wait=False)
        try:
            self.assertEqual(s.proc.wait(timeout=30), 1)
            self.assertIn("schema version 99", s.err())
        finally:
            s.stop()


@unittest.skipUnless(pg_harness.available(), "PostgreSQL 15 is not installed")
class Crash(unittest.TestCase):
    def test_kill_mid_post_leaves_the_old_or_the_new_document(self):
        database = cluster().new_database()
        victim, witness = start_all(2, database)
        try:
            old = os.urandom(2 * 1024 * 1024)
            new = os.urandom(3 * 1024 * 1024)
            self.assertEqual(request(witness.port, "POST", "/crash", old)[0], 200)
            # Half a body on its way: its first pieces sit in an open transaction.
            c = socket.create_connection(("127.0.0.1", victim.port), timeout=10)
            c.sendall(b"POST /crash HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(new) +
                      new[:len(new) // 2])
            # Whole POSTs racing the kill, too, one after another until it comes.
            def racer():
                while True:
                    try:
                        request(victim.port, "POST", "/crash", new)
                    except (OSError, http.client.HTTPException):
                        return

            racers = [threading.Thread(target=racer, daemon=True) for _ in range(3)]
            for t in racers:
                t.start()
            # A transaction of several statements (the pieces of a large state) is open.
            wait_for(lambda: victim.sql(
                "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                "AND application_name = 'mossgate' AND state <> 'idle' "
                "AND xact_start < query_start")[0][0] > 0, timeout=30,
                what="a transaction in progress")
            victim.proc.send_signal(signal.SIGKILL)
            victim.proc.wait(timeout=10)
            for t in racers:
                t.join(timeout=30)
            c.close()
            status, data = request(witness.port, "GET", "/crash")
            self.assertEqual(status, 200)
            self.assertIn(hashlib.sha256(data).digest(),
                          {hashlib.sha256(old).digest(), hashlib.sha256(new).digest()})
            self.assertEqual(witness.stored_names(), ["crash.tfstate"])
        finally:
            victim.stop()
            witness.stop()


@unittest.skipUnless(pg_harness.available(), "PostgreSQL 15 is not installed")
class Memory(unittest.TestCase):
    def test_large_state_streams_through_flat_memory(self):
        """A state far larger than the server's memory bound goes in and out in pieces."""
        piece = os.urandom(1 << 20)
        count = 160
        # AddressSanitizer keeps freed blocks aside (256 MB by default) before
        # reusing them, which would count each freed 1 MiB result as held.
        with Server(store="pg", env={"ASAN_OPTIONS": "quarantine_size_mb=1"}) as s:
            sent = hashlib.sha256()
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=120)
            conn.putrequest("POST", "/huge")
            conn.putheader("Content-Length", str(len(piece) * count))
            conn.endheaders()
            for n in range(count):
                chunk = n.to_bytes(4, "big") + piece[4:]
                sent.update(chunk)
                conn.send(chunk)
            res = conn.getresponse()
            res.read()
            self.assertEqual(res.status, 200)
            conn.request("GET", "/huge")
            res = conn.getresponse()
            self.assertEqual(res.status, 200)
            got = hashlib.sha256()
            size = 0
            while True:
                data = res.read(1 << 20)
                if not data:
                    break
                got.update(data)
                size += len(data)
            conn.close()
            self.assertEqual((size, got.hexdigest()), (len(piece) * count, sent.hexdigest()))
            with open(f"/proc/{s.proc.pid}/status") as f:
                peak = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
            self.assertLess(peak, 64 * 1024, "peak RSS in KiB")


@unittest.skipUnless(pg_harness.available(), "PostgreSQL 15 is not installed")
class Copy(unittest.TestCase):
    STATES = {"a.tfstate": b'{"serial":1}', "empty.tfstate": b"",
              "big.tfstate": os.urandom(1536 * 1024), "odd \xe9%41.tfstate": b"odd"}

    def copy(self, source, destination):
        r = subprocess.run([BINARY, "copy-states", source, destination], capture_output=True,
                           timeout=120, env=clean_env(TZ="UTC"))
        return r.returncode, r.stderr.decode()

    def test_copy_into_a_database_and_back(self):
        d = private_dir(self, "mossgate-copy-")
        source = os.path.join(d, "from")
        back = os.path.join(d, "back")  # made by the copy
        os.mkdir(source)
        for name, data in self.STATES.items():
            with open(os.path.join(source, name), "wb") as f:
                f.write(data)
        # Neither locks nor leftovers travel.
        for name in ["held.lock", "a.tfstate.123.1.tmp", "notes.txt"]:
            with open(os.path.join(source, name), "w") as f:
                f.write("{}")
        database = cluster().new_database()
        for attempt in range(2):  # the second run changes nothing
            status, err = self.copy(source, database)
            self.assertEqual(status, 0, err)
            self.assertIn("copied 4 states", err)
        with Server(store="pg", database=database) as s:
            self.assertEqual(s.stored_names(), sorted(self.STATES))
            self.assertEqual(s.request("GET", "/big")[2], self.STATES["big.tfstate"])
            self.assertEqual(s.request("GET", "/odd%20%C3%A9%2541")[2], b"odd")
            self.assertEqual(s.request("POST", "/made-here", b"new")[0], 200)
        status, err = self.copy(database, back)
        self.assertEqual(status, 0, err)
        expected = dict(self.STATES, **{"made-here.tfstate": b"new"})
        self.assertEqual(sorted(n for n in os.listdir(back) if n != ".mossgate.pid"),
                         sorted(expected))
        for name, data in expected.items():
            with open(os.path.join(back, name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_progress_line_on_a_terminal(self):
        d = private_dir(self, "mossgate-copy-")
        for n in range(3):
            with open(os.path.join(d, f"s{n}.tfstate"), "w") as f:
                f.write(str(n))
        tty = Pty([BINARY, "copy-states", d, cluster().new_database()], env=clean_env())
        self.addCleanup(tty.close)
        tty.expect(b"\rcopy-states: 3 of 3 states, 3 bytes", timeout=60)
        self.assertEqual(tty.finish(60), (0, None))

    def test_destination_served_by_a_mossgate_is_refused(self):
        with Server(store="file") as s:
            status, err = self.copy(cluster().new_database(), s.path("store"))
            self.assertEqual(status, 1)
            self.assertIn("held by another mossgate", err)

    def test_bad_command_lines(self):
        missing = f"/nonexistent-{os.getpid()}"
        for args, status, text in [([], 2, "usage: mossgate copy-states FROM TO"),
                                   (["one"], 2, "usage"),
                                   ([missing, "/tmp"], 1, missing),
                                   (["/tmp", missing + "/a/b"], 1, missing),
                                   (["/tmp", f"host={missing} dbname=x"], 1, missing)]:
            with self.subTest(args=args):
                r = subprocess.run([BINARY, "copy-states"] + args, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
