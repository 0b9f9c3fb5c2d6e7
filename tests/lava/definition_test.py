#!/usr/bin/python3
"""usage: definition_test.py FACTS

The test definition's run step (loopback.sh) under the emulated boards' busybox sh (armhf, from
the downloads' CACHE, under QEMU_ARM: its applets, not this machine's tools), outside LAVA, with
a stand-in loopback_test on PATH for each row below: what it prints with -s and its status, and
what the program's node is. Each row's results (loopback.sh's RESULT lines) and the line of the
log that explains them must be the row's. The emulated boards run the real program with the plug
fitted, the line open and no node (dispatcher_test.py); these rows are the rest. Skipped (77)
when busybox cannot be fetched."""

import os
import signal
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import debian, logs, tap  # noqa: E402 (after the path)
from harness.facts import run_test  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# A run of loopback.sh under qemu-arm ends within this.
RUN_LIMIT_S = 30

# program: (STATUS, DIGIT) prints DIGIT ("": nothing) with -s and exits STATUS; "kill" dies of
# SIGKILL; "none" is not on PATH. node: tty (a character device, /dev/null), missing, file (a
# regular file), dangling (a link to nothing). Results: loopback-verdict, loopback-exit-status
# and loopback-status-digit, each its result or (result, measurement) (the units follow a
# measurement). A row: case, program, node, the three results, then what the log says.
PASSED, NOT_PASSED, OPEN_FAILED = logs.PASSED, logs.NOT_PASSED, logs.OPEN_FAILED
KILLED = 128 + signal.SIGKILL
ROWS = [
    ("passed", (PASSED, "0"), "tty", "pass", ("pass", PASSED), ("pass", 0),
     "passed: every byte came back"),
    ("not_passed", (NOT_PASSED, "1"), "tty", "fail", ("pass", NOT_PASSED), ("pass", 1),
     "not passed: bytes missing"),
    ("node_missing", (OPEN_FAILED, ""), "missing", "fail", ("fail", OPEN_FAILED), "skip",
     "is missing on the board"),
    ("node_a_file", (OPEN_FAILED, ""), "file", "fail", ("fail", OPEN_FAILED), "skip",
     "is not a character device"),
    ("node_link_dangles", (OPEN_FAILED, ""), "dangling", "fail", ("fail", OPEN_FAILED), "skip",
     "which is missing"),
    ("node_not_opened", (OPEN_FAILED, ""), "tty", "fail", ("fail", OPEN_FAILED), "skip",
     "is there but could not be opened"),
    ("no_program", "none", "tty", "fail", "skip", "skip", "is not on the board"),
    ("digit_disagrees", (PASSED, "1"), "tty", "fail", ("pass", PASSED), ("fail", 1),
     f"the digit 1 does not go with status {PASSED}"),
    ("verdict_no_digit", (NOT_PASSED, ""), "tty", "fail", ("pass", NOT_PASSED), "fail",
     f"printed no digit, yet status {NOT_PASSED}"),
    ("not_one_digit", (PASSED, "00"), "tty", "fail", ("pass", PASSED), "fail",
     "printed '00', not one digit"),
    ("killed", "kill", "tty", "fail", ("fail", KILLED), "skip", f"status {KILLED} is none that"),
]


def stand_in(work, program):
    """The stand-in loopback_test for PROGRAM (a row's) in WORK/bin; returns WORK/bin."""
    bin_dir = os.path.join(work, "bin")
    shutil.rmtree(bin_dir, ignore_errors=True)
    os.makedirs(bin_dir)
    if program == "none":
        return bin_dir
    if program == "kill":
        script = "#!/bin/sh\nkill -KILL $$\n"
    else:
        status, digit = program
        script = f'#!/bin/sh\nprintf %s "{digit}"\nexit {status}\n'
    path = os.path.join(bin_dir, "loopback_test")
    with open(path, "w", encoding="utf-8") as file:
        file.write(script)
    os.chmod(path, 0o755)
    return bin_dir


def node(work, kind):
    """A path that is a node of KIND."""
    missing = os.path.join(work, "ttyMISSING")
    if kind == "tty":
        return "/dev/null"
    if kind == "missing":
        return missing
    if kind == "file":
        path = os.path.join(work, "ttyFILE")
        open(path, "w", encoding="utf-8").close()
        return path
    path = os.path.join(work, "ttyLINK")
    if os.path.lexists(path):
        os.remove(path)
    os.symlink(missing, path)
    return path


def measured(result, units):
    """A row's result as loopback.sh prints it: RESULT, or RESULT MEASUREMENT UNITS."""
    return result if isinstance(result, str) else f"{result[0]} {result[1]} {units}"


def main(checks, facts):
    """Each row's run of loopback.sh and its checks."""
    work = facts["WORK"]
    os.makedirs(work, exist_ok=True)
    cache = os.path.join(facts["CACHE"], "busybox-armhf")
    if not debian.unpack(cache, "busybox-static:armhf"):
        tap.skip("apt-get download of busybox-static:armhf failed (dpkg --add-architecture "
                 "armhf; apt-get update)")
    busybox = os.path.join(cache, "root", "bin", "busybox")
    script = os.path.join(HERE, "loopback.sh")
    for name, program, kind, verdict, exit_result, digit, log_says in ROWS:
        bin_dir = stand_in(work, program)
        command = [facts["QEMU_ARM"], busybox, "sh", script, "loopback_test", node(work, kind)]
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=RUN_LIMIT_S,
                                  env={**os.environ, "PATH": f"{bin_dir}:/usr/bin:/bin"})
            status, out = done.returncode, done.stdout + done.stderr
        except subprocess.TimeoutExpired as expired:
            status, out = f"none within {RUN_LIMIT_S} s", str(expired.stdout or "")
        shown = " ".join(command)
        checks.same(f"{name}: loopback.sh exits 0", status, 0, command=shown)
        results = [line for line in out.splitlines() if line.startswith("RESULT ")]
        checks.same(f"{name}: the results", "\n".join(results),
                    f"RESULT loopback-verdict {verdict}\n"
                    f"RESULT loopback-exit-status {measured(exit_result, 'status')}\n"
                    f"RESULT loopback-status-digit {measured(digit, 'digit')}", command=shown)
        checks.check(f"{name}: the log says '{log_says}'",
                     any(line.startswith("loopback: ") and log_says in line
                         for line in out.splitlines()), out, command=shown)


if __name__ == "__main__":
    run_test(main)
