"""The usage text of each terminal program, as its option table makes it,
against the OPTIONS section of its man page: the same option forms in the
same order and the same groups, so that neither lists an option the other
lacks."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

PROGRAMS = [
    ("rec-prog", "vesk-rec", "vesk-rec.8"),
    ("rec-session", "vesk-rec-session", "vesk-rec-session.8"),
    ("play", "vesk-play", "vesk-play.1"),
]

# An option line of a usage text: four spaces, the forms, two or more spaces.
USAGE_OPTION = re.compile(r"^    (-\S+(?:, -\S+)?)  +\S")
# A tag of the man page's OPTIONS section as groff sets it: seven spaces and
# the forms, alone or followed by two or more spaces and the description.
MAN_OPTION = re.compile(r"^       (-\S+(?:, -\S+)?)(?:  +\S.*)?$")


# A group heading of a usage text, and a subsection title of the man page.
USAGE_GROUP = re.compile(r"^([A-Z][^:]*):$")
MAN_GROUP = re.compile(r"^   ([A-Z].*)$")


def usage_groups(text):
    return [m.group(1) for m in map(USAGE_GROUP.match, text.splitlines()) if m]


def usage_options(text):
    return [m.group(1) for m in map(USAGE_OPTION.match, text.splitlines()) if m]


def man_section(page):
    """The rendered OPTIONS section of a man page."""
    rendered = subprocess.run(
        ["groff", "-man", "-Tutf8", "-P-cbou", page], check=True, capture_output=True,
        env=harness.clean_env(), timeout=harness.TIMEOUT).stdout.decode()
    section = re.search(r"^OPTIONS\n(.*?)^\S", rendered, re.S | re.M)
    if section is None:
        raise AssertionError("%s has no OPTIONS section" % page)
    return section.group(1).splitlines()


def man_options(lines):
    return [m.group(1) for m in map(MAN_OPTION.match, lines) if m]


def man_groups(lines):
    return [m.group(1) for m in map(MAN_GROUP.match, lines) if m]


class UsageMatchesManPage(unittest.TestCase):
    def test_every_program(self):
        for folder, name, page in PROGRAMS:
            with self.subTest(program=name):
                prog = harness.built_program(folder, name)
                res = harness.run([prog, "--help"], harness.clean_env())
                self.assertEqual((res.returncode, res.stderr), (0, b""))
                usage = res.stdout.decode()
                self.assertTrue(usage.startswith("Usage: %s " % name), usage)
                self.assertTrue(usage.endswith("\n\n"), usage)
                forms = usage_options(usage)
                self.assertGreater(len(forms), 3, usage)
                man = man_section(os.path.join(harness.SOURCE_DIR, folder, page))
                self.assertEqual(forms, man_options(man))
                # The groups are the page's subsections; a page without any
                # has one group.
                self.assertEqual(usage_groups(usage), man_groups(man) or ["General options"])

    def test_the_check_sees_a_renamed_option(self):
        # The check itself: an option left out of either side, or spelt
        # differently, makes the lists differ.
        usage = ("Usage: x\n\nGeneral options:\n"
                 "    -h, --help                     Help\n"
                 "    --lax                          Lax\n"
                 "    --log-input[=BOOL]             Input\n\n")
        self.assertEqual(usage_options(usage), ["-h, --help", "--lax", "--log-input[=BOOL]"])
        self.assertNotEqual(usage_options(usage.replace("--lax ", "--lux ")),
                            usage_options(usage))
        self.assertEqual(usage_groups(usage), ["General options"])


if __name__ == "__main__":
    unittest.main()
