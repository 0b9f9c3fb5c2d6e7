"""The session's looped-back line, and the target's shell, for test_loopback.py.

Every pytest session gets its own FIFO, in its own temporary directory, named to labgrid in
LG_LOOPBACK_LINE before labgrid's plugin reads the environment file: an emulated board's
QEMU opens it as the chardev of the port under test, so that whatever the port sends comes
back to it, and sessions side by side each loop back their own bytes. Environments without
such a line (a real board with its plug) leave it unused. The expected logs are the suite
harness's (tests/lib/harness/logs.py), which this puts on the path of test_loopback.py.
"""

import os
import shutil
import sys
import tempfile

import pytest
from labgrid.exceptions import NoDriverFoundError

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """Makes the line's FIFO for the session, named to the environment file by LG_LOOPBACK_LINE."""
    line_dir = tempfile.mkdtemp(prefix="loopback-line-")
    line = os.path.join(line_dir, "line")
    os.mkfifo(line)
    os.environ["LG_LOOPBACK_LINE"] = line
    config.loopback_line_dir = line_dir


def pytest_unconfigure(config):
    """Removes the line's FIFO."""
    line_dir = getattr(config, "loopback_line_dir", None)
    if line_dir:
        shutil.rmtree(line_dir, ignore_errors=True)


@pytest.fixture(scope="session")
def option(target):
    """option(NAME): the target's option NAME from the environment file ("" if it has none)."""

    def get(name):
        """The target's option name, or ""."""
        return target.env.config.get_target_option(target.name, name, "")

    return get


@pytest.fixture(scope="session")
def shell(target):
    """The target's CommandProtocol driver, with the board up: a target with a strategy (an
    emulated board) is booted to its shell; one without (a board that is up already) is reached
    through its shell or SSH driver as it is."""
    try:
        strategy = target.get_driver("Strategy")
    except NoDriverFoundError:
        strategy = None
    if strategy is not None:
        strategy.transition("shell")
    return target.get_driver("CommandProtocol")
