"""Crash test of mossgate: kill -9 during concurrent large POSTs; every state afterwards is a
whole document, old or new, and the next start leaves no temporary file behind."""
import http.client
import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servertest import Server, wait_for  # noqa: E402

STATES = 4
SIZE = 6 * 1024 * 1024
ROUNDS = 3


def document(state, generation):
    """A document that says which it is in its first line, so a reader can rebuild it whole."""
    head = b"%d:%d\n" % (state, generation)
    return head + bytes([65 + (state * 7 + generation) % 26]) * (SIZE - len(head))


def check_whole(test, data, state):
    match = re.match(rb"(\d+):(\d+)\n", data)
    test.assertIsNotNone(match, data[:40])
    test.assertEqual(int(match.group(1)), state)
    test.assertEqual(data, document(state, int(match.group(2))), "a torn document")
    return int(match.group(2))


class Crash(unittest.TestCase):
    def test_kill_during_concurrent_posts(self):
        first = Server()
        directory = first.dir
        server = first
        try:
            for state in range(STATES):
                self.assertEqual(server.request("POST", f"/s{state}", document(state, 0))[0], 200)
            generation = [0] * STATES
            for round_ in range(ROUNDS):
                done = [0]
                stop = threading.Event()

                def writer(state, port=server.port):
                    while not stop.is_set():
                        generation[state] += 1
                        try:
                            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                            conn.request("POST", f"/s{state}", document(state, generation[state]))
                            if conn.getresponse().status == 200:
                                done[0] += 1
                            conn.close()
                        except OSError:
                            return  # the server is gone

                writers = [threading.Thread(target=writer, args=(n,)) for n in range(STATES)]
                for w in writers:
                    w.start()
                # Kill while writes are under way: after some have finished, at a moment
                # that moves from round to round.
                wait_for(lambda: done[0] >= 2 + round_ * 2, timeout=60, what="some POSTs")
                time.sleep(0.01 * round_)
                server.proc.kill()
                server.proc.wait(timeout=10)
                stop.set()
                for w in writers:
                    w.join(30)
                if server is not first:
                    server.stop()
                server = Server(directory=directory)
                self.assertEqual([n for n in os.listdir(server.path("store")) if n.endswith(".tmp")],
                                 [])
                for state in range(STATES):
                    status, _, data = server.request("GET", f"/s{state}")
                    self.assertEqual(status, 200)
                    got = check_whole(self, data, state)
                    self.assertLessEqual(got, generation[state])
        finally:
            if server is not first:
                server.stop()
            first.stop()


if __name__ == "__main__":
    unittest.main()
