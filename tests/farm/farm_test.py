#!/usr/bin/python3
"""usage: farm_test.py FACTS

Runs test_loopback.py through labgrid's pytest plugin, in its local mode, against the emulated
board of the test's facts (BOARD) booting the loopback_test of the package (PROGRAM, the .deb;
built to open DEVICE for PASSES passes) at /usr/bin/loopback_test, writes pytest's JUnit XML to
JUNIT_DIR/TEST.xml, and checks each of its cases by name. The kind (KIND) is the environment:
- farm: labgrid's QEMUDriver boots the board (ShellStrategy), with the environment file that
  emulated-board.yaml.jinja2 makes from the board's descriptor (WORK/BOARD.yaml); the board's
  first three serial ports are the port under test, looped back, a port with nothing attached,
  and the console;
- farm_real: real-board.yaml, the environment of a board that is up already, its console
  through RawSerialPort: here the board stands in, booted by this test, with its first four
  serial ports unused (the boot's console file), looped back through a FIFO, with nothing
  attached, and its shell's console on a pseudo-terminal.
Either way the init's settings (its shell, the port under test, the node) are in the
initramfs's /settings and the kernel command line is the board's (Board.cmdline). pytest is
stopped at SESSION_LIMIT_S, the stand-in at STAND_IN_LIMIT_S, and a run on the board counts as
hung after RUN_LIMIT_S. Skipped (77) when qemu-system-arm, the packages or Debian's
python3-labgrid (for /usr/bin/python3) are not to be had, or when DEVICE is one of the board's
ports here."""

import importlib.util
import os
import re
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import board as boards  # noqa: E402 (after the path)
from harness import facts, junit, process, qemu, render, tap  # noqa: E402
from harness.wait import wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# How long QEMU may take to name the stand-in's console pseudo-terminal; pytest's grace after
# SIGINT at its limit (it ends the session and writes its XML) before SIGKILL.
PTY_LIMIT_S = 10
PYTEST_GRACE_S = 15
# The stand-in's console (its fourth serial port, label serial3) as QEMU's monitor names it
# (info chardev).
PTY_LINE = re.compile(r"^serial3: filename=pty:(/dev/pts/\d+)", re.M)


def board_ports(kind, fields, device):
    """The ports the environment names, from the board's serial ports (FIELDS, its descriptor):
    (the port under test, the open port, the console), as the board names them; skips the test
    for a board that has too few, or whose ports one is the build's node DEVICE."""
    ports = [f"/dev/{port}" for port in fields["serial_ports"].split()]
    if kind == "farm":
        if len(ports) < 3 or not fields["cpu"]:
            tap.skip(f"board {fields['name']} has fewer than three serial ports or no cpu "
                     "for labgrid")
        chosen = ports[0], ports[1], ports[2]
    else:
        if len(ports) < 4:
            tap.skip(f"board {fields['name']} has fewer than four serial ports")
        chosen = ports[1], ports[2], ports[3]
    # The init would make such a node a link to the port under test.
    if device in chosen:
        tap.skip(f"the build's node {device} is a port of the board here")
    return chosen


def console_word(fields, console):
    """The kernel's console= value for CONSOLE (a /dev path) with the options of the board's own
    console (",115200"), if it has any."""
    options = fields["console"].partition(",")[2]
    return console.removeprefix("/dev/") + (f",{options}" if options else "")


def emulated_environment(test, board, initrd, ports):
    """The emulated board's environment file, WORK/BOARD.yaml, from its descriptor, with the
    board's kernel command line for labgrid's console."""
    fields = board.board
    return render.write(
        os.path.join(test["WORK"], f"{fields['name']}.yaml"), [HERE], "emulated-board.yaml.jinja2",
        fields["name"], kernel=board.kernel, dtb=board.dtb, initrd=initrd,
        device=test["DEVICE"], passes=test["PASSES"], run_limit=test["RUN_LIMIT_S"],
        loopback_port=ports[0], open_port=ports[1], console=ports[2],
        cmdline=board.cmdline(console=console_word(fields, ports[2])))


def stand_in_pty(boot):
    """The pseudo-terminal QEMU names for the stand-in's console (its monitor's info chardev),
    once it does (within PTY_LIMIT_S, while QEMU runs): (the pseudo-terminal or None, what the
    monitor said last)."""
    said = [""]

    def named():
        """Whether QEMU has named it (what it said kept), or has ended."""
        said[0] = boot.monitor("info chardev")
        return bool(PTY_LINE.search(said[0])) or not boot.running()

    wait_until(named, PTY_LIMIT_S, every=0.1)
    found = PTY_LINE.search(said[0])
    return (found.group(1) if found else None), said[0]


def run_pytest(checks, test, environment, junit_xml, env):
    """The labgrid tests, stopped with SIGINT at their limit, so that pytest ends the session (and
    labgrid its QEMU) and writes its XML; returns pytest's status, None if it reached its
    limit."""
    work = test["WORK"]
    if os.path.exists(junit_xml):
        os.remove(junit_xml)
    shutil.rmtree(os.path.join(work, "log"), ignore_errors=True)
    limit = test.number("SESSION_LIMIT_S")
    command = [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--rootdir", HERE,
               "-v", "--lg-env", environment, "--lg-log", os.path.join(work, "log"),
               "--junitxml", junit_xml, "-o", f"junit_suite_name={test['KIND']}-{test['BOARD']}",
               HERE]
    started = time.monotonic()
    pytest = process.Process(command, limit, output=os.path.join(work, "pytest.log"),
                             env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1", **env},
                             stop_signal=signal.SIGINT, grace=PYTEST_GRACE_S)
    status = pytest.start().wait()
    checks.note(f"pytest: {pytest.ended()} after {time.monotonic() - started:.1f} s; its "
                f"output: {pytest.output}")
    checks.note(f"JUnit XML: {junit_xml}")
    return None if pytest.timed_out() else status


def console_logs(work):
    """labgrid's console logs, for a failed check."""

    def show(checks):
        """Prints them."""
        if not checks.failed():
            return
        log_dir = os.path.join(work, "log")
        for name in sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []:
            if name.startswith("console_"):
                checks.note(f"----- labgrid's console log, {name} -----")
                with open(os.path.join(log_dir, name), encoding="utf-8",
                          errors="replace") as log:
                    checks.note(log.read().replace("\r", ""))
        pytest_log = os.path.join(work, "pytest.log")
        if os.path.exists(pytest_log):
            checks.note("----- pytest's output -----")
            with open(pytest_log, encoding="utf-8", errors="replace") as log:
                checks.note("".join(log.readlines()[-60:]))

    return show


def main(checks, test):
    """The session against the board of the test's kind, and its checks."""
    kind, device = test["KIND"], test["DEVICE"]
    if importlib.util.find_spec("labgrid") is None or importlib.util.find_spec("pytest") is None:
        tap.skip("python3-labgrid is not installed for /usr/bin/python3")
    if test.number("PASSES") <= 0:
        tap.skip("an endless build (LOOPBACK_PASSES 0) gives no verdict")
    board = boards.Board(test, checks)
    loopback_port, open_port, console = board_ports(kind, board.board, device)
    board.files = {board.program: "/usr/bin/loopback_test"}
    os.makedirs(test["JUNIT_DIR"], exist_ok=True)
    junit_xml = os.path.join(test["JUNIT_DIR"], f"{test['TEST']}.xml")
    checks.at_end.append(console_logs(test["WORK"]))
    env, stand_in = {}, None
    if kind == "farm":
        initrd = board.initramfs("farm", board.settings(
            uart=loopback_port.removeprefix("/dev/"), run="shell", dev=device))
        environment = emulated_environment(test, board, initrd, (loopback_port, open_port,
                                                                 console))
    else:
        # The stand-in's UART under test is the board's (its second port, looped back).
        environment = os.path.join(HERE, "real-board.yaml")
        stand_in = qemu.Boot(board, "real-board", test.number("STAND_IN_LIMIT_S"),
                             qemu.Line(os.path.join(test["WORK"], "loop")),
                             {"run": "shell", "dev": device},
                             console=console_word(board.board, console), monitor=True,
                             qemu_args=["-serial", "null", "-serial", "pty"])
        stand_in.start()
    try:
        if stand_in is not None:
            pty, said = stand_in_pty(stand_in)
            checks.require("real-board: QEMU names the console's pseudo-terminal",
                           pty is not None, f"no pseudo-terminal in info chardev: {said}")
            env = {"LG_CONSOLE": pty, "LG_BOARD_CONSOLE": console,
                   "LG_LOOPBACK_PORT": loopback_port, "LG_OPEN_PORT": open_port,
                   "LG_LOOPBACK_DEVICE": device, "LG_LOOPBACK_PASSES": test["PASSES"],
                   "LG_LOOPBACK_RUN_LIMIT": test["RUN_LIMIT_S"]}
        status = run_pytest(checks, test, environment, junit_xml, env)
    finally:
        if stand_in is not None:
            stand_in.kill()
            stand_in.close()
    limit = test["SESSION_LIMIT_S"]
    checks.check(f"pytest ends within {limit} s", status is not None)
    wrote = os.path.isfile(junit_xml) and os.path.getsize(junit_xml) > 0
    checks.check("pytest wrote its JUnit XML", wrote, f"no {junit_xml}")
    cases = []
    if wrote:
        try:
            with open(junit_xml, encoding="utf-8") as xml:
                cases = junit.cases(xml.read())
        except junit.ElementTree.ParseError as error:
            checks.check("pytest's JUnit XML parses", False, str(error))
    for _, case, result in cases:
        checks.same(case, result, "pass")
    checks.same("pytest passed", status, 0)


if __name__ == "__main__":
    facts.run_test(main)
