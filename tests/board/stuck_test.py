#!/usr/bin/python3
"""usage: stuck_test.py FACTS

A port whose output cannot leave (the board's descriptor: the SABRE Lite's UART, whose
transmitter never sends, or a CDC-ACM adapter whose far end nobody reads). Boots BOARD so (its
stuck_words) with the test's PROGRAM (the .deb that ships, or a static ARM build that opens
DEVICE for PASSES passes), and runs it with "-l". The run must end by itself with status 254 and
the exact log: every pass a compare error, the sends succeeding until the driver has taken as
many bytes as it holds (its stuck_sends: all, or a number) and failing from then on, from the
test's fact SENDS_FAIL_FROM. It must end within its bound (the fact RUN_BOUND_MS: the time its
passes take, late as the board's timers are), and its report must come right after its last
pass (within REPORT_LIMIT_S): the close does not wait for the output that cannot leave.
Skipped (77) when qemu-system-arm or the packages are not to be had."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from harness import board as boards  # noqa: E402 (the module; a Board is a board)
from harness import logs, qemu  # noqa: E402
from harness.console import number, unhex  # noqa: E402
from harness.facts import run_test  # noqa: E402


def main(checks, facts):
    """The stuck port's boot and its checks."""
    passes, sends_fail_from = facts.number("PASSES"), facts.number("SENDS_FAIL_FROM")
    bound_ms = facts.number("RUN_BOUND_MS")
    board = boards.prepare(facts, checks)
    board.files = {board.program: "/bin/loopback_test"}
    # The report comes before the close's limit where the driver discards what cannot leave
    # (serial_close does), and a little after it where the driver cannot (the run's end stops
    # the close's wait then): the fact REPORT_LIMIT_S.
    report_limit = facts.number("REPORT_LIMIT_S")
    stuck_settings, stuck_kernel_words = board.words("stuck_words")
    settings = {"dev": facts["DEVICE"], "arg": "-l", "run": "timed", **stuck_settings}
    boot = qemu.Boot(board, "stuck", facts.number("BOOT_LIMIT_S"), "null", settings,
                     extra=stuck_kernel_words)
    boot.run()

    console = boot.console
    seconds, report_after = console.field("SECONDS"), console.field("REPORT_AFTER")
    checks.note(f"the run took {seconds or '?'} s, its report came {report_after or '?'} s "
                "after its last pass")
    checks.same(f"stuck: status {logs.NOT_PASSED}", console.field("STATUS"), str(logs.NOT_PASSED),
                "the console's STATUS")
    failing = f", every send from pass {sends_fail_from} on failing" if sends_fail_from else ""
    checks.same(f"stuck: the exact -l log, every pass a compare error{failing}",
                unhex(console.field("OUTPUT")),
                logs.run_log(passes, passes, sends_fail_from), "the console's OUTPUT")
    took = number(seconds)
    checks.compare(f"stuck: the run ends within {bound_ms} ms",
                   None if took is None else took * 1000, "<=", bound_ms,
                   "the console's SECONDS")
    checks.compare(f"stuck: the report comes less than {report_limit} s after the last pass",
                   number(report_after), "<", report_limit, "the console's REPORT_AFTER")


if __name__ == "__main__":
    run_test(main)
