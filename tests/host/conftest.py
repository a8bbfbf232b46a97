"""What the command-line tests of tests/host share."""

import os
import pty
import subprocess

import pytest


@pytest.fixture
def on_terminal():
    """Runs a command with its standard error on a pseudo-terminal, as a
    user at a terminal sees it; returns its exit status and every byte it
    wrote there."""

    def run(cmd):
        leader, follower = pty.openpty()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=follower)
        os.close(follower)
        seen = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closed with the program
                break
            if not chunk:
                break
            seen += chunk
        os.close(leader)
        return p.wait(), seen

    return run
