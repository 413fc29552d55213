"""End-to-end tests of vesk-rec-session: the shell command line and program
names, and (as root) a set-user-ID installation with its own test users:
the privilege model, ignored outside configuration, the session lock and
resource limits."""

import functools
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "rec-prog"))
import rec_harness as h  # noqa: E402

NAME = "vesk-rec-session"

@functools.lru_cache(maxsize=None)
def usage():
    """The program's own usage text, without the line end --help adds to it
    (its option list is checked against the man page in tests/lib)."""
    res = h.run([h.built_program("rec-session", NAME), "--help"], h.harness.clean_env())
    return res.stdout.decode()[:-1]

CMD_TAIL = ("Failed extracting configuration from options and arguments\n"
            "Failed retrieving configuration from command line\n")


def session_conf(log, shell="/bin/sh", **extra):
    conf = {
        "shell": shell, "latency": 10, "payload": 2048,
        "log": {"input": True, "output": True, "window": True},
        "limit": {"rate": 16384, "burst": 32768, "action": "pass"},
        "file": {"path": log}, "writer": "file",
    }
    conf.update(extra)
    return conf


def write_script(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


def with_argv0(argv0, argv):
    """A command line that runs argv with argv0 as its program name."""
    return ["/bin/bash", "-c", 'name=$1; shift; exec -a "$name" "$@"', "bash", argv0, *argv]


class SessionNamesTest(h.TempDirTest):
    """The shell command line, program-name rules and option errors; these
    need no privileges and run from a private build-style tree."""

    def setUp(self):
        super().setUp()
        self.binary = h.built_program("rec-session", NAME)
        self.log = os.path.join(self.tmp, "session.log")
        # The shell of these tests shows the arguments it is started with.
        self.shell = os.path.join(self.tmp, "show-args")
        write_script(self.shell, 'printf "[%s]" "$0" "$@"\n')
        self.prog = h.make_tree(os.path.join(self.tmp, "tree"), self.binary, NAME,
                                session_conf(self.log, self.shell), {})
        self.env = h.clean_env(self.tmp)

    def session(self, *args, name=None, env=None):
        """Runs the tree's program, under another name through a link beside it."""
        prog = self.prog
        if name is not None:
            prog = os.path.join(os.path.dirname(self.prog), name)
            if not os.path.lexists(prog):
                os.symlink(NAME, prog)
        return h.run([prog, *args], env if env is not None else self.env, cwd=self.tmp)

    def show_name_env(self, **extra):
        """An environment whose shell shows the first argument it was given
        (a script cannot: it sees its own path)."""
        return h.clean_env(self.tmp, VESK_REC_SESSION_SHELL="/bin/bash", **extra)

    def assert_shell_args(self, res, shown):
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout.decode(), "".join("[%s]" % a for a in shown))

    def test_shell_command_lines(self):
        s = self.shell
        cases = [
            ([], [s]),
            (["-c", "ls -l"], [s, "-c", "ls -l"]),
            (["-c", "cmd", "name", "arg"], [s, "-c", "cmd", "name", "arg"]),
            (["-i"], [s, "-i"]),
            (["-c", "-i", "cmd"], [s, "-c", "cmd"]),
            (["-iyes", "-c", "cmd"], [s, "-c", "cmd"]),
            (["--command=no", "script.sh", "a", "b"], [s, "script.sh", "a", "b"]),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                self.assert_shell_args(self.session(*args), shown)

    def test_login_option(self):
        show = 'printf "[%s]" "$0"'
        for args, shown in ((["-l", "-c", show], "[-bash]"), (["-c", show], "[/bin/bash]"),
                            (["--login=FALSE", "-c", show], "[/bin/bash]")):
            with self.subTest(args=args):
                res = self.session(*args, env=self.show_name_env())
                self.assertEqual((res.returncode, res.stdout.decode()), (0, shown), res.stderr)

    def test_shell_sees_its_own_path_in_shell_variable(self):
        script = os.path.join(self.tmp, "show-shell")
        write_script(script, 'printf "%s" "$SHELL"\n')
        res = self.session(env=h.clean_env(self.tmp, SHELL="/bin/false",
                                           VESK_REC_SESSION_SHELL=script))
        self.assertEqual((res.returncode, res.stdout.decode()), (0, script), res.stderr)

    def test_leading_dash_makes_a_login_shell(self):
        show = 'printf "[%s]" "$0"'
        res = self.session("-c", show, name="-" + NAME, env=self.show_name_env())
        self.assertEqual((res.returncode, res.stdout.decode()), (0, "[-bash]"), res.stderr)
        # Options can override what the name set.
        res = self.session("--login=no", "-c", show, name="-" + NAME, env=self.show_name_env())
        self.assertEqual(res.stdout.decode(), "[/bin/bash]")
        # The usage text names the program without the dash.
        res = self.session("--help", name="-" + NAME)
        self.assertEqual(res.stdout.decode(), usage() + "\n")

    def encoded_name(self, path, prefix=NAME):
        return prefix + "-shell" + path.replace("-", "\\-").replace("/", "-")

    def test_shell_encoded_in_the_program_name(self):
        odd_dir = os.path.join(self.tmp, "my-dir")
        os.mkdir(odd_dir)
        other = os.path.join(odd_dir, "other-sh")
        write_script(other, 'printf "<%s>" "$@"\n')
        res = self.session("-c", "x", name=self.encoded_name(other))
        self.assertEqual((res.returncode, res.stdout.decode()), (0, "<-c><x>"), res.stderr)
        # The usage text names the part before "-shell-".
        res = self.session("-h", name=self.encoded_name(other))
        self.assertEqual(res.stdout.decode(), usage() + "\n")
        # With a leading dash as well: a login shell named after the decoded path.
        res = self.session("-c", 'printf "[%s]" "$0"', name="-" + self.encoded_name("/bin/bash"))
        self.assertEqual(res.stdout.decode(), "[-bash]", res.stderr)

    def test_shell_precedence(self):
        a, b = os.path.join(self.tmp, "a-sh"), os.path.join(self.tmp, "b-sh")
        write_script(a, "printf A\n")
        write_script(b, "printf B\n")
        env = h.clean_env(self.tmp, VESK_REC_SESSION_CONF_TEXT=json.dumps({"shell": "/bin/false"}),
                          VESK_REC_SESSION_SHELL=a)
        res = self.session(env=env)
        self.assertEqual(res.stdout, b"A", res.stderr)
        res = self.session(env=env, name=self.encoded_name(b))
        self.assertEqual(res.stdout, b"B", res.stderr)

    def test_notice_is_written_before_recording(self):
        env = h.clean_env(self.tmp, VESK_REC_SESSION_CONF_TEXT=json.dumps({"notice": "WATCHED\n"}))
        res = self.session("-c", "x", env=env)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn(b"WATCHED\n", res.stderr)

    def test_errors(self):
        cases = [
            (["-c"], "Command string is not specified\nFailed building shell command line\n"),
            (["-x"], "Unknown option encountered: -x\n" + usage() + "\n" + CMD_TAIL),
            (["--semaphore=/tmp/s"], "Unknown option encountered\n" + usage() + "\n" + CMD_TAIL),
            (["-cmaybe", "x"], "Invalid -c/--command option value: maybe,\n"
             "expecting yes/on/true or no/off/false\n" + usage() + "\n" + CMD_TAIL),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                res = self.session(*args)
                self.assertEqual((res.returncode, res.stderr.decode()), (1, expected))

    def test_keys_from_their_origins_only(self):
        text = "Failed validating configuration from the string\n" \
               "Failed parsing the contents of VESK_REC_SESSION_CONF_TEXT environment variable\n" \
               "Failed retrieving configuration from environment variables\n"
        for key, value in (("login", True), ("command", True), ("semaphore", "/x")):
            with self.subTest(key=key):
                env = h.clean_env(self.tmp,
                                  VESK_REC_SESSION_CONF_TEXT=json.dumps({key: value}))
                res = self.session(env=env)
                self.assertEqual((res.returncode, res.stderr.decode()),
                                 (1, 'Unexpected node: "%s"\n' % key + text))
        res = self.session("--configuration")
        conf = json.loads(res.stdout)
        self.assertEqual((conf["shell"], conf["args"], conf["configuration"]),
                         (self.shell, [], True))

    def test_missing_shell_is_reported(self):
        conf = session_conf(self.log)
        del conf["shell"]
        prog = h.make_tree(os.path.join(self.tmp, "t2"), self.binary, NAME, conf, {})
        res = h.run([prog], self.env)
        self.assertEqual((res.returncode, res.stderr.decode()),
                         (1, "Shell is not specified\nFailed building shell command line\n"))


# Run as root inside a private mount namespace: the test's own /etc/vesk and
# /usr/share/vesk (read-only overlays of its layers over the machine's /etc
# and /usr) and lock directory, then an audit session as asked ("unset",
# "new" or "inherit"), then the command.
NAMESPACE_SCRIPT = r"""
set -e
layers=$1 run_dir=$2 session=$3
shift 3
mount -t overlay vesk-etc -o "lowerdir=$layers/etc:/etc" /etc
mount -t overlay vesk-usr -o "lowerdir=$layers/usr:/usr" /usr
mount --bind "$run_dir" /usr/var/run
case $session in
    unset) echo 4294967295 > /proc/self/loginuid ;;
    new) echo 0 > /proc/self/loginuid ;;
esac
exec "$@"
"""


@unittest.skipUnless(os.geteuid() == 0, "needs root to create users and a set-user-ID program")
class PrivilegedSessionTest(unittest.TestCase):
    """A set-user-ID installation run by a test user, each run in a private
    mount namespace holding the installation's configuration and lock
    directory; the machine's own are never touched."""

    @classmethod
    def setUpClass(cls):
        cls.binary = h.built_program("rec-session", NAME)
        # The copy to install set-user-ID: the same program with leak checking
        # compiled off, since a set-user-ID process can neither read its
        # sanitizer options nor be traced by the leak checker.
        setuid_binary = os.environ.get("VESK_SETUID_PROG") or os.path.join(
            h.BUILD_DIR, "tests", "rec-session", "rec_session_setuid_prog")
        if not os.access(setuid_binary, os.X_OK):
            raise unittest.SkipTest("%s is not built" % setuid_binary)
        if not shutil.which("unshare"):
            raise unittest.SkipTest("unshare is not installed")
        # Class clean-ups run even when this set-up fails half-way.
        tag = "%d%s" % (os.getpid(), uuid.uuid4().hex[:3])
        cls.user = cls.add_user("vtu" + tag)       # the recorded user
        cls.recorder = cls.add_user("vtr" + tag)   # the recording identity
        cls.root = h.private_dir(prefix="vesk-session-", mode=0o755)
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.logs = cls.recorders_dir("logs")
        cls.log = os.path.join(cls.logs, "session.log")
        # The user's own files: a place to write and a home.
        cls.home = os.path.join(cls.root, "home")
        os.mkdir(cls.home)
        os.chown(cls.home, cls.user.pw_uid, cls.user.pw_gid)
        # The installation: the program outside any build tree, its files in
        # the layers; the log path comes from the system file, over the
        # default file's.
        cls.layers = os.path.join(cls.root, "layers")
        for d in ("etc/vesk", "usr/share/vesk", "usr/var/run"):
            os.makedirs(os.path.join(cls.layers, d))
        h.write_json(os.path.join(cls.layers, "usr/share/vesk", NAME + ".default.conf"),
                     session_conf(os.path.join(cls.logs, "default.log")))
        h.write_json(os.path.join(cls.layers, "etc/vesk", NAME + ".conf"),
                     {"file": {"path": cls.log}})
        os.mkdir(os.path.join(cls.root, "bin"))
        cls.prog = os.path.join(cls.root, "bin", NAME)
        shutil.copy2(setuid_binary, cls.prog)
        os.chown(cls.prog, cls.recorder.pw_uid, cls.recorder.pw_gid)
        os.chmod(cls.prog, 0o4755)
        # What the namespace mounts on /usr/var/run: with the lock directory
        # (the recording identity's), or without.
        cls.with_locks = os.path.join(cls.root, "run")
        os.mkdir(cls.with_locks)
        cls.lock_dir = os.path.join(cls.with_locks, "vesk")
        os.mkdir(cls.lock_dir)
        os.chown(cls.lock_dir, cls.recorder.pw_uid, cls.recorder.pw_gid)
        cls.without_locks = os.path.join(cls.root, "run-bare")
        os.mkdir(cls.without_locks)

    @classmethod
    def recorders_dir(cls, name):
        path = os.path.join(cls.root, name)
        os.mkdir(path)
        os.chown(path, cls.recorder.pw_uid, cls.recorder.pw_gid)
        return path

    @classmethod
    def add_user(cls, name):
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/bin/sh",
                        "--user-group", name], check=True)
        cls.addClassCleanup(subprocess.run, ["userdel", name], check=False,
                            stderr=subprocess.DEVNULL)
        return pwd.getpwnam(name)

    def setUp(self):
        if os.path.exists(self.log):
            os.unlink(self.log)
        self.env = h.clean_env(self.home)

    def ns(self, argv, session="unset", locks=True):
        """argv run as root in a private namespace of the installation."""
        run_dir = self.with_locks if locks else self.without_locks
        return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                NAMESPACE_SCRIPT, "namespace", self.layers, run_dir, session, *argv]

    def as_user(self, argv):
        u = self.user
        return ["setpriv", "--reuid=%d" % u.pw_uid, "--regid=%d" % u.pw_gid, "--init-groups",
                "--", *argv]

    def run_user(self, argv, env=None, **ns):
        return h.run(self.ns(self.as_user(argv), **ns), env or self.env, cwd=self.home)

    def run_script(self, script, session="unset"):
        """A root shell script in one namespace and audit session; $SESSION runs
        the installed program as the user, $LOCKS is the lock directory."""
        env = dict(self.env, SESSION=" ".join(self.as_user([self.prog])),
                   LOCKS="/usr/var/run/vesk", RECORDER=self.recorder.pw_name)
        return h.run(self.ns(["/bin/sh", "-c", "set -u\n" + script], session=session), env,
                     cwd=self.home)

    def session_pty(self, *args, env=None, **ns):
        child = h.spawn(self.ns(self.as_user([self.prog, *args]), **ns), env or self.env,
                        cwd=self.home)
        return h.finish(child)

    def logged(self):
        return h.logged_output(h.read_log(self.log)) if os.path.exists(self.log) else ""

    def test_recorded_under_the_users_ids_into_the_recorders_log(self):
        out, status, _ = self.session_pty("-c", "id -u; id -g")
        self.assertEqual(status, 0, out)
        ids = "%d\r\n%d\r\n" % (self.user.pw_uid, self.user.pw_gid)
        self.assertIn(ids.encode(), out)
        st = os.stat(self.log)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.recorder.pw_uid, 0o600))
        messages = h.read_log(self.log)
        self.assertIn(ids, h.logged_output(messages))
        self.assertEqual({m["user"] for m in messages}, {self.user.pw_name})
        res = self.run_user(["cat", self.log])
        self.assertNotEqual(res.returncode, 0)
        self.assertEqual(res.stdout, b"")

    def test_shell_cannot_regain_the_recording_identity_nor_signal_the_recorder(self):
        out, status, _ = self.session_pty(
            "-c", "grep -E '^(Uid|Gid):' /proc/self/status; grep '^Uid:' /proc/$PPID/status")
        self.assertEqual(status, 0, out)
        u, r = self.user, self.recorder
        # Real, effective, saved and file-system IDs of the shell: all the user's.
        self.assertIn(("Uid:\t%d\t%d\t%d\t%d\r\n" % ((u.pw_uid,) * 4)).encode(), out)
        self.assertIn(("Gid:\t%d\t%d\t%d\t%d\r\n" % ((u.pw_gid,) * 4)).encode(), out)
        # The recorder, its parent, keeps nothing of the user's.
        self.assertIn(("Uid:\t%d\t%d\t%d\t%d\r\n" % ((r.pw_uid,) * 4)).encode(), out)

    def test_the_user_cannot_kill_the_recorder(self):
        out, status, _ = self.session_pty(
            "-c", 'echo SECRET; kill -9 $PPID; echo "kill said $?"; kill -HUP $PPID; echo on')
        self.assertEqual(status, 0, out)
        self.assertIn(b"SECRET", out)
        self.assertIn(b"Operation not permitted", out)
        logged = self.logged()
        self.assertIn("SECRET", logged)
        self.assertIn("kill said 1", logged)
        self.assertTrue(logged.endswith("on\r\n"), logged)

    def test_a_shell_deaf_to_the_hang_up_is_killed_after_the_grace(self):
        child = h.spawn(self.ns(self.as_user(
            [self.prog, "-c", "trap '' HUP; echo deaf $$; exec sleep 60"])), self.env,
            cwd=self.home)
        child.expect(re.compile(rb"deaf (\d+)"))
        shell = int(child.match.group(1))
        start = time.monotonic()
        # The terminal hangs up: its whole foreground process group hears it.
        os.killpg(os.getpgid(child.pid), signal.SIGHUP)
        out, status, signum = h.finish(child)
        elapsed = time.monotonic() - start
        self.assertEqual((status, signum), (None, signal.SIGHUP), out)
        self.assertGreater(elapsed, 2.5)
        self.assertLess(elapsed, 10)
        self.assertFalse(os.path.exists("/proc/%d" % shell), "the shell survived")
        self.assertIn("deaf %d" % shell, self.logged())

    def test_as_the_login_shell_of_the_user(self):
        # su starts a login shell with a leading dash in its name and -c.
        subprocess.run(["usermod", "--shell", self.prog, self.user.pw_name], check=True)
        try:
            res = h.run(self.ns(["su", "-", self.user.pw_name, "-c",
                                 'printf "%s:" "$0"; id -u']), self.env, cwd=self.home)
        finally:
            subprocess.run(["usermod", "--shell", "/bin/sh", self.user.pw_name], check=True)
        shown = "-sh:%d\n" % self.user.pw_uid
        self.assertEqual((res.returncode, res.stdout.decode()), (0, shown), res.stderr)
        self.assertIn(shown, self.logged())

    def test_outside_configuration_is_ignored(self):
        evil_log = os.path.join(self.home, "evil.log")
        evil_conf = os.path.join(self.home, "evil.conf")
        h.write_json(evil_conf, {"file": {"path": evil_log}, "log": {"output": False}})
        # Trees of the user's making with their own configuration files: one
        # with a copy of the program, one with a hard link to the installed
        # set-user-ID program itself (whose /proc/self/exe then names it).
        evil = dict(session_conf(evil_log),
                    log={"input": False, "output": False, "window": False})
        fake_prog = h.make_tree(os.path.join(self.home, "fake"), self.binary, NAME, evil, {})
        linked = os.path.join(self.home, "linked")
        linked_prog = h.make_tree(linked, self.binary, NAME, evil, {})
        os.unlink(linked_prog)
        os.link(self.prog, linked_prog)
        self.assertTrue(os.stat(linked_prog).st_mode & stat.S_ISUID)
        for top in ("fake", "linked"):
            for d, _, files in os.walk(os.path.join(self.home, top)):
                for path in [d] + [os.path.join(d, f) for f in files]:
                    if path != linked_prog:
                        os.chown(path, self.user.pw_uid, self.user.pw_gid)
        env = h.clean_env(self.home, VESK_REC_SESSION_CONF_FILE=evil_conf,
                          VESK_REC_SESSION_CONF_TEXT=json.dumps({"file": {"path": evil_log}}))
        cases = [
            ("environment", env, [self.prog]),
            ("argv[0] in a .libs folder", self.env, with_argv0(fake_prog, [self.prog])),
            ("hard link in a .libs folder", self.env, [linked_prog]),
            ("malformed text", h.clean_env(self.home, VESK_REC_SESSION_CONF_TEXT="{"),
             [self.prog]),
        ]
        for what, case_env, argv in cases:
            with self.subTest(what):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                res = self.run_user(argv + ["-c", "echo recorded"], env=case_env)
                self.assertEqual((res.returncode, res.stdout), (0, b"recorded\n"), res.stderr)
                self.assertFalse(os.path.exists(evil_log))
                self.assertIn("recorded\n", self.logged())

    def test_environment_is_honoured_when_not_privileged(self):
        # The same program without the set-user-ID bit reads the environment.
        plain = h.make_tree(os.path.join(self.home, "plain"), self.binary, NAME,
                            session_conf(os.path.join(self.home, "unused.log")), {})
        mine = os.path.join(self.home, "mine.log")
        env = h.clean_env(self.home, VESK_REC_SESSION_CONF_TEXT=json.dumps({"file": {"path": mine}}))
        res = h.run(self.as_user([plain, "-c", "echo plain"]), env, cwd=self.home)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("plain\n", h.logged_output(h.read_log(mine)))

    # A first session that stays (recording) until the file "go" appears;
    # $LOCK is its lock file once it is up.
    FIRST = r"""
rm -f go up
$SESSION -c 'echo first; touch up; n=0; until [ -e go ] || [ $n -ge 400 ]; do sleep 0.05; n=$((n+1)); done' \
    </dev/null >first.out 2>&1 &
first=$!
n=0; until [ -e up ] || [ $n -ge 400 ]; do sleep 0.05; n=$((n+1)); done
LOCK=$LOCKS/session.$(cat /proc/self/sessionid).lock
"""

    def test_the_session_lock(self):
        cases = [
            # (what, audit session, script, logged, not logged)
            ("no audit session: two at once both recorded", "unset", self.FIRST + r"""
$SESSION -c 'echo second' </dev/null
touch go; wait $first
""", ["first", "second"], []),
            ("a live holder: the session is recorded once", "new", self.FIRST + r"""
[ -e "$LOCK" ] && echo held
$SESSION -c 'echo second' </dev/null
touch go; wait $first
""", ["first"], ["second"]),
            ("the holder killed with SIGKILL: the next one recorded", "new", self.FIRST + r"""
kill -9 $first; wait $first || true
touch go
$SESSION -c 'echo second' </dev/null
""", ["second"], []),
            ("a planted lock file: ignored", "new", r"""
LOCK=$LOCKS/session.$(cat /proc/self/sessionid).lock
: >"$LOCK"; chown "$RECORDER" "$LOCK"
$SESSION -c 'echo second' </dev/null
[ -e "$LOCK" ] && echo lock left behind || true
""", ["second"], []),
        ]
        for what, session, script, logged, not_logged in cases:
            with self.subTest(what):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                res = self.run_script(script, session=session)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertNotIn(b"lock left behind", res.stdout)
                self.assertIn(b"second", res.stdout)  # recorded or not, the shell ran
                text = self.logged()
                for word in logged:
                    self.assertIn(word + "\n", text)
                for word in not_logged:
                    self.assertNotIn(word + "\n", text)
                    self.assertIn(b"held", res.stdout)  # the live holder's lock

    def test_a_recorded_session_is_recorded_once(self):
        inner = "ls /usr/var/run/vesk; %s -c 'echo inner'" % self.prog
        out, status, _ = self.session_pty("-c", inner, session="new")
        self.assertEqual(status, 0, out)
        self.assertIn(b".lock", out)
        self.assertIn(b"inner", out)
        self.assertEqual(os.listdir(self.lock_dir), [])
        messages = h.read_log(self.log)
        self.assertEqual(len({m["rec"] for m in messages}), 1)
        self.assertIn("inner", h.logged_output(messages))

    def test_missing_lock_directory_warns_and_records(self):
        script = ('echo "/usr/var/run/vesk/session.$(cat /proc/self/sessionid).lock" >&2; '
                  'exec "$@"')
        res = h.run(self.ns(["/bin/sh", "-c", script, "sh",
                             *self.as_user([self.prog, "-c", "echo unlocked"])],
                            session="new", locks=False), self.env, cwd=self.home)
        self.assertEqual((res.returncode, res.stdout), (0, b"unlocked\n"), res.stderr)
        lock, err = res.stderr.decode().split("\n", 1)
        self.assertIn("Failed creating lock file %s\nAssuming session was unlocked\n" % lock,
                      err)
        self.assertIn("Ignoring non-existent lock file\n", err)
        self.assertIn("unlocked\n", self.logged())

    def test_resource_limits_leave_the_recording_whole_or_refuse(self):
        # (what, limit set before the session, "whole", "refused" or "either")
        cases = [
            ("hard file size limit", "ulimit -f 4096", "refused"),
            ("soft file size limit", "ulimit -S -f 1", "whole"),
            ("few descriptors", "ulimit -n 6", "either"),
            ("little memory", "ulimit -v 65536", "either"),
        ]
        output = "seq 1 3000; echo RAN"
        for what, limit, outcome in cases:
            with self.subTest(what):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                res = self.run_script('%s; $SESSION -c "%s" </dev/null' % (limit, output))
                if os.path.exists(self.log):
                    text = self.logged()  # every line a whole message
                else:
                    text = ""
                recorded = res.returncode == 0
                if outcome != "either":
                    self.assertEqual(recorded, outcome == "whole", res.stderr)
                if recorded:
                    self.assertIn(b"RAN", res.stdout)
                    self.assertTrue(text.endswith("2999\n3000\nRAN\n"), text[-100:])
                else:
                    self.assertNotIn(b"RAN", res.stdout)
                if outcome == "refused":
                    self.assertIn(b"Refusing to record under a file size limit", res.stderr)


if __name__ == "__main__":
    unittest.main()
