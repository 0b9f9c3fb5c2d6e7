#!/usr/bin/python3
"""usage: farm_test.py FACTS

Runs test_loopback.py through labgrid's pytest plugin, in its local mode, against the emulated
board of the test's facts (BOARD) booting the loopback_test of the package (PROGRAM, the .deb;
built to open DEVICE for PASSES passes) at /usr/bin/loopback_test, writes pytest's JUnit XML to
JUNIT_DIR/TEST.xml, and checks each of its cases by name. Its kind's row (harness/kinds.py)
gives the environment (ENVIRONMENT, in tests/farm) and the ports it names in their roles
(LOOPBACK_PORT, OPEN_PORT, CONSOLE_PORT):
- a template (farm): labgrid's QEMUDriver boots the board (ShellStrategy), with the environment
  file made from it and the board's QEMU words (WORK/BOARD.yaml): the port under test looped
  back, a port with nothing attached, and labgrid's console;
- a board that is up already (farm_real, STAND_IN: real-board.yaml, its console through
  RawSerialPort): here the board stands in, booted by this test, its own console port unused
  (the boot's console file), the port under test looped back through a FIFO, the open port with
  nothing attached, and its shell's console on a pseudo-terminal.
Either way the init's settings (its shell, the port under test, the node) are in the
initramfs's /settings and the kernel command line is the board's (Board.cmdline). pytest is
stopped at SESSION_LIMIT_S, the stand-in at STAND_IN_LIMIT_S, and a run on the board counts as
hung after RUN_LIMIT_S. Skipped (77) when qemu-system-arm, the packages or Debian's
python3-labgrid (for /usr/bin/python3) are not to be had; disabled at configure where the build
cannot run it (an endless build, DEVICE one of the ports it names)."""

import importlib.util
import os
import re
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import board as boards  # noqa: E402 (after the path)
from harness import junit, process, qemu, render, tap  # noqa: E402
from harness.facts import run_test  # noqa: E402
from harness.wait import wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# How long QEMU may take to name the stand-in's console pseudo-terminal; pytest's grace after
# SIGINT at its limit (it ends the session and writes its XML) before SIGKILL.
PTY_LIMIT_S = 10
PYTEST_GRACE_S = 15
# The stand-in's console (its fourth serial port, label serial3) as QEMU's monitor names it
# (info chardev).
PTY_LINE = re.compile(r"^serial3: filename=pty:(/dev/pts/\d+)", re.M)


def console_word(fields, console):
    """The kernel's console= value for CONSOLE (a /dev path) with the options of the board's own
    console (",115200"), if it has any."""
    options = fields["console_options"]
    return console.removeprefix("/dev/") + (f",{options}" if options else "")


def place(fields, port):
    """The QEMU serial port's place of PORT (a /dev path) among the board's serial_ports."""
    return fields["serial_ports"].split().index(port.removeprefix("/dev/"))


def emulated_environment(facts, board, initrd):
    """The emulated board's environment file, WORK/BOARD.yaml, from the template ENVIRONMENT,
    with the board's QEMU words (board.qemu_words): the line on the port under test
    (LOOPBACK_PORT), nothing on the open port (OPEN_PORT), labgrid's console (CONSOLE_PORT) on
    the next, which QEMUDriver puts last; and the board's kernel command line for that
    console."""
    fields = board.fields
    wiring = {place(fields, facts["LOOPBACK_PORT"]): "chardev:line",
              place(fields, facts["OPEN_PORT"]): "null"}
    return render.write(
        os.path.join(facts["WORK"], f"{fields['name']}.yaml"), [HERE], facts["ENVIRONMENT"],
        fields["name"], qemu=board.qemu_words(wiring, "pipe,path=$LG_LOOPBACK_LINE"),
        kernel=board.kernel, dtb=board.dtb, initrd=initrd, device=facts["DEVICE"],
        passes=facts["PASSES"], run_limit=facts["RUN_LIMIT_S"],
        loopback_port=facts["LOOPBACK_PORT"], open_port=facts["OPEN_PORT"],
        console=facts["CONSOLE_PORT"],
        cmdline=board.cmdline(console=console_word(fields, facts["CONSOLE_PORT"])))


def stand_in(facts, board):
    """The real board's stand-in, started: the board booted by this test, its UART under test
    (the port under test, LOOPBACK_PORT) looped back through a FIFO, nothing on OPEN_PORT, its
    shell's console on a pseudo-terminal (CONSOLE_PORT), its own console port unused."""
    fields = board.fields
    boot = qemu.Boot(board, "real-board", facts.number("STAND_IN_LIMIT_S"),
                     qemu.Line(os.path.join(facts["WORK"], "loop")),
                     {"run": "shell", "dev": facts["DEVICE"]},
                     console=console_word(fields, facts["CONSOLE_PORT"]), monitor=True,
                     more_serial={place(fields, facts["OPEN_PORT"]): "null",
                                  place(fields, facts["CONSOLE_PORT"]): "pty"})
    boot.start()
    return boot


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


def run_pytest(checks, facts, environment, junit_xml, env):
    """The labgrid tests, stopped with SIGINT at their limit, so that pytest ends the session (and
    labgrid its QEMU) and writes its XML; returns pytest's status, None if it reached its
    limit."""
    work = facts["WORK"]
    if os.path.exists(junit_xml):
        os.remove(junit_xml)
    shutil.rmtree(os.path.join(work, "log"), ignore_errors=True)
    limit = facts.number("SESSION_LIMIT_S")
    command = [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--rootdir", HERE,
               "-v", "--lg-env", environment, "--lg-log", os.path.join(work, "log"),
               "--junitxml", junit_xml, "-o", f"junit_suite_name={facts['KIND']}-{facts['BOARD']}",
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


def main(checks, facts):
    """The session against the board through the environment of the test's kind (its row's
    ENVIRONMENT; a stand-in for a real board where it says STAND_IN), and its checks."""
    if importlib.util.find_spec("labgrid") is None or importlib.util.find_spec("pytest") is None:
        tap.skip("python3-labgrid is not installed for /usr/bin/python3")
    board = boards.prepare(facts, checks)
    board.files = {board.program: "/usr/bin/loopback_test"}
    os.makedirs(facts["JUNIT_DIR"], exist_ok=True)
    junit_xml = os.path.join(facts["JUNIT_DIR"], f"{facts['TEST']}.xml")
    checks.at_end.append(console_logs(facts["WORK"]))
    env, real = {}, None
    if facts["STAND_IN"]:
        environment = os.path.join(HERE, facts["ENVIRONMENT"])
        real = stand_in(facts, board)
    else:
        initrd = board.initramfs("farm", board.settings(
            uart=facts["LOOPBACK_PORT"].removeprefix("/dev/"), run="shell", dev=facts["DEVICE"]))
        environment = emulated_environment(facts, board, initrd)
    try:
        if real is not None:
            pty, said = stand_in_pty(real)
            checks.require("real-board: QEMU names the console's pseudo-terminal",
                           pty is not None, f"no pseudo-terminal in info chardev: {said}")
            env = {"LG_CONSOLE": pty, "LG_BOARD_CONSOLE": facts["CONSOLE_PORT"],
                   "LG_LOOPBACK_PORT": facts["LOOPBACK_PORT"],
                   "LG_OPEN_PORT": facts["OPEN_PORT"], "LG_LOOPBACK_DEVICE": facts["DEVICE"],
                   "LG_LOOPBACK_PASSES": facts["PASSES"],
                   "LG_LOOPBACK_RUN_LIMIT": facts["RUN_LIMIT_S"]}
        status = run_pytest(checks, facts, environment, junit_xml, env)
    finally:
        if real is not None:
            real.kill()
            real.close()
    limit = facts["SESSION_LIMIT_S"]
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
    run_test(main)
