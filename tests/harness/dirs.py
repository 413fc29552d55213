"""Private temporary directories and the files tests lay out in them."""

import json
import os
import shutil
import tempfile
import unittest


def private_dir(test=None, prefix="vesk-e2e-", mode=None, parent=None):
    """A new directory whose name carries the process id, in parent (default: the
    system's temporary folder); removed when test (a TestCase) cleans up, else
    the caller's to remove. mode: chmod it (0o755 when other users must reach
    inside)."""
    path = tempfile.mkdtemp(prefix="%s%d-" % (prefix, os.getpid()), dir=parent)
    if mode is not None:
        os.chmod(path, mode)
    if test is not None:
        test.addCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


class TempDirTest(unittest.TestCase):
    """Each test works in its own private directory, self.tmp, which other users
    may enter."""

    tmp_prefix = "vesk-e2e-"

    def setUp(self):
        self.tmp = private_dir(self, self.tmp_prefix, mode=0o755)


class TempClassTest(unittest.TestCase):
    """The tests of a class share one private directory, cls.tmp."""

    tmp_prefix = "vesk-e2e-"

    @classmethod
    def setUpClass(cls):
        cls.tmp = private_dir(prefix=cls.tmp_prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)


def write_text(path, text, mode=None):
    """Writes text (UTF-8) to path; returns path."""
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)
    return path


def write_json(path, value, mode=0o644):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.chmod(path, mode)


def child_script(directory, name, source):
    """Writes a Python program for a child under test; returns its path."""
    return write_text(os.path.join(directory, name), source)


def make_tree(root, binary, name, default_conf, system_conf):
    """Lays out a private build-style tree under root: root/.libs/NAME (a copy
    of binary) with NAME.default.conf and NAME.conf one level up, so the copy
    reads exactly the configuration files a test gives it. A None conf leaves
    that file out; a str is written verbatim, anything else as JSON. Returns the
    program's path."""
    libs = os.path.join(root, ".libs")
    os.makedirs(libs, exist_ok=True)
    prog = os.path.join(libs, name)
    shutil.copy2(binary, prog)
    for suffix, conf in ((".default.conf", default_conf), (".conf", system_conf)):
        path = os.path.join(root, name + suffix)
        if isinstance(conf, str):
            write_text(path, conf)
        elif conf is not None:
            write_json(path, conf)
    return prog
