"""End-to-end concurrency tests of mossgate: racing lockers, writers and readers."""
import concurrent.futures
import http.client
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servertest import SharedServer  # noqa: E402


class Concurrency(SharedServer):
    def test_fifty_lockers_one_winner(self):
        s = self.server
        barrier = threading.Barrier(50)

        def locker(n):
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=20)
            conn.connect()
            barrier.wait(timeout=20)
            body = json.dumps({"ID": f"locker-{n}", "Who": str(n)})
            conn.request("LOCK", "/race", body=body)
            res = conn.getresponse()
            data = res.read()
            conn.close()
            return res.status, data, body.encode()

        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            for round_ in range(10):
                results = list(pool.map(locker, range(50)))
                winners = [r for r in results if r[0] == 200]
                self.assertEqual(len(winners), 1, f"round {round_}: {[r[0] for r in results]}")
                self.assertEqual(sorted(r[0] for r in results), [200] + [409] * 49)
                status, body, sent = winners[0]
                self.assertEqual(body, sent)
                self.assertEqual(s.stored_lock("race"), sent)
                barrier.reset()
                self.assertEqual(s.request("UNLOCK", "/race", sent)[0], 200)
                self.assertIsNone(s.stored_lock("race"))

    def test_writers_and_readers_never_see_a_torn_state(self):
        s = self.server
        docs = [bytes([65 + w]) * (256 * 1024 + w) for w in range(6)]
        stop = threading.Event()
        s.request("POST", "/shared", docs[0])

        def writer(w):
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=20)
            count = 0
            while not stop.is_set():
                conn.request("POST", "/shared", body=docs[w])
                res = conn.getresponse()
                res.read()
                assert res.status == 200
                count += 1
            conn.close()
            return count

        def reader(_):
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=20)
            seen = 0
            for _ in range(60):
                conn.request("GET", "/shared")
                res = conn.getresponse()
                data = res.read()
                assert res.status == 200, res.status
                assert data in docs, (len(data), data[:1], data[-1:])
                seen += 1
            conn.close()
            return seen

        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            writers = [pool.submit(writer, w) for w in range(6)]
            readers = [pool.submit(reader, r) for r in range(6)]
            try:
                for r in readers:
                    self.assertEqual(r.result(timeout=60), 60)
            finally:
                stop.set()  # the writers end also when a reader failed
            self.assertTrue(all(w.result(timeout=60) > 0 for w in writers))
        leftovers = [n for n in s.stored_names() if n != "shared.tfstate"]
        self.assertEqual(leftovers, [])

    def test_lock_and_unlock_race_keeps_one_holder(self):
        """Holders unlock while others lock: a lock file always belongs to a live holder."""
        s = self.server

        def cycle(n):
            body = json.dumps({"ID": f"c{n}"}).encode()
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=20)
            held = 0
            for _ in range(40):
                conn.request("LOCK", "/cycle", body=body)
                res = conn.getresponse()
                res.read()
                if res.status == 200:
                    held += 1
                    assert s.stored_lock("cycle") == body
                    conn.request("UNLOCK", "/cycle", body=body)
                    res = conn.getresponse()
                    res.read()
                    assert res.status == 200, res.status
                else:
                    assert res.status == 409, res.status
            conn.close()
            return held

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            self.assertGreater(sum(pool.map(cycle, range(8))), 0)
        self.assertIsNone(s.stored_lock("cycle"))


if __name__ == "__main__":
    unittest.main()
