"""End-to-end tests of mossgate with a replica of the infrastructure-as-code `http` state client:
sessions, a blocked second client, force-unlock, damaged locks, one lock per state file."""
import concurrent.futures
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servertest import SharedServer, wait_for  # noqa: E402
from state_client import LockError, StateClient, lock_info  # noqa: E402

UNREADABLE = {"ID": "", "Info": "the stored lock is unreadable; force-unlock removes it"}


class ClientSessions(SharedServer):
    def client(self, state):
        return StateClient(f"http://127.0.0.1:{self.server.port}/{state}")

    def read_lock(self, state):
        return self.server.stored_lock(state)

    def test_second_client_reads_the_holder_and_waits_for_the_lock(self):
        first, second = self.client("waits"), self.client("waits")
        held = lock_info(who="first@host")
        first.lock(held)
        self.assertIsNone(first.get())
        first.put(b'{"version": 4, "serial": 1}')
        self.assertEqual(second.get(), b'{"version": 4, "serial": 1}')

        # Refused: the reply is the holder's document as stored, which the client shows.
        with self.assertRaises(LockError) as refused:
            second.lock(lock_info(who="second@host"))
        self.assertEqual(refused.exception.info, held)
        self.assertIn("Who: first@host", str(refused.exception))
        status, headers, body = self.server.request("LOCK", "/waits", b'{"ID":"other"}')
        self.assertEqual((status, body), (409, self.read_lock("waits")))
        self.assertEqual(headers["content-type"], "application/json")

        # Under a lock timeout the second client retries until the first one lets go.
        result = {}
        mine = lock_info(who="second@host")

        def wait_for_lock():
            try:
                result["id"] = second.lock_with_timeout(mine, timeout=20)
            except Exception as e:  # reported below
                result["error"] = e

        waiter = threading.Thread(target=wait_for_lock)
        waiter.start()
        try:
            wait_for(lambda: second.calls.count(("LOCK", 409)) >= 3, what="second client's retries")
            first.unlock()
        finally:
            waiter.join(30)
        self.assertEqual(result, {"id": mine["ID"]})
        self.assertEqual(json.loads(self.read_lock("waits")), mine)
        second.put(b'{"version": 4, "serial": 2}')
        second.unlock()
        self.assertIsNone(self.read_lock("waits"))
        self.assertEqual(first.get(), b'{"version": 4, "serial": 2}')

    def test_refusals_carry_the_stored_document(self):
        s = self.server
        stored = b'{"ID": "holder",  "Who": "spaced out"}\n'  # the bytes, not a re-encoding
        self.assertEqual(s.request("LOCK", "/refusals", stored)[0], 200)
        for method, body in [("LOCK", b'{"ID":"other"}'), ("UNLOCK", b'{"ID":"other"}'),
                             ("LOCK", b"null"), ("UNLOCK", b'{"id":"HOLDER"}')]:
            with self.subTest(method=method, body=body):
                status, headers, data = s.request(method, "/refusals", body)
                self.assertEqual((status, data), (409, stored))
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(self.read_lock("refusals"), stored)
        self.assertEqual(s.request("UNLOCK", "/refusals", b'{"ID":"holder"}')[0], 200)

    def test_force_unlock_with_an_empty_body(self):
        for framing in ["chunked", "length", "none"]:
            with self.subTest(framing=framing):
                crashed, operator = self.client("forced"), self.client("forced")
                crashed.lock(lock_info())
                operator.force_unlock(framing)
                self.assertIsNone(self.read_lock("forced"))
                self.assertEqual(operator.calls, [("UNLOCK", 200)])
                operator.force_unlock(framing)  # a free lock: nothing to do, still 200
                mine = lock_info()
                self.assertEqual(operator.lock(mine), mine["ID"])
                operator.unlock()
        status, _, body = self.server.request("UNLOCK", "/forced", b"")
        self.assertEqual((status, body), (200, b""))

    def test_damaged_lock_is_refused_and_force_unlock_clears_it(self):
        for damage in [b"", b"{", b"\x00\x00\x00\x00", b'{"ID": 5}', b"[]"]:
            with self.subTest(damage=damage):
                self.server.put_lock("damaged", damage)
                client = self.client("damaged")
                with self.assertRaises(LockError) as refused:
                    client.lock_with_timeout(lock_info(), timeout=20)
                # Nobody to wait for: the client gives up at once, without retrying.
                self.assertEqual(client.calls, [("LOCK", 409)])
                self.assertEqual(refused.exception.info, UNREADABLE)
                for method in ["LOCK", "UNLOCK"]:
                    status, headers, body = self.server.request(method, "/damaged", b'{"ID":"x"}')
                    self.assertEqual((status, json.loads(body)), (409, UNREADABLE))
                    self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(self.read_lock("damaged"), damage)
                client.force_unlock()
                self.assertIsNone(self.read_lock("damaged"))
                client.lock(lock_info())
                client.unlock()
        self.assertIn('level=warning msg="Lock file ' + self.server.lock_name("damaged") +
                      ' is unreadable', self.server.err())

    def test_id_with_and_without_suffix_share_one_lock(self):
        plain, suffixed = self.client("shared"), self.client("shared.tfstate")
        held = lock_info()
        plain.lock(held)
        self.assertIsNotNone(self.read_lock("shared"))
        with self.assertRaises(LockError) as refused:
            suffixed.lock(lock_info())
        self.assertEqual(refused.exception.holder(), held["ID"])
        self.assertNotIn("shared.tfstate.lock", " ".join(self.server.stored_names()))
        # The holder may release it under either name.
        suffixed.lock_body = plain.lock_body
        suffixed.unlock()
        self.assertIsNone(self.read_lock("shared"))

        def locker(n):
            c = self.client("racing" if n % 2 else "racing.tfstate")
            try:
                c.lock(lock_info(who=str(n)))
                return n
            except LockError:
                return None

        barrier_rounds = 5
        for _ in range(barrier_rounds):
            with concurrent.futures.ThreadPoolExecutor(20) as pool:
                winners = [n for n in pool.map(locker, range(20)) if n is not None]
            self.assertEqual(len(winners), 1, winners)
            self.assertEqual(json.loads(self.read_lock("racing"))["Who"], str(winners[0]))
            self.assertNotIn("racing.tfstate.lock", " ".join(self.server.stored_names()))
            self.client("racing.tfstate").force_unlock()


if __name__ == "__main__":
    unittest.main()
