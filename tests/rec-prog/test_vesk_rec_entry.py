"""End-to-end tests of vesk-rec's entry: options, configuration layers and
their errors, the recorded command line and the exit statuses; a log that
stays whole (full file system, file size limits, two recorders sharing it)
and a syslog writer with nobody listening."""

import functools
import json
import os
import resource
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rec_harness as h  # noqa: E402

@functools.lru_cache(maxsize=None)
def usage():
    """vesk-rec's own usage text, without the line end --help adds to it (its
    option list is checked against the man page in tests/lib)."""
    res = h.run([h.built_program("rec-prog", "vesk-rec"), "--help"], h.harness.clean_env())
    return res.stdout.decode()[:-1]

# A complete configuration for the file writer; tests lay their own layers on it.
DEFAULT_CONF = {
    "latency": 10, "payload": 2048,
    "log": {"input": False, "output": True, "window": True},
    "limit": {"rate": 16384, "burst": 32768, "action": "pass"},
    "file": {"path": "/nonexistent/vesk-rec.log"},
    "syslog": {"facility": "authpriv", "priority": "info"},
    "writer": "file",
}

CMD_TAIL = ("Failed extracting configuration from options and arguments\n"
            "Failed retrieving configuration from command line\n")


class RecTreeTest(h.TempDirTest):
    """vesk-rec in a private build-style tree whose default configuration logs
    to rec.log in the test's directory."""

    def setUp(self):
        super().setUp()
        self.binary = h.built_program("rec-prog", "vesk-rec")
        self.log = os.path.join(self.tmp, "rec.log")
        default = dict(DEFAULT_CONF, file={"path": self.log})
        self.prog = h.make_tree(os.path.join(self.tmp, "tree"), self.binary, "vesk-rec",
                                default, {})
        self.env = h.clean_env(self.tmp)


class VeskRecEntryTest(RecTreeTest):
    def rec(self, *args, env=None, **kwargs):
        return h.run([self.prog, *args], env if env is not None else self.env,
                     cwd=self.tmp, **kwargs)

    def conf_of(self, *args, env=None):
        """The merged configuration that --configuration prints."""
        res = self.rec("--configuration", *args, env=env)
        self.assertEqual(res.returncode, 0, res.stderr)
        return json.loads(res.stdout)

    # Generic options

    def test_help_prints_the_usage_text(self):
        for args in (["--help"], ["-h"], ["-hyes"], ["--help=ON"], ["--help", "ls"]):
            with self.subTest(args=args):
                res = self.rec(*args)
                self.assertEqual((res.returncode, res.stdout.decode(), res.stderr),
                                 (0, usage() + "\n", b""))

    def test_help_disabled_does_not_print(self):
        res = self.rec("--help=no", "--version=off", "--configuration=false", "--", "true")
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))

    def test_version(self):
        for arg in ("-v", "--version"):
            res = self.rec(arg)
            self.assertEqual(res.returncode, 0)
            self.assertTrue(res.stdout.decode().startswith("vesk 14\n"), res.stdout)

    def test_configuration_prints_the_merged_object(self):
        conf = self.conf_of()
        expected = dict(DEFAULT_CONF, file={"path": self.log}, configuration=True, args=[])
        self.assertEqual(conf, expected)
        # The merged keys keep the order of the layers: the files' first.
        self.assertEqual(list(conf)[:2], ["latency", "payload"])

    def test_options_store_at_their_keys(self):
        conf = self.conf_of(
            "--latency=3", "--payload", "32", "-wsyslog", "--semaphore=/x/s",
            "--log-input", "--log-output=No", "--log-window=OFF", "--limit-rate=0",
            "--limit-burst= 7 ", "--limit-action=drop", "-o", "/x/log",
            "--syslog-facility=local7", "--syslog-priority=debug")
        self.assertEqual(conf["latency"], 3)
        self.assertEqual(conf["payload"], 32)
        self.assertEqual(conf["writer"], "syslog")
        self.assertEqual(conf["semaphore"], "/x/s")
        self.assertEqual(conf["log"], {"input": True, "output": False, "window": False})
        self.assertEqual(conf["limit"], {"rate": 0, "burst": 7, "action": "drop"})
        self.assertEqual(conf["file"], {"path": "/x/log"})
        self.assertEqual(conf["syslog"], {"facility": "local7", "priority": "debug"})

    def test_last_occurrence_wins(self):
        self.assertEqual(self.conf_of("--latency=3", "--latency=4")["latency"], 4)

    def test_parsing_stops_at_the_first_argument(self):
        conf = self.conf_of("ls", "--log-input=no")
        self.assertEqual(conf["args"], ["ls", "--log-input=no"])
        self.assertFalse(conf["log"]["input"])  # the default, untouched
        self.assertEqual(self.conf_of("--", "ls", "-l")["args"], ["ls", "-l"])
        # A boolean's value must be attached: a separate word is an argument.
        conf = self.conf_of("--log-input", "off")
        self.assertTrue(conf["log"]["input"])
        self.assertEqual(conf["args"], ["off"])

    # Option errors

    def test_option_errors(self):
        cases = [
            (["--latency=0"], "Invalid --latency option value: 0\n" + usage()),
            (["--latency=1x"], "Invalid --latency option value: 1x\n" + usage()),
            (["--latency="], "Invalid --latency option value: \n" + usage()),
            (["--payload=31"], "Invalid --payload option value: 31\n" + usage()),
            (["--limit-rate=-1"], "Invalid --limit-rate option value: -1\n" + usage()),
            (["--limit-burst=99999999999999999999"],
             "Invalid --limit-burst option value: 99999999999999999999\n" + usage()),
            (["-w", "journal"], "Invalid -w/--writer option value: journal\n" + usage()),
            (["--limit-action=Delay"], "Invalid --limit-action option value: Delay\n" + usage()),
            (["--syslog-facility=local8"],
             "Invalid --syslog-facility option value: local8\n" + usage()),
            (["--syslog-priority=none"],
             "Invalid --syslog-priority option value: none\n" + usage()),
            (["--log-input=maybe"], "Invalid --log-input option value: maybe,\n"
             "expecting yes/on/true or no/off/false\n" + usage()),
            (["-hx"], "Invalid -h/--help option value: x,\n"
             "expecting yes/on/true or no/off/false\n" + usage()),
            (["--latency"], "Option --latency argument is missing\n" + usage()),
            (["-o"], "Option -o/--file-path argument is missing\n" + usage()),
            (["-x"], "Unknown option encountered: -x\n" + usage()),
            (["--bogus"], "Unknown option encountered\n" + usage()),
            (["--help=yes", "--notice=x"], "Unknown option encountered\n" + usage()),
        ]
        for args, first in cases:
            with self.subTest(args=args):
                res = self.rec(*args)
                self.assertEqual(res.returncode, 1)
                self.assertEqual(res.stdout, b"")
                self.assertEqual(res.stderr.decode(), first + "\n" + CMD_TAIL)

    def test_payload_lower_limit_accepted(self):
        self.assertEqual(self.conf_of("--payload=32")["payload"], 32)

    # Configuration layers

    def test_environment_layers_and_precedence(self):
        extra = os.path.join(self.tmp, "extra.conf")
        h.write_json(extra, {"latency": 5, "payload": 100})
        env = h.clean_env(self.tmp, VESK_REC_CONF_FILE=extra,
                          VESK_REC_CONF_TEXT='{"latency": 7, "log": {"input": true}}')
        conf = self.conf_of(env=env)
        # Text overrides the file, the file overrides the files of the tree.
        self.assertEqual((conf["latency"], conf["payload"]), (7, 100))
        self.assertEqual(conf["log"], {"input": True, "output": True, "window": True})
        # The command line overrides everything.
        self.assertEqual(self.conf_of("--latency=9", env=env)["latency"], 9)

    def test_system_file_overrides_the_default_file(self):
        prog = h.make_tree(os.path.join(self.tmp, "t2"), self.binary, "vesk-rec",
                           DEFAULT_CONF, {"payload": 64, "syslog": {"priority": "err"}})
        res = h.run([prog, "--configuration"], self.env)
        conf = json.loads(res.stdout)
        self.assertEqual(conf["payload"], 64)
        self.assertEqual(conf["syslog"], {"facility": "authpriv", "priority": "err"})

    def test_environment_errors(self):
        bad_file = os.path.join(self.tmp, "bad.conf")
        with open(bad_file, "w", encoding="utf-8") as f:
            f.write('{"latency": ')
        missing = os.path.join(self.tmp, "missing.conf")
        tail = "Failed retrieving configuration from environment variables\n"
        text_tail = ("Failed validating configuration from the string\n"
                     "Failed parsing the contents of VESK_REC_CONF_TEXT environment variable\n"
                     + tail)
        cases = [
            ({"VESK_REC_CONF_TEXT": '{"semaphore": "/tmp/s"}'},
             'Unexpected node: "semaphore"\n' + text_tail),
            ({"VESK_REC_CONF_TEXT": '{"notice": "hi"}'}, 'Unexpected node: "notice"\n' + text_tail),
            ({"VESK_REC_CONF_TEXT": '{"args": []}'}, 'Unexpected node: "args"\n' + text_tail),
            ({"VESK_REC_CONF_TEXT": '[1]'}, "Invalid configuration type: array\n" + text_tail),
            ({"VESK_REC_CONF_TEXT": '{"latency": "10"}'},
             'Invalid "latency" type: string\n' + text_tail),
            ({"VESK_REC_CONF_TEXT": '{"latency": 0}'}, 'Invalid "latency" value: 0\n' + text_tail),
            ({"VESK_REC_CONF_TEXT": '{"writer": "File"}'},
             'Invalid "writer" value: File\n' + text_tail),
            ({"VESK_REC_CONF_TEXT": '{"log": {"input": 1}}'},
             'Invalid "input" type: int\nFailed to validate "log" section\n' + text_tail),
            ({"VESK_REC_CONF_TEXT": '{"limit": []}'}, 'Invalid "limit" type: array\n' + text_tail),
            ({"VESK_REC_CONF_FILE": missing},
             "No such file or directory\nFailed loading \"%s\"\n"
             "Failed loading the file referenced by VESK_REC_CONF_FILE environment variable\n"
             % missing + tail),
        ]
        for env_extra, expected in cases:
            with self.subTest(env=env_extra):
                res = self.rec("--", "true", env=h.clean_env(self.tmp, **env_extra))
                self.assertEqual(res.returncode, 1)
                self.assertEqual(res.stderr.decode(), expected)
        # Malformed text reports the parser's own description first.
        res = self.rec("true", env=h.clean_env(self.tmp, VESK_REC_CONF_TEXT="{"))
        lines = res.stderr.decode().splitlines()
        self.assertEqual(res.returncode, 1)
        self.assertEqual(lines[1:], ["Failed parsing the configuration string",
                                     "Failed parsing the contents of VESK_REC_CONF_TEXT "
                                     "environment variable",
                                     tail.strip()])
        res = self.rec("true", env=h.clean_env(self.tmp, VESK_REC_CONF_FILE=bad_file))
        self.assertEqual(res.returncode, 1)
        self.assertIn('Failed loading "%s"\n' % bad_file, res.stderr.decode())

    def test_file_errors(self):
        root = os.path.join(self.tmp, "t3")
        sys_path = os.path.join(root, "vesk-rec.conf")
        cases = [
            ({"semaphore": "/tmp/s"}, 'Unexpected node: "semaphore"\n'
             'Failed validating contents of "%s"\nFailed loading system configuration\n'
             % sys_path),
            # In a build tree the file must resolve before it is read.
            (None, "No such file or directory\nFailed finding system configuration\n"),
        ]
        for system, expected in cases:
            with self.subTest(system=system):
                if os.path.exists(sys_path):
                    os.unlink(sys_path)
                prog = h.make_tree(root, self.binary, "vesk-rec", DEFAULT_CONF, system)
                res = h.run([prog, "--", "true"], self.env)
                self.assertEqual((res.returncode, res.stderr.decode()), (1, expected))

    def test_build_tree_program_runs_as_is(self):
        res = h.run([self.binary, "--configuration"], self.env, cwd=self.tmp)
        self.assertEqual(res.returncode, 0, res.stderr)
        conf = json.loads(res.stdout)
        self.assertEqual(conf["writer"], "file")
        # It logs inside the build tree, not under /var/log.
        self.assertTrue(conf["file"]["path"].startswith(os.path.realpath(h.BUILD_DIR) + "/"),
                        conf["file"]["path"])

    def test_bare_name_found_through_path_reads_the_installed_files(self):
        installed = "/usr/share/vesk/vesk-rec.default.conf"
        if os.path.exists(installed):
            self.skipTest("an installed copy is present")
        env = h.clean_env(self.tmp, PATH=os.path.dirname(self.prog) + ":/usr/bin:/bin")
        res = h.run(["vesk-rec", "--configuration"], env, cwd=self.tmp)
        self.assertEqual((res.returncode, res.stderr.decode()),
                         (1, 'No such file or directory\nFailed loading "%s"\n'
                          "Failed loading default configuration\n" % installed))

    def test_missing_default_file_fails(self):
        prog = h.make_tree(os.path.join(self.tmp, "t4"), self.binary, "vesk-rec", None, {})
        res = h.run([prog, "true"], self.env)
        self.assertEqual(res.returncode, 1)
        self.assertTrue(res.stderr.decode().endswith("Failed finding default configuration\n"),
                        res.stderr)

    def test_needed_key_missing_is_reported_where_used(self):
        prog = h.make_tree(os.path.join(self.tmp, "t5"), self.binary, "vesk-rec",
                           {"payload": 2048}, {})
        res = h.run([prog, "true"], self.env)
        self.assertEqual(res.returncode, 1)
        self.assertIn("Log latency is not specified\n", res.stderr.decode())

    # Locale

    def test_ascii_locale_warns_and_records(self):
        res = self.rec("--", "printf", "ok", env=h.clean_env(self.tmp, LANG="C"))
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stderr.decode(), "Locale charset is ANSI_X3.4-1968 (ASCII)\n"
                         "Assuming locale environment is lost and charset is UTF-8\n")
        self.assertEqual(res.stdout, b"ok")

    def test_other_charset_fails(self):
        locales = os.path.join(self.tmp, "locales")
        os.mkdir(locales)
        made = h.run(["localedef", "-f", "ISO-8859-1", "-i", "en_US",
                      os.path.join(locales, "en_US.ISO-8859-1")], self.env)
        if made.returncode != 0:
            self.skipTest("cannot build a Latin-1 locale here")
        # glibc keeps the LOCPATH list it splits for good, which the leak
        # checker would report.
        env = h.clean_env(self.tmp, LOCPATH=locales, LANG="en_US.ISO-8859-1",
                          ASAN_OPTIONS="detect_leaks=0")
        res = self.rec("--", "true", env=env)
        self.assertEqual((res.returncode, res.stderr.decode()),
                         (1, "Unsupported locale charset: ISO-8859-1\n"))

    # The recorded command line and exit statuses

    def test_records_the_program_found_through_path(self):
        res = self.rec("--log-output", "--", "printf", "%s|", "a", "-l")
        self.assertEqual((res.returncode, res.stdout), (0, b"a|-l|"), res.stderr)
        self.assertEqual(h.logged_output(h.read_log(self.log)), "a|-l|")

    def test_no_arguments_records_the_shell_with_its_path_alone(self):
        shell = os.path.join(self.tmp, "show-args")
        with open(shell, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nprintf "[%s]" "$0" "$@"\n')
        os.chmod(shell, 0o755)
        res = self.rec(env=h.clean_env(self.tmp, SHELL=shell))
        self.assertEqual((res.returncode, res.stdout.decode()), (0, "[%s]" % shell), res.stderr)

    def test_no_arguments_and_no_shell_uses_the_password_entry(self):
        res = self.rec("--configuration", env=h.clean_env(self.tmp, SHELL=None))
        self.assertEqual(res.returncode, 0)  # nothing is needed before recording
        # The user's login shell: run it with a command on its input.
        res = self.rec(env=h.clean_env(self.tmp, SHELL=None), input_bytes=b"echo via-passwd\n")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn(b"via-passwd", res.stdout)

    def test_exit_statuses(self):
        cases = [
            (["sh", "-c", "exit 3"], 3),
            (["sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM),
            (["/nonexistent/program"], 127),
            (["true"], 0),
        ]
        for argv, status in cases:
            with self.subTest(argv=argv):
                res = self.rec("--", *argv)
                self.assertEqual(res.returncode, status, res.stderr)

    def test_unexecutable_program_reports_the_path(self):
        res = self.rec("/nonexistent/program")
        self.assertEqual(res.returncode, 127)
        # Through pipes the child's standard error is recorded output.
        self.assertIn(b"Failed executing /nonexistent/program", res.stdout + res.stderr)

    def test_closed_standard_descriptors_stay_closed_for_the_program(self):
        # The program reports which of its standard descriptors are open in a
        # file, then writes to its standard error.
        report = os.path.join(self.tmp, "report")
        probe = ("r=; for fd in 0 1 2; do if [ -e /proc/self/fd/$fd ]; then r=${r}o; "
                 "else r=${r}c; fi; done; echo $r > %s; echo err >&2; exit 0" % report)
        # Without a terminal the program gets pipes only for the open sides,
        # and its standard error shares the output pipe.
        cases = [("exec <&-;", "coo\n"), ("exec >&-;", "occ\n"), ("exec 2>&-;", "ooo\n")]
        for close, seen in cases:
            with self.subTest(close=close):
                res = h.run(["/bin/sh", "-c", close + ' exec "$0" -- sh -c "$1"', self.prog,
                             probe], self.env, cwd=self.tmp)
                self.assertEqual(res.returncode, 0, res.stderr)
                with open(report, encoding="ascii") as f:
                    self.assertEqual(f.read(), seen)
        # What the recorder opened did not take the closed numbers: the log
        # holds just the two recordings that had an output side.
        self.assertEqual(h.logged_output(h.read_log(self.log)), "err\nerr\n")

    def test_under_a_terminal(self):
        child = h.spawn([self.prog, "--", "sh", "-c", "tty >/dev/null && echo on-a-tty"],
                        self.env, cwd=self.tmp)
        out, status, _ = h.finish(child)
        self.assertEqual(status, 0, out)
        self.assertIn(b"on-a-tty", out)
        self.assertIn("on-a-tty", h.logged_output(h.read_log(self.log)))


# Two recorders sharing one log on a small file system of its own (a tmpfs
# in a private mount namespace) until it is full; the log is copied out.
FULL_DISK_SCRIPT = r"""
set -u
mount -t tmpfs -o size=96k vesk-full "$DISK"
for who in a b; do
    "$PROG" -o "$DISK/log" --latency=1 -- sh -c 'seq 1 40000' >/dev/null 2>"$OUT.$who.err" &
done
wait
cp "$DISK/log" "$OUT"
"""

# With the system logger's socket (if there is one) unreachable.
NO_LOGGER_SCRIPT = r"""
set -eu
if [ -e /dev/log ]; then mount --bind /dev/null /dev/log; fi
exec "$@"
"""


class WholeLogTest(RecTreeTest):
    """A message is in the log whole or not at all, and a log that cannot
    take messages is refused before anything runs unrecorded."""

    def assert_whole_lines(self, path):
        with open(path, "rb") as f:
            data = f.read()
        self.assertTrue(data == b"" or data.endswith(b"\n"), data[-80:])
        return [json.loads(line) for line in data.splitlines()]  # each line a message

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root to mount")
    def test_a_full_file_system_leaves_only_whole_messages(self):
        disk = os.path.join(self.tmp, "disk")
        os.mkdir(disk)
        out = os.path.join(self.tmp, "copied.log")
        env = dict(self.env, PROG=self.prog, DISK=disk, OUT=out)
        res = h.run(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                     FULL_DISK_SCRIPT], env, cwd=self.tmp)
        self.assertEqual(res.returncode, 0, res.stderr)
        messages = self.assert_whole_lines(out)
        self.assertGreater(len(messages), 1)
        errors = ""
        for who in "ab":
            with open(out + "." + who + ".err", encoding="utf-8") as f:
                errors += f.read()
        # The disk filled under a write or a latency flush; either ends that recording.
        self.assertIn("No space left on device\nFailed ", errors)
        # Each recording's messages are in order with none missing up to
        # where its log ended.
        for rec in {m["rec"] for m in messages}:
            ids = [m["id"] for m in messages if m["rec"] == rec]
            self.assertEqual(ids, list(range(ids[0], ids[0] + len(ids))))

    def test_file_size_limits(self):
        # (what, soft, hard, recorded whole)
        unlimited = resource.RLIM_INFINITY
        cases = [
            ("soft limit below the log: lifted for the recorder", 1024, unlimited, True),
            ("hard limit: refused before the program runs", 1 << 20, 1 << 20, False),
        ]
        for what, soft, hard, whole in cases:
            with self.subTest(what):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                res = self.rec_limited(soft, hard, "sh", "-c", "seq 1 3000; echo RAN")
                if whole:
                    self.assertEqual(res.returncode, 0, res.stderr)
                    messages = self.assert_whole_lines(self.log)
                    self.assertTrue(h.logged_output(messages).endswith("3000\nRAN\n"))
                else:
                    self.assertEqual(res.returncode, 1)
                    self.assertNotIn(b"RAN", res.stdout)
                    self.assertIn(b"Refusing to record under a file size limit (ulimit -f)",
                                  res.stderr)
                    self.assertFalse(os.path.exists(self.log))

    def rec_limited(self, soft, hard, *args):
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        return h.run([self.prog, *args], self.env, cwd=self.tmp, preexec_fn=limit)

    def test_syslog_with_nobody_listening_is_refused(self):
        argv = [self.prog, "-w", "syslog", "--", "echo", "RAN"]
        if os.path.exists("/dev/log"):
            if os.geteuid() != 0 or not shutil.which("unshare"):
                self.skipTest("a system logger listens here; hiding it needs root")
            argv = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    NO_LOGGER_SCRIPT, "sh", *argv]
        res = h.run(argv, self.env, cwd=self.tmp)
        self.assertEqual(res.returncode, 1)
        self.assertNotIn(b"RAN", res.stdout)
        self.assertIn(b"Failed connecting to syslog socket /dev/log\n", res.stderr)


if __name__ == "__main__":
    unittest.main()
