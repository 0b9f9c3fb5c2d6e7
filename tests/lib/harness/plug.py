"""The board binary run on this machine under qemu-arm, behind the host's loopback plug: the core
tests' and the kernel floor's run. The plug (facts PLUG) makes the link LINK, which the build
opens, and runs the emulator and the program (facts QEMU_ARM, CPU, LOOPBACK_TEST_SHORT) with it
there; the run is stopped at the test's RUN_LIMIT_S."""

import os

from . import process


class Run:
    """A run's exit status (process.TIMED_OUT: stopped at its limit), its output (decoded as
    latin-1: the log as it came) and the command line that made it (for a failed check)."""

    def __init__(self, status, out, command):
        """The run's STATUS, OUT and COMMAND."""
        self.status, self.out, self.command = status, out, command


def run(facts, args, plug_options=(), qemu_options=()):
    """The board binary with ARGS, under qemu-arm -cpu CPU with QEMU_OPTIONS, behind the plug
    with PLUG_OPTIONS (its faults): a Run, its status process.TIMED_OUT when it was stopped at
    the limit. The plug, the emulator and the program are one process group, stopped whole."""
    plug, emulator, program = facts.built("PLUG", "QEMU_ARM", "LOOPBACK_TEST_SHORT")
    command = [plug, *plug_options, facts["LINK"], emulator, "-cpu", facts["CPU"],
               *qemu_options, program, *args]
    os.makedirs(facts["WORK"], exist_ok=True)
    ran = process.Process(command, facts.number("RUN_LIMIT_S"),
                          output=os.path.join(facts["WORK"], "run.out"), errors_too=False).start()
    status = ran.wait()
    return Run(status, ran.read().decode("latin-1"), ran.shown())
