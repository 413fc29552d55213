"""End-to-end tests of vesk-rec-session: the shell command line and program
names, and (as root) a set-user-ID installation with its own test users:
the privilege model, ignored outside configuration and the session lock."""

import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "rec-prog"))
import rec_harness as h  # noqa: E402

NAME = "vesk-rec-session"
LOCK_DIR = "/usr/var/run/vesk"

USAGE = (
    "Usage: vesk-rec-session [OPTION...] [CMD_FILE [CMD_ARG...]]\n"
    "   or: vesk-rec-session -c [OPTION...] CMD_STRING [CMD_NAME [CMD_ARG...]]\n"
    "Start a shell and log terminal I/O.\n"
    "\n"
    "General options:\n"
    "    -h, --help                     Output a command-line usage message and exit\n"
    "    -v, --version                  Output version information and exit\n"
    "    --configuration                Output program configuration in JSON and exit\n"
    "    -l, --login                    Make the shell a login shell\n"
    "    -i, --interactive              Make the shell an interactive shell\n"
    "    -c, --command                  Execute shell commands\n"
    "\n")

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


def session_id():
    with open("/proc/self/sessionid", encoding="ascii") as f:
        return int(f.read())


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
        self.assertEqual(res.stdout.decode(), USAGE + "\n")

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
        self.assertEqual(res.stdout.decode(), USAGE + "\n")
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
            (["-x"], "Unknown option encountered: -x\n" + USAGE + "\n" + CMD_TAIL),
            (["--semaphore=/tmp/s"], "Unknown option encountered\n" + USAGE + "\n" + CMD_TAIL),
            (["-cmaybe", "x"], "Invalid -c/--command option value: maybe,\n"
             "expecting yes/on/true or no/off/false\n" + USAGE + "\n" + CMD_TAIL),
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


@unittest.skipUnless(os.geteuid() == 0, "needs root to create users and a set-user-ID program")
class PrivilegedSessionTest(unittest.TestCase):
    """A set-user-ID installation in a private directory, run by a test user."""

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
        # Class clean-ups run even when this set-up fails half-way.
        tag = uuid.uuid4().hex[:6]
        cls.user = cls.add_user("vtu" + tag)       # the recorded user
        cls.recorder = cls.add_user("vtr" + tag)   # the recording identity
        cls.root = h.tempfile.mkdtemp(prefix="vesk-session-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        os.chmod(cls.root, 0o755)
        cls.logs = os.path.join(cls.root, "logs")
        os.mkdir(cls.logs)
        os.chown(cls.logs, cls.recorder.pw_uid, cls.recorder.pw_gid)
        cls.log = os.path.join(cls.logs, "session.log")
        # The user's own files: a place to write and a home.
        cls.home = os.path.join(cls.root, "home")
        os.mkdir(cls.home)
        os.chown(cls.home, cls.user.pw_uid, cls.user.pw_gid)
        tree = os.path.join(cls.root, "inst")
        # The log path comes from the system file, over the default file's.
        cls.prog = h.make_tree(tree, setuid_binary, NAME,
                               session_conf(os.path.join(cls.logs, "default.log")),
                               {"file": {"path": cls.log}})
        os.chown(cls.prog, cls.recorder.pw_uid, cls.recorder.pw_gid)
        os.chmod(cls.prog, 0o4755)
        cls.addClassCleanup(cls.give_back_lock_dir, cls.take_lock_dir())

    @classmethod
    def add_user(cls, name):
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/bin/sh",
                        "--user-group", name], check=True)
        cls.addClassCleanup(subprocess.run, ["userdel", name], check=False,
                            stderr=subprocess.DEVNULL)
        return pwd.getpwnam(name)

    @classmethod
    def take_lock_dir(cls):
        """Makes the lock directory the recording identity's for the tests;
        returns what to put back."""
        if not os.path.isdir(LOCK_DIR):
            os.makedirs(LOCK_DIR)
            made = True
            st = None
        else:
            made = False
            st = os.stat(LOCK_DIR)
        os.chown(LOCK_DIR, cls.recorder.pw_uid, cls.recorder.pw_gid)
        os.chmod(LOCK_DIR, 0o755)
        return made, st

    @classmethod
    def give_back_lock_dir(cls, state):
        made, st = state
        if made:
            shutil.rmtree(LOCK_DIR, ignore_errors=True)
            for parent in ("/usr/var/run", "/usr/var"):
                try:
                    os.rmdir(parent)
                except OSError:
                    break
        else:
            os.chown(LOCK_DIR, st.st_uid, st.st_gid)
            os.chmod(LOCK_DIR, stat.S_IMODE(st.st_mode))

    def setUp(self):
        if os.path.exists(self.log):
            os.unlink(self.log)
        self.lock = os.path.join(LOCK_DIR, "session.%u.lock" % session_id())
        self.assertFalse(os.path.exists(self.lock), "a stale lock would stop recording")
        self.env = h.clean_env(self.home)

    def as_user(self, argv):
        u = self.user
        return ["setpriv", "--reuid=%d" % u.pw_uid, "--regid=%d" % u.pw_gid, "--init-groups",
                "--", *argv]

    def run_user(self, argv, env=None):
        return h.run(self.as_user(argv), env or self.env, cwd=self.home)

    def session_pty(self, *args, env=None):
        child = h.spawn(self.as_user([self.prog, *args]), env or self.env, cwd=self.home)
        return h.finish(child)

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

    def test_shell_cannot_regain_the_recording_identity(self):
        out, status, _ = self.session_pty(
            "-c", "grep -E '^(Uid|Gid):' /proc/self/status; grep '^Uid:' /proc/$PPID/status")
        self.assertEqual(status, 0, out)
        u, r = self.user, self.recorder
        # Real, effective, saved and file-system IDs of the shell: all the user's.
        self.assertIn(("Uid:\t%d\t%d\t%d\t%d\r\n" % ((u.pw_uid,) * 4)).encode(), out)
        self.assertIn(("Gid:\t%d\t%d\t%d\t%d\r\n" % ((u.pw_gid,) * 4)).encode(), out)
        # The recorder, its parent, keeps the recording identity as effective.
        self.assertIn(("Uid:\t%d\t%d\t%d\t%d\r\n" % (u.pw_uid, r.pw_uid, r.pw_uid, r.pw_uid))
                      .encode(), out)

    def test_as_the_login_shell_of_the_user(self):
        # su starts a login shell with a leading dash in its name and -c.
        subprocess.run(["usermod", "--shell", self.prog, self.user.pw_name], check=True)
        try:
            res = h.run(["su", "-", self.user.pw_name, "-c", 'printf "%s:" "$0"; id -u'],
                        self.env, cwd=self.home)
        finally:
            subprocess.run(["usermod", "--shell", "/bin/sh", self.user.pw_name], check=True)
        shown = "-sh:%d\n" % self.user.pw_uid
        self.assertEqual((res.returncode, res.stdout.decode()), (0, shown), res.stderr)
        self.assertIn(shown, h.logged_output(h.read_log(self.log)))

    def test_outside_configuration_is_ignored(self):
        evil_log = os.path.join(self.home, "evil.log")
        evil_conf = os.path.join(self.home, "evil.conf")
        h.write_json(evil_conf, {"file": {"path": evil_log}})
        # A tree of the user's making with its own configuration files.
        fake = os.path.join(self.home, "fake")
        fake_prog = h.make_tree(fake, self.binary, NAME, session_conf(evil_log), {})
        for path in (fake, os.path.dirname(fake_prog), fake_prog):
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
        env = h.clean_env(self.home, VESK_REC_SESSION_CONF_FILE=evil_conf,
                          VESK_REC_SESSION_CONF_TEXT=json.dumps({"file": {"path": evil_log}}))
        cases = [
            ("environment", env, self.prog),
            ("argv[0] in a .libs folder", self.env, fake_prog),
            ("malformed text", h.clean_env(self.home, VESK_REC_SESSION_CONF_TEXT="{"), self.prog),
        ]
        for what, case_env, argv0 in cases:
            with self.subTest(what):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                res = self.run_user(with_argv0(argv0, [self.prog, "-c", "echo recorded"]),
                                    env=case_env)
                self.assertEqual((res.returncode, res.stdout), (0, b"recorded\n"), res.stderr)
                self.assertFalse(os.path.exists(evil_log))
                self.assertIn("recorded\n", h.logged_output(h.read_log(self.log)))

    def test_environment_is_honoured_when_not_privileged(self):
        # The same program without the set-user-ID bit reads the environment.
        plain = h.make_tree(os.path.join(self.home, "plain"), self.binary, NAME,
                            session_conf(os.path.join(self.home, "unused.log")), {})
        mine = os.path.join(self.home, "mine.log")
        env = h.clean_env(self.home, VESK_REC_SESSION_CONF_TEXT=json.dumps({"file": {"path": mine}}))
        res = self.run_user([plain, "-c", "echo plain"], env=env)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("plain\n", h.logged_output(h.read_log(mine)))

    def test_a_recorded_session_is_recorded_once(self):
        inner = "ls %s; %s -c 'echo inner'" % (LOCK_DIR, self.prog)
        out, status, _ = self.session_pty("-c", inner)
        self.assertEqual(status, 0, out)
        self.assertIn(os.path.basename(self.lock).encode(), out)
        self.assertIn(b"inner", out)
        self.assertFalse(os.path.exists(self.lock))
        messages = h.read_log(self.log)
        self.assertEqual(len({m["rec"] for m in messages}), 1)
        self.assertIn("inner", h.logged_output(messages))

    def test_missing_lock_directory_warns_and_records(self):
        aside = LOCK_DIR + ".aside-" + uuid.uuid4().hex[:6]
        os.rename(LOCK_DIR, aside)
        try:
            res = self.run_user([self.prog, "-c", "echo unlocked"])
        finally:
            os.rename(aside, LOCK_DIR)
        self.assertEqual((res.returncode, res.stdout), (0, b"unlocked\n"), res.stderr)
        err = res.stderr.decode()
        self.assertIn("Failed creating lock file %s\nAssuming session was unlocked\n" % self.lock,
                      err)
        self.assertIn("Ignoring non-existent lock file\n", err)
        self.assertIn("unlocked\n", h.logged_output(h.read_log(self.log)))


if __name__ == "__main__":
    unittest.main()
