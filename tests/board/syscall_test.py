#!/usr/bin/python3
"""usage: syscall_test.py FACTS

The kernel floor of the board binary (LOOPBACK_TEST_SHORT: a build that opens the plug's LINK
for PASSES passes), behind the host's loopback plug under qemu-arm -cpu CPU (the build's core):
- its whole run (open, every pass, the report) under -strace makes no system call outside the
  list below, whose every entry is older than the first ARM EABI kernel, 2.6.16, or is one that
  musl falls back from to such a call;
- it gives the exact "-l" log when the emulator reports kernel release 2.6.16.
qemu-arm makes the ARM-private calls itself and -strace does not show them (musl's start-up
makes set_tls, 0x0f0005, Linux 2.6.12); nor does the emulator refuse a call that 2.6.16 lacks.
board_vexpress_floor covers both on a real kernel (kernel_filter.c).

Two kinds of kernel lack calls of the list, and the board binary falls back on each:
- old kernels, before 5.1, have none of the time64 calls: clock_gettime64 gives ENOSYS and musl
  makes clock_gettime instead (FALLS_BACK_TO below; board_vexpress_floor);
- new kernels built without COMPAT_32BIT_TIME have none of the calls that take a 32-bit time
  (kernel_filter.c lists them): of the list, nanosleep, which musl's usleep makes for every
  pause that fits a 32-bit time; the pause and the close's wait then wait in _newselect, which
  every kernel has (WITHOUT_TIME32 below; board_vexpress_y2038). clock_gettime64 answers there,
  and setitimer and _newselect take the old time types that such kernels keep.
Each run is stopped at the test's RUN_LIMIT_S; the trace goes to WORK."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import logs, plug  # noqa: E402 (the harness, beside the tests)
from harness.facts import run_test  # noqa: E402

FLOOR = "2.6.16"
# The calls the program may make, with the kernel release that added each. A new call goes here
# on purpose, with its release, or the board binary no longer runs on every EABI kernel.
ADDED = {
    "open": "1.0",              # serial_open; /dev/null for closed standard streams
    "fcntl64": "2.4.0",         # musl's open sets close-on-exec again, for kernels before
                                # O_CLOEXEC
    "ioctl": "1.0",             # tcflush, tcgetattr, tcsetattr; musl's isatty on standard output
    "_newselect": "2.0",        # the readiness waits of serial_send and serial_receive, the
                                # close's wait for output, and the pause where nanosleep is
                                # refused
    "clock_gettime64": "5.1",   # the transfers' deadlines, where the kernel has no vDSO for it
    "clock_gettime": "2.6.0",   # (added in 2.5.63)
    "write": "1.0",             # serial_send
    "read": "1.0",              # serial_receive
    "nanosleep": "2.0",         # the pause (usleep), where the kernel has it
    "writev": "2.0",            # printf's flushes
    "close": "1.0",             # serial_close
    "rt_sigprocmask": "2.2.0",  # musl's first sigaction unblocks its own signals (added in
                                # 2.1.68)
    "rt_sigaction": "2.2.0",    # the close's SIGALRM handler, set and put back (added in 2.1.68)
    "setitimer": "1.0",         # the close's timer, started and stopped
    "sigreturn": "1.0",         # the end of that handler (musl's restorer without SA_SIGINFO),
                                # when the timer fires: not in this run, where nothing waits to
                                # leave the pty
    "set_tid_address": "2.6.0", # musl's start-up (added in 2.5.48)
    "exit_group": "2.6.0",      # exit (added in 2.5.35)
}
# A call newer than the floor is allowed only where musl falls back to an older one when the
# kernel answers ENOSYS.
FALLS_BACK_TO = {"clock_gettime64": "clock_gettime"}
# The calls of the list that a kernel without the 32-bit time calls refuses, and what the board
# binary makes instead there.
WITHOUT_TIME32 = {"nanosleep": "_newselect", "clock_gettime": "clock_gettime64"}
# A line of qemu-arm's -strace: "PID CALL(ARGS...) = ...".
TRACED_CALL = re.compile(r"^[0-9]+ ([a-z_0-9]+)\(", re.MULTILINE)


def release(text):
    """A kernel release ("2.6.16") as a tuple of numbers, in the order of releases."""
    return tuple(int(part) for part in text.split("."))


def older_than_floor(call):
    """Why the list may not allow CALL (what it, or the call musl falls back to from it, is
    newer than the floor), or "" where it may."""
    oldest = FALLS_BACK_TO.get(call, call)
    if release(ADDED[oldest]) <= release(FLOOR):
        return ""
    return f"{call} (or what musl falls back to from it, {oldest}) was added in {ADDED[oldest]}"


def allowed_instead(call):
    """Why what the board binary makes instead of CALL without the 32-bit time calls is not
    allowed there, or "" where it is: on the list and not refused there too."""
    instead = WITHOUT_TIME32[call]
    if instead in ADDED and instead not in WITHOUT_TIME32:
        return ""
    return f"{instead} is not on the list, or is refused too"


def checked_run(checks, facts, name, qemu_options):
    """One "-l" run under qemu-arm with QEMU_OPTIONS, and the checks of its status and log."""
    run = plug.run(facts, ["-l"], qemu_options=qemu_options)
    checks.same(f"{name}: status {logs.PASSED}", run.status, logs.PASSED, run.command)
    checks.same(f"{name}: the exact -l log", run.out, logs.run_log(facts.number("PASSES"), 0),
                run.command)


def main(checks, facts):
    """The list against the floor, the traced run's calls against the list, the run on the
    floor's release."""
    for call, instead in WITHOUT_TIME32.items():
        why = allowed_instead(call)
        checks.check(f"without the 32-bit time calls, {call} falls back to {instead}, allowed "
                     "there", not why, why)
    for call in ADDED:
        why = older_than_floor(call)
        checks.check(f"the list allows {call}, which Linux {FLOOR} has", not why, why)

    os.makedirs(facts["WORK"], exist_ok=True)
    trace = os.path.join(facts["WORK"], "strace")
    if os.path.exists(trace):
        os.remove(trace)
    checked_run(checks, facts, "under -strace", ["-strace", "-D", trace])
    calls = []
    if os.path.exists(trace):
        with open(trace, encoding="latin-1") as file:
            calls = sorted(set(TRACED_CALL.findall(file.read())))
    checks.check("the run under -strace makes system calls", bool(calls), f"no call in {trace}")
    for call in calls:
        checks.check(f"the run's {call} is on the list (Linux {ADDED.get(call, '?')})",
                     call in ADDED, f"{trace}: {call} is not on the list")
        if call in FALLS_BACK_TO:
            back = FALLS_BACK_TO[call]
            checks.note(f"{call}: before Linux {ADDED[call]}, {back} (Linux {ADDED[back]})")
        if call in WITHOUT_TIME32:
            checks.note(f"{call}: without the 32-bit time calls, {WITHOUT_TIME32[call]}")

    checked_run(checks, facts, f"reporting Linux {FLOOR}", ["-r", FLOOR])


if __name__ == "__main__":
    run_test(main)
