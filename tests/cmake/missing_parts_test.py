#!/usr/bin/python3
"""A part of the tree that the build names but cannot find stops the
configuration with CMake's error naming it, instead of a build that silently
leaves a program, its tests or a source file out."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from harness import SOURCE_DIR as SOURCE, private_dir  # noqa: E402

# (part left out, a text of the error that names it)
CASES = [
    ("rec", 'add_subdirectory given source "rec" which is not an existing directory'),
    ("web", 'add_subdirectory given source "web" which is not an existing directory'),
    ("tests/road", 'add_subdirectory given source "tests/road" which is not an existing'),
    ("tests/play/reading", 'add_subdirectory given source "reading" which is not an existing'),
    ("play/program.cmake", "include could not find requested file"),
    ("rec/tty_source.cpp", "Cannot find source file:\n\n    tty_source.cpp"),
    ("play/keys.cpp", "Cannot find source file:\n\n    keys.cpp"),
]


def mirror_without(src, dst, left_out):
    """Builds dst as src through symbolic links, without the relative path
    left_out: the directories on the way to it are real, all else links."""
    head, _, rest = left_out.partition("/")
    os.mkdir(dst)
    for name in os.listdir(src):
        if name == "build" and src == SOURCE:
            continue
        if name == head:
            if rest:
                mirror_without(os.path.join(src, name), os.path.join(dst, name), rest)
            continue
        os.symlink(os.path.join(src, name), os.path.join(dst, name))


class MissingParts(unittest.TestCase):
    def setUp(self):
        self.dir = private_dir(self, "vesk-cmake-")

    def test_a_missing_part_is_a_configure_error(self):
        for n, (part, error) in enumerate(CASES):
            with self.subTest(part=part):
                src = os.path.join(self.dir, "src%d" % n)
                mirror_without(SOURCE, src, part)
                self.assertFalse(os.path.lexists(os.path.join(src, part)))
                build = os.path.join(self.dir, "b%d" % n)
                run = subprocess.run(["cmake", "-S", src, "-B", build],
                                     capture_output=True, text=True, timeout=120)
                self.assertNotEqual(run.returncode, 0, run.stdout)
                self.assertIn(error, run.stderr)
                # No build system to run.
                self.assertFalse(os.path.exists(os.path.join(build, "Makefile")))


if __name__ == "__main__":
    unittest.main()
