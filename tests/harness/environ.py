"""The clean environment the programs under test start with."""

# Nothing of the caller's environment leaks into a test: a fixed search path, a
# UTF-8 locale and a known terminal type.
BASE = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "TERM": "xterm"}


def clean_env(**extra):
    """BASE with extra's variables set; a variable given as None is left out
    (LC_ALL=None, say, for a test of the LANG the program sees)."""
    env = dict(BASE)
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env
