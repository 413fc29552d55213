"""Starts the real mossgate binary in a private directory for end-to-end tests,
and reads what it stored past it; the rest comes from the common harness."""
import base64
import http.client
import os
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from harness import Pty, clean_env, free_port, private_dir, wait_for  # noqa: E402,F401

BUILD = harness.BUILD_DIR
BINARY = os.path.join(BUILD, "server", "mossgate")

# The store the servers of a test run use: "file" (a storage directory) or
# "pg" (a database in a private PostgreSQL cluster, one per test process).
STORE = os.environ.get("MOSSGATE_TEST_STORE", "file")
files_only = unittest.skipUnless(STORE == "file", "the file store's own behaviour")

_cluster = None


def cluster():
    """The test process's private PostgreSQL cluster, started on first use."""
    global _cluster
    if _cluster is None:
        import atexit
        import pg_harness
        _cluster = pg_harness.Postgres()
        atexit.register(_cluster.cleanup)
    return _cluster


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Server:
    """One mossgate process in its own temporary working directory."""

    def __init__(self, env=None, files=None, make_store=True, port=None, wait=True, umask=-1,
                 directory=None, store=None, database=None, wrapper=()):
        """directory: a working directory to share with an earlier Server (kept; the first
        Server's stop removes it), else a new temporary one.  store: "file" or "pg" (default
        STORE); database: the connection string of a database to share with another Server.
        wrapper: a command that ends by executing its last argument, the binary, in the same
        process (so that proc is the server)."""
        self.tmp = None if directory else harness.private_dir(prefix="mossgate-e2e-")
        self.dir = directory or self.tmp
        make_store = make_store and not directory
        self.store = store or STORE
        self.database = None
        if self.store == "pg":
            self.database = database or cluster().new_database()
            env = dict(env or {})
            env.setdefault("TF_DATABASE_URL", self.database)
        if make_store:
            os.mkdir(os.path.join(self.dir, "store"))
        for name, text in (files or {}).items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        self.logs = "%d-%d" % (os.getpid(), id(self))
        self.stdout = open(os.path.join(self.dir, "stdout-%s.log" % self.logs), "wb")
        self.stderr = open(os.path.join(self.dir, "stderr-%s.log" % self.logs), "wb")
        # A free port may be taken by someone else before the server binds it: try another.
        for attempt in range(5):
            self.port = port if port is not None else free_port()
            full_env = clean_env(TZ="UTC", TF_PORT=str(self.port))
            full_env.update(env or {})
            self.env = full_env
            self.proc = subprocess.Popen(list(wrapper) + [BINARY], cwd=self.dir, env=full_env,
                                         stdout=self.stdout, stderr=self.stderr,
                                         stdin=subprocess.DEVNULL, umask=umask)
            if not wait:
                return
            try:
                wait_for(self._listening, what="mossgate to listen")
                return
            except AssertionError:
                lost_race = port is None and "in use" in self.err()
                if not lost_race or attempt == 4:
                    raise
                self.stderr.seek(0)
                self.stderr.truncate()

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError("mossgate exited early: " + self.err())
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
            return True
        except OSError:
            return False

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    # What was stored, seen past the server: the one place where the file
    # store (files under ./store, locks beside it) and the database store
    # (rows keyed by the state's file name and by the id without ".tfstate")
    # differ for the tests.

    def state_name(self, id):
        """The state's name in the store's log messages."""
        name = id if id.endswith(".tfstate") else id + ".tfstate"
        return name if self.store == "pg" else "store/" + name

    def stored_state(self, id):
        """The stored document of id, or None."""
        name = id if id.endswith(".tfstate") else id + ".tfstate"
        if self.store == "pg":
            rows = self.sql("SELECT document FROM mossgate_states WHERE id = %s", (name.encode(),))
            return bytes(rows[0][0]) if rows else None
        try:
            with open(self.path("store", name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def stored_lock(self, id):
        """The held lock document of id, or None."""
        key = id[:-len(".tfstate")] if id.endswith(".tfstate") else id
        if self.store == "pg":
            rows = self.sql("SELECT document FROM mossgate_locks WHERE id = %s", (key.encode(),))
            return bytes(rows[0][0]) if rows else None
        try:
            with open(self.path("store" + key + ".lock"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def lock_name(self, id):
        """The lock's name in the store's log messages."""
        key = id[:-len(".tfstate")] if id.endswith(".tfstate") else id
        return key + ".lock" if self.store == "pg" else "./store" + key + ".lock"

    def put_lock(self, id, data):
        """Stores data as the held lock of id, past the server (a damaged lock, say)."""
        key = id[:-len(".tfstate")] if id.endswith(".tfstate") else id
        if self.store == "pg":
            self.sql("INSERT INTO mossgate_locks (id, holder, document) VALUES (%s, '', %s) "
                     "ON CONFLICT (id) DO UPDATE SET document = EXCLUDED.document",
                     (key.encode(), data))
            return
        with open(self.path("store" + key + ".lock"), "wb") as f:
            f.write(data)

    def stored_names(self):
        """Every state and lock held, by name, and the leftovers of writes."""
        if self.store == "pg":
            return sorted([bytes(r[0]).decode("utf-8", "replace") for r in
                           self.sql("SELECT id FROM mossgate_states")] +
                          [bytes(r[0]).decode("utf-8", "replace") + ".lock" for r in
                           self.sql("SELECT id FROM mossgate_locks")])
        return sorted([n for n in os.listdir(self.path("store")) if n != ".mossgate.pid"] +
                      [n for n in os.listdir(self.dir) if n.startswith("store") and n != "store"])

    def sql(self, query, args=None):
        """Rows of a query on the server's database (database store only)."""
        import psycopg2
        conn = psycopg2.connect(self.database)
        try:
            conn.autocommit = True
            with conn.cursor() as cur:
                cur.execute(query, args)
                return cur.fetchall() if cur.description else []
        finally:
            conn.close()

    def request(self, method, target, body=None, headers=None):
        """One request on a fresh connection: (status, headers dict, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            res = conn.getresponse()
            data = res.read()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, data
        finally:
            conn.close()

    def raw(self, data, read=True, timeout=5.0):
        """Sends raw bytes; returns what the server answers until it closes or goes quiet."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            try:
                s.sendall(data)
                if not read:
                    return b""
                s.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError, OSError) as e:
                # The server may answer and close before a long request is
                # all sent (a header that is too large); read what it said.
                if not read or isinstance(e, socket.timeout):
                    raise
            out = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (socket.timeout, ConnectionResetError):
                    break
                if not chunk:
                    break
                out += chunk
            return out

    def out(self):
        self.stdout.flush()
        with open(self.path("stdout-%s.log" % self.logs), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def err(self):
        self.stderr.flush()
        with open(self.path("stderr-%s.log" % self.logs), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.stdout.close()
        self.stderr.close()
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class SharedServer(unittest.TestCase):
    """A test case whose tests share one server, started for the class."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
