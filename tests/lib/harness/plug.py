"""The board binary run on this machine under qemu-arm, behind the host's loopback plug: the core
tests' and the kernel floor's run. The plug (facts PLUG) makes the link LINK, which the build
opens, and runs the emulator and the program (facts QEMU_ARM, CPU, LOOPBACK_TEST_SHORT) with it
there; the run is stopped at the test's RUN_LIMIT_S."""

import os
import shlex
import signal
import subprocess

# The status of a run stopped at its limit (as timeout(1) gives it).
STOPPED = 124


class Run:
    """A run's exit status (STOPPED: stopped at its limit), its standard output (bytes, decoded
    as latin-1: the log as it came) and the command line that made it (for a failed check)."""

    def __init__(self, status, out, command):
        """The run's STATUS, OUT and COMMAND."""
        self.status, self.out, self.command = status, out, command


def run(facts, args, plug_options=(), qemu_options=()):
    """The board binary with ARGS, under qemu-arm -cpu CPU with QEMU_OPTIONS, behind the plug
    with PLUG_OPTIONS (its faults): a Run. The plug, the emulator and the program are one
    process group, ended whole at the limit."""
    plug, emulator, program = facts.built("PLUG", "QEMU_ARM", "LOOPBACK_TEST_SHORT")
    command = [plug, *plug_options, facts["LINK"], emulator, "-cpu", facts["CPU"],
               *qemu_options, program, *args]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, start_new_session=True)
    try:
        out, _ = process.communicate(timeout=facts.number("RUN_LIMIT_S"))
        status = process.returncode
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, _ = process.communicate()
        status = STOPPED
    return Run(status, out.decode("latin-1"), shlex.join(command))
