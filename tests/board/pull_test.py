#!/usr/bin/python3
"""usage: pull_test.py FACTS

A USB serial adapter pulled during a run. Boots BOARD (its descriptor says how: pull) with the
test's PROGRAM (the .deb that ships, or a static ARM build that opens DEVICE for PASSES passes),
looped back through the adapter, and unplugs the adapter PULL_MS into the run (half-way through
its pauses, 1 s at the latest: the test's facts): device_del ser0 on QEMU's monitor, or the
guest disconnects its gadget.
The run must end by itself in its normal time (the test's fact RUN_BOUND_MS: its passes' pauses,
half as much again and 2 s more), "-l" must give status 254 and a log of exactly this pattern,
read from the log: the passes before the pull clean ("Errors 0"), every pass after it a
communication error ("Errors 1", "Errors 2", ...), and as many compare errors or one more (the
pass that the pull cut between the send and the echo); no clean pass begins after the pull
(limits.latest_clean_pass). Skipped (77) without qemu-system-arm or the packages; a build whose
runs are too short to pull the adapter in has the test disabled at configure."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from harness import board as boards  # noqa: E402 (the module; a Board is a board)
from harness import limits, logs, qemu  # noqa: E402
from harness.console import unhex  # noqa: E402
from harness.facts import run_test  # noqa: E402


def ms_since(start):
    """The milliseconds since START (time.monotonic's)."""
    return round((time.monotonic() - start) * 1000)


def pull_in_run(boot, board, pull_ms, limit):
    """Waits for the run's start, pulls the adapter PULL_MS into it (or waits for the guest to)
    and waits for the run's end: the milliseconds from its start to the pull and to its end,
    each None if it did not come."""
    if not boot.await_key("RUNNING", limit):
        return None, None
    started = time.monotonic()
    if board.fields["pull"] == "guest":
        if not boot.await_key("PULLED", limit):
            return None, None
        pulled_ms = ms_since(started)
    else:
        time.sleep(pull_ms / 1000)
        pulled_ms = ms_since(started)
        boot.monitor("device_del ser0")
    if not boot.await_key("STATUS", limit):
        return pulled_ms, None
    return pulled_ms, ms_since(started)


def main(checks, facts):
    """The pulled adapter's boot and its checks."""
    passes = facts.number("PASSES")
    board = boards.prepare(facts, checks)
    board.files = {board.program: "/bin/loopback_test"}
    limit, bound_ms = facts.number("BOOT_LIMIT_S"), facts.number("RUN_BOUND_MS")
    pull_ms = facts.number("PULL_MS")
    settings = {"dev": facts["DEVICE"], "arg": "-l"}
    if board.fields["pull"] == "guest":
        settings["pull_ms"] = pull_ms
    line = qemu.Line(os.path.join(facts["WORK"], "loop"))
    boot = qemu.Boot(board, "pulled", limit, line, settings, monitor=True)
    boot.start()
    pulled_ms, took_ms = pull_in_run(boot, board, pull_ms, limit)
    checks.note(f"pulled {pulled_ms if pulled_ms is not None else '?'} ms into the run, which "
                f"took {took_ms if took_ms is not None else '?'} ms (at most {bound_ms} ms)")
    checks.check("pulled: the run starts and the adapter is pulled", pulled_ms is not None,
                 boot.console.stage(), "the console's RUNNING, and PULLED or device_del ser0")
    checks.compare(f"pulled: the run ends within {bound_ms} ms", took_ms, "<=", bound_ms,
                   "the console's RUNNING to its STATUS")
    boot.wait()

    console = boot.console
    checks.same(f"pulled: status {logs.NOT_PASSED}", console.field("STATUS"), str(logs.NOT_PASSED),
                "the console's STATUS")
    log = unhex(console.field("OUTPUT")) or ""
    lines = log.replace("\r", "").split("\n")
    clean = lines.count("Errors 0")
    compare = logs.counts(log)[1] or 0
    checks.note(f"passes clean before the pull: {clean} of {passes}; compare errors: {compare}")
    checks.same(f"pulled: the exact -l log: {clean} clean passes, then a communication error on "
                "every pass", log, logs.run_log(passes, compare, clean + 1),
                "the console's OUTPUT")
    checks.within(f"pulled: the pull comes within the run (1 to {passes - 1} clean passes)",
                  clean, 1, passes - 1)
    # The program sees the pull within a pass or two: the passes that began after it are not
    # clean.
    latest = limits.latest_clean_pass(facts, pulled_ms or 0)
    checks.compare(f"pulled: no clean pass begins after the pull (at most {latest})", clean,
                   "<=", latest)
    errors = passes - clean
    checks.within(f"pulled: as many compare errors as communication errors ({errors}), or one "
                  "more", compare, errors, errors + 1)


if __name__ == "__main__":
    run_test(main)
