"""vesk-play's command line and configuration files: the usage text, the
generic options, and the exact messages and exit statuses of bad options,
bad files and incomplete reader settings."""

import functools
import json
import os
import shutil
import subprocess
import unittest

from playtest import PLAYER, PlayerTest, RESET, env, make_tree, message, run

@functools.lru_cache(maxsize=None)
def usage():
    """The player's own usage text, without the line end --help adds to it
    (its option list is checked against the man page in tests/lib)."""
    return run([PLAYER, "--help"], env(), timeout=60).stdout.decode()[:-1]

CMD_FAILED = ("Failed extracting configuration from options and arguments\n"
              "Failed retrieving configuration from command line\n")
TAIL = RESET + b"\n"


class Conf(PlayerTest):

    def setUp(self):
        super().setUp()
        self.write_log(message(1, 0, ">3", "hi\n"))

    def private_player(self, default, system):
        """A copy of the player in a build-tree layout of our own, with the
        two configuration files given."""
        return make_tree(os.path.join(self.dir, "tree"), PLAYER, "vesk-play", default, system)

    def run_private(self, default, system, *args):
        player = self.private_player(default, system)
        p = run([player] + list(args), env(), timeout=60)
        return p.returncode, p.stdout, p.stderr.decode()

    def test_help_and_version(self):
        for args in (["--help"], ["-h"], ["-hyes", "-r", "es"], ["--help=ON", "-v"]):
            with self.subTest(args):
                status, out, err = self.run_plain(*args, log=False)
                self.assertEqual((status, err), (0, b""))
                # Into a pipe: exactly the text, no terminal reset after it.
                self.assertEqual(out, usage().encode() + b"\n")
        status, out, err = self.run_plain("--version", log=False)
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.startswith(b"vesk 14\n"))
        self.assertTrue(out.endswith(b"\n") and b"\x1b" not in out)
        # On a terminal the reset still follows.
        tty = self.play("--help", log=False)
        self.assertEqual(tty.finish(), (0, None))
        self.assertTrue(tty.data.endswith(TAIL.replace(b"\n", b"\r\n")), tty.data[-40:])

    def test_configuration_pipes_into_a_json_tool(self):
        p = subprocess.run("%s --configuration -i log | /usr/bin/python3 -m json.tool"
                           % PLAYER, shell=True, capture_output=True, cwd=self.dir, env=env())
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(json.loads(p.stdout)["file"], {"path": "log"})

    def test_configuration_shows_the_merged_layers(self):
        status, out, err = self.run_plain("--configuration", "-s", "1.5", "--lax=no",
                                          "-m", "rec-1")
        self.assertEqual((status, err), (0, b""))
        conf = json.loads(out)
        self.assertEqual(conf, {"reader": "file", "persist": False, "lax": False,
                                "file": {"path": self.log, "match": "rec-1"},
                                "configuration": True, "speed": 1.5, "args": []})

    def test_option_errors(self):
        cases = [
            (["-s", "-1"], "Invalid -s/--speed option value: -1\n" + usage() + "\n"),
            (["-s", "2x"], "Invalid -s/--speed option value: 2x\n" + usage() + "\n"),
            (["--speed="], "Invalid -s/--speed option value: \n" + usage() + "\n"),
            (["-r", "ES"], "Invalid -r/--reader option value: ES\n" + usage() + "\n"),
            (["--follow=maybe"], "Invalid -f/--follow option value: maybe,\n"
             "expecting yes/on/true or no/off/false\n" + usage() + "\n"),
            (["-g"], "Option -g/--goto argument is missing\n" + usage() + "\n"),
            (["--es-query"], "Option --es-query argument is missing\n" + usage() + "\n"),
            (["--es-paging=deep"], "Invalid --es-paging option value: deep\n" + usage() + "\n"),
            (["-x"], "Unknown option encountered: -x\n" + usage() + "\n"),
            (["--bogus"], "Unknown option encountered\n" + usage() + "\n"),
        ]
        for args, first in cases:
            with self.subTest(args):
                status, out, err = self.run_plain(*args)
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(err.decode(), first + CMD_FAILED)

    def test_accepted_speeds(self):
        for speed in ("1.5", "0", " 2 ", "1e1"):
            with self.subTest(speed):
                status, out, err = self.run_plain("-g", "end", "-s", speed)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(out, b"hi\n" + TAIL)

    def test_positional_argument_stops_playback(self):
        status, out, err = self.run_plain(self.log, log=False)
        self.assertEqual((status, out), (1, TAIL))
        self.assertEqual(err.decode(), "Positional arguments are not accepted\n" + usage() + "\n")

    def test_settings_checked_when_playback_starts(self):
        missing = os.path.join(self.dir, "missing")
        cases = [
            ([], "File reader parameters are not specified\nFailed creating log source\n"),
            (["-m", "x"], "Log file path is not specified\nFailed creating log source\n"),
            (["-i", missing], "No such file or directory\nFailed opening log file \"%s\"\n"
             "Failed creating log source\n" % missing),
            (["-r", "es"], "Elasticsearch reader parameters are not specified\n"
             "Failed creating log source\n"),
            (["-r", "es", "--es-query=x"], "Elasticsearch base URL is not specified\n"
             "Failed creating log source\n"),
            (["-r", "es", "--es-baseurl=http://h/i?x"], "Invalid Elasticsearch base URL: "
             "http://h/i?x\nFailed creating log source\n"),
            (["-r", "es", "--es-baseurl=http://h/i"], "Elasticsearch query is not specified\n"
             "Failed creating log source\n"),
            (["-i", self.log, "-g", "1:2:3:4"], "Failed parsing timestamp to go to: 1:2:3:4\n"),
        ]
        for args, expected in cases:
            with self.subTest(args):
                status, out, err = self.run_plain(*args, log=False)
                self.assertEqual((status, out), (1, TAIL))
                self.assertEqual(err.decode(), expected)

    def test_configuration_files(self):
        good = '{"reader": "file"}'
        sys_path = os.path.join(self.dir, "tree", "vesk-play.conf")
        def_path = os.path.join(self.dir, "tree", "vesk-play.default.conf")
        cases = [
            ("speed in a file", good, '{"speed": 2.0}',
             'Unexpected node: "speed"\nInvalid contents of "%s"\n'
             "Failed loading system configuration\n" % sys_path),
            ("follow in a file", good, '{"follow": true}',
             'Unexpected node: "follow"\nInvalid contents of "%s"\n'
             "Failed loading system configuration\n" % sys_path),
            ("goto in the default file", '{"goto": "end"}', "{}",
             'Unexpected node: "goto"\nInvalid contents of "%s"\n'
             "Failed loading default configuration\n" % def_path),
            ("wrong type", good, '{"persist": "yes"}',
             'Invalid "persist" type: string\nInvalid contents of "%s"\n'
             "Failed loading system configuration\n" % sys_path),
            ("reader word", good, '{"reader": "ES"}',
             'Invalid "reader" value: ES\nInvalid contents of "%s"\n'
             "Failed loading system configuration\n" % sys_path),
            ("section key", good, '{"file": {"path": "x", "size": 4}}',
             'Unexpected node: "size"\nFailed to validate "file" section\n'
             'Invalid contents of "%s"\nFailed loading system configuration\n' % sys_path),
            ("page size", good, '{"es": {"size": 0}}',
             'Invalid "size" value: 0\nFailed to validate "es" section\n'
             'Invalid contents of "%s"\nFailed loading system configuration\n' % sys_path),
            ("paging word", good, '{"es": {"paging": "deep"}}',
             'Invalid "paging" value: deep\nFailed to validate "es" section\n'
             'Invalid contents of "%s"\nFailed loading system configuration\n' % sys_path),
            ("time-out type", good, '{"es": {"connect_timeout": "1"}}',
             'Invalid "connect_timeout" type: string\nFailed to validate "es" section\n'
             'Invalid contents of "%s"\nFailed loading system configuration\n' % sys_path),
            ("section type", good, '{"es": []}',
             'Invalid "es" type: array\nInvalid contents of "%s"\n'
             "Failed loading system configuration\n" % sys_path),
        ]
        for name, default, system, expected in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.dir, "tree"), ignore_errors=True)
                status, out, err = self.run_private(default, system, "-i", self.log)
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(err, expected)

    def test_files_may_set_reader_sections_persist_and_lax(self):
        system = json.dumps({"reader": "file", "persist": True, "lax": True,
                             "file": {"path": self.log}, "es": {"baseurl": "http://h/i",
                                                              "query": "*", "verbose": True,
                                                              "paging": "after", "size": 500,
                                                              "cacert": "/x.pem",
                                                              "connect_timeout": 3,
                                                              "low_speed_time": 4}})
        status, out, err = self.run_private('{"reader": "es"}', system, "-g", "end")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, b"hi\n" + TAIL)

    def test_missing_or_malformed_files(self):
        player = self.private_player("{", "{}")
        def_path = os.path.join(self.dir, "tree", "vesk-play.default.conf")
        p = run([player], env(), timeout=60)
        self.assertEqual((p.returncode, p.stdout), (1, b""))
        lines = p.stderr.decode().splitlines()
        self.assertEqual(lines[-2:], ['Failed loading "%s"' % def_path,
                                      "Failed loading default configuration"])
        os.unlink(os.path.join(self.dir, "tree", "vesk-play.conf"))
        with open(def_path, "w") as f:
            f.write("{}")
        p = run([player], env(), timeout=60)
        self.assertEqual((p.returncode, p.stdout), (1, b""))
        self.assertEqual(p.stderr.decode(), "No such file or directory\n"
                         "Failed finding system configuration\n")

    def test_ascii_locale_plays_with_warnings(self):
        status, out, err = self.run_plain("-g", "end", environ=env(LC_ALL="C"))
        self.assertEqual(status, 0)
        self.assertEqual(out, b"hi\n" + TAIL)
        self.assertEqual(err.decode(), "Locale charset is ANSI_X3.4-1968 (ASCII)\n"
                         "Assuming locale environment is lost and charset is UTF-8\n")


if __name__ == "__main__":
    unittest.main()
