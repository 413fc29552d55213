"""Where the build and source trees are, and where each program sits in a build tree."""

import os
import unittest

BUILD_DIR = os.environ.get("VESK_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("VESK_SOURCE_DIR") or \
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
# Seconds any single wait may take by default: generous, for ASan's start-up on a
# loaded machine. A wait that holds returns as soon as it holds.
TIMEOUT = 20.0


def program(folder, name):
    """Path of a terminal program as built: inside its folder's .libs directory,
    its configuration files one level up."""
    return os.path.join(BUILD_DIR, folder, ".libs", name)


def built_program(folder, name):
    """program(folder, name); the calling test is skipped when it is not built."""
    path = program(folder, name)
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("%s is not built" % path)
    return path
