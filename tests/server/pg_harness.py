"""A private PostgreSQL 15 cluster for end-to-end tests: initdb into a temporary directory,
listening only on a unix socket inside it, started and stopped by the test."""
import os
import pwd
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import private_dir  # noqa: E402

PG_BIN = "/usr/lib/postgresql/15/bin"


def available():
    """Whether PostgreSQL 15's server programs are installed."""
    return os.access(os.path.join(PG_BIN, "initdb"), os.X_OK)


class Postgres:
    """One cluster owned by an unprivileged user (as root: the postgres system user)."""

    def __init__(self):
        self.dir = private_dir(prefix="mossgate-pg-")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "postgres.log")
        self.prefix = []
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres")
            os.chown(self.dir, user.pw_uid, user.pw_gid)
            self.prefix = ["runuser", "-u", "postgres", "--"]
        os.chmod(self.dir, 0o755)
        self._run([os.path.join(PG_BIN, "initdb"), "-D", self.data, "-A", "trust", "-U", "postgres",
                   "-E", "UTF8", "--no-sync", "--no-instructions"])
        self.start()
        self.counter = 0
        # Should this process die without cleaning up (a ctest time-out), the
        # cluster goes with it rather than running on.
        pg_ctl = " ".join(self.prefix + [os.path.join(PG_BIN, "pg_ctl")])
        subprocess.Popen(["sh", "-c", f"while kill -0 {os.getpid()} 2>/dev/null; do sleep 1; done; "
                          f"{pg_ctl} -D {self.data} -m immediate stop; rm -rf {self.dir}"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)

    def _run(self, argv, check=True, timeout=60):
        return subprocess.run(self.prefix + argv, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, check=check)

    def start(self):
        # Only the socket in our directory; no TCP.  fsync off: the tests crash
        # mossgate, never the machine, and commits still wait for the server.
        options = (f"-c listen_addresses='' -k {self.dir} -c fsync=off -c full_page_writes=off "
                   "-c max_connections=200")
        self._run([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-l", self.log, "-w", "-t", "60",
                   "-o", options, "start"])

    def stop(self, mode="fast"):
        """Stops the server (fast: ends sessions; immediate: like a crash)."""
        self._run([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-w", "-t", "60", "-m", mode,
                   "stop"], check=False)

    def running(self):
        r = self._run([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "status"], check=False)
        return r.returncode == 0

    def psql(self, sql, db="postgres"):
        """Runs SQL as the superuser; returns the unaligned output."""
        r = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.dir, "-U", "postgres",
                            "-d", db, "-At", "-c", sql], capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise AssertionError("psql failed: " + r.stderr.decode())
        return r.stdout.decode()

    def new_database(self):
        """A new empty database owned by a new role; returns its connection string."""
        self.counter += 1
        name = f"mossgate_{os.getpid()}_{self.counter}"
        self.psql(f"CREATE ROLE {name} LOGIN")
        self.psql(f"CREATE DATABASE {name} OWNER {name}")
        return self.url(name)

    def url(self, name):
        return f"host={self.dir} dbname={name} user={name}"

    def cleanup(self):
        if os.path.exists(self.data):
            self.stop("immediate")
        shutil.rmtree(self.dir, ignore_errors=True)

