"""loopback_test on a labgrid target: its verdict with the plug fitted, with nothing attached and
without its device node.

The target's environment file names, as options of the target (main):
  program        loopback_test on the board (the package installs /usr/bin/loopback_test)
  device         the node it was built to open (LOOPBACK_DEVICE), present on the board
  passes         its passes (LOOPBACK_PASSES)
  run_limit      the seconds after which a run counts as hung
  loopback_port  the port with the loopback plug fitted
  open_port      a port with nothing attached ("": none, its case is skipped)
  console        the board's console as the board names it ("": not a serial console, as
                 over SSH)
Each run binds the port of its case over the program's node (or hides the node's directory) in
a private mount namespace on the board, so the board itself is left as it is; that takes root
and unshare (busybox or util-linux). The program's output comes back in hex, since the console
would change its bytes (line endings, echo).
"""

import os
import shlex

import pytest

# The expected logs and statuses: tests/lib/harness, on the path by conftest.py.
from harness.logs import NOT_PASSED, OPEN_FAILED, PASSED, refused_log, run_log


def board_run(shell, command, timeout=30):
    """Runs COMMAND on the board; returns its output lines and exit status."""
    lines, _, status = shell.run(command, timeout=timeout)
    return lines, status


def run_program(shell, option, port, arg):
    """Runs the program with ARG, its node showing PORT (None: no node at all); returns what it
    printed (as text, one character a byte) and its exit status. Status 125: the case could not
    be set up on the board."""
    device, q = option("device"), shlex.quote
    if port is None:
        setup = f"mount -t tmpfs none {q(os.path.dirname(device))}"
    else:
        setup = f"mount --bind {q(port)} {q(device)}"
    run_limit = int(option("run_limit"))
    run = f"{setup} || exit 125; exec timeout {run_limit} {q(option('program'))} {arg}"
    lines, status = board_run(
        shell,
        f"out=$(mktemp) || exit 125; unshare -m sh -c {q(run)} >\"$out\"; status=$?; "
        f"od -An -v -tx1 \"$out\" | tr -d ' \\n'; echo; rm -f \"$out\"; exit $status",
        timeout=run_limit + 30,
    )
    hex_output = "".join(lines).strip()
    assert status != 125, f"the case could not be set up on the board: {hex_output}"
    return bytes.fromhex(hex_output).decode("latin-1"), status


def board_path(shell, path):
    """PATH on the board with every link resolved."""
    lines, status = board_run(shell, f"readlink -f {shlex.quote(path)}")
    assert status == 0 and lines, f"{path} does not resolve on the board"
    return lines[0]


def test_environment_matches_board(shell, option):
    """The ports the options name are there, and none of them is the board's console: a
    program run on the console would take it over (9600 8N1 raw) and end the session."""
    program, device = option("program"), option("device")
    assert board_run(shell, f"test -x {shlex.quote(program)}")[1] == 0, f"no program {program}"
    assert board_run(shell, f"test -e {shlex.quote(device)}")[1] == 0, \
        f"the program's node {device} is missing on the board"
    ports = {}
    for name in ("loopback_port", "open_port"):
        if option(name):
            ports[name] = board_path(shell, option(name))
            assert board_run(shell, f"test -c {ports[name]}")[1] == 0, \
                f"{name} {option(name)} is not a character device"
    assert len(set(ports.values())) == len(ports), f"the same port twice: {ports}"
    if option("console"):
        lines, status = board_run(shell, "tty")
        assert status == 0 and lines, "the shell has no terminal"
        assert lines[0] == board_path(shell, option("console")), \
            f"the shell runs on {lines[0]}, not on the console {option('console')}"
        assert lines[0] not in ports.values(), f"a port under test is the console: {ports}"


# The node shows the port with the plug fitted, the port with nothing attached, or nothing.
CASES = [
    # case,        port,            argument, status
    ("plug_fitted", "loopback_port", "-s", PASSED),
    ("plug_fitted", "loopback_port", "-l", PASSED),
    ("nothing_attached", "open_port", "-s", NOT_PASSED),
    ("no_device_node", None, "-s", OPEN_FAILED),
    ("no_device_node", None, "-l", OPEN_FAILED),
]


def expected_output(case, arg, passes, device):
    """What the program must print for case with argument arg."""
    if arg == "-s":
        return {"plug_fitted": "0", "nothing_attached": "1", "no_device_node": ""}[case]
    if case == "no_device_node":
        return refused_log(device)
    return run_log(passes, 0 if case == "plug_fitted" else passes)


@pytest.mark.parametrize("case, port, arg, status", CASES,
                         ids=[f"{case}{arg}" for case, _, arg, _ in CASES])
def test_verdict(shell, option, case, port, arg, status):
    """The program's output and exit status on the board for case with argument arg."""
    if port is not None and not option(port):
        pytest.skip(f"the environment names no {port}")
    passes = int(option("passes"))
    if passes <= 0:
        pytest.skip("an endless build (LOOPBACK_PASSES 0) gives no verdict")
    output, got_status = run_program(shell, option, port and option(port), arg)
    assert (output, got_status) == (expected_output(case, arg, passes, option("device")), status)
