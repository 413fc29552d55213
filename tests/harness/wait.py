"""The one bounded wait: poll a condition until it holds or the time is up."""

import time

from .paths import TIMEOUT


class Deadline:
    """A moment seconds from now."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        """Seconds to the deadline, never negative."""
        return max(0.0, self.end - time.monotonic())

    def passed(self):
        return time.monotonic() >= self.end


def wait_for(condition, timeout=TIMEOUT, what="condition", interval=0.01):
    """Polls condition() until it returns a true value, which is returned; raises
    AssertionError naming what after timeout seconds. The condition is asked once
    more at the deadline, so a slow last poll still counts."""
    deadline = Deadline(timeout)
    while True:
        value = condition()
        if value:
            return value
        if deadline.passed():
            raise AssertionError("timed out waiting for " + what)
        time.sleep(min(interval, deadline.left()))


def absent_for(condition, seconds, interval=0.01):
    """True when condition() stayed false for the whole of seconds (what must not
    happen within a window); False as soon as it holds."""
    deadline = Deadline(seconds)
    while not deadline.passed():
        if condition():
            return False
        time.sleep(min(interval, deadline.left()))
    return not condition()
