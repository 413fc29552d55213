"""Ports for servers under test."""

import socket


def free_port():
    """A loopback TCP port that was free a moment ago. Another process may take
    it before the server binds it: a server that can listen on port 0 and say
    where is the safer way."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
