#!/usr/bin/python3
"""usage: state_test.py FACTS

Boots the test's PROGRAM (the .deb that ships, or a static ARM build that opens DEVICE for
PASSES passes) on an emulated board (its descriptor, tests/board/boards/BOARD.board) with the
UART looped back, and runs it once for each row of port_states: first an earlier program leaves
the port in some state (stty, or HELPER, port_state built for the board), or another program
holds it, then the program runs as a user without privileges. Each run must end by itself within
its bound and give the row's pattern (rows.row_checks), and the README's holder check, run after
it, must show port_state where it holds the port; a run that passes leaves the port at 9600 8N1
raw (in the build's LOOPBACK_FORMAT). One boot runs the main rows; a second boot, with the kernel console on the port, the
console row. The test's facts give each boot's limit (BOOT_LIMIT_MAIN_S, BOOT_LIMIT_CONSOLE_S),
the limit after which the init ends a row's run (ROW_LIMIT_S) and the bound of a row's run
(ROW_BOUND_S). Skipped (77) when qemu-system-arm or the packages are not to be had."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from harness import board as boards  # noqa: E402 (the module; a Board is a board)
from harness import qemu, readme, rows  # noqa: E402
from harness.facts import run_test  # noqa: E402
from harness.console import number, unhex  # noqa: E402


def holders_script():
    """The README's holder check (who has the port open), for the init to run after each row's
    run with the port for NODE as its $1; None if the README has none."""
    text = readme.section("The holder check")
    return None if text is None else text.replace("NODE", '"$1"') + "\n"


def row_result(checks, console, row, facts):
    """The results of ROW on a boot's CONSOLE: a result, the holder check naming port_state where
    the row's setup has it hold the port (and only there), the run within its bound, and what
    its pattern says (rows.row_checks)."""
    name = row.name
    status = console.field(f"STATE_STATUS {name}")
    seconds = console.field(f"STATE_SECONDS {name}")
    log = unhex(console.field(f"STATE_OUTPUT {name}")) or ""
    tail = log.replace("\r", "").replace("\n", "|")[-60:]
    checks.note(f"{name}: status {status} in {seconds} s: {tail}")
    ran = row.ran(facts["DEVICE"])
    if not checks.check(f"{name}: a result", bool(status),
                        f"no STATE_STATUS {name} on the console; {console.stage()}",
                        f"{ran} (the console's STATE_STATUS {name})"):
        return
    holders = console.field(f"STATE_HOLDERS {name}") or ""
    said = f"{ran}; then the README's holder check (the console's STATE_HOLDERS {name})"
    if row.holds_port():
        checks.has_words(f"{name}: the holder check names port_state, which holds the port",
                         holders, ["port_state"], said)
    else:
        checks.check(f"{name}: the holder check names no port_state",
                     "port_state" not in holders.split(), f"'port_state' in: {holders}", said)
    bound = facts.number("ROW_BOUND_S")
    checks.compare(f"{name}: the run ends within {bound} s", number(seconds), "<=", bound,
                   f"{ran} (the console's STATE_SECONDS {name})")
    rows.row_checks(checks, console, row, facts.number("PASSES"), facts["DEVICE"], facts)


def state_boot(checks, facts, board, which, table):
    """The boot that runs the rows of TABLE for boot WHICH (main, or console: with the kernel
    console on the port under test), and each row's checks. A UART driver has one kernel
    console: with it on the port under test, the init's own lines go to the board's console
    UART as a plain port. The kernel prints nothing there but the row's messages (loglevel 1):
    QEMU's PL011 can stop receiving for good when its FIFO fills while the port is closed."""
    mine = [row for row in table if row.boot == which]
    if not mine:  # a board that skips every row of this boot has no boot of it
        return
    settings = {"dev": facts["DEVICE"], "run": "states", "rows": which,
                "row_limit": facts["ROW_LIMIT_S"]}
    console, extra, limit = None, (), facts.number("BOOT_LIMIT_MAIN_S")
    if which == "console":
        settings["out"] = board.fields["console_port"]
        console, extra = board.fields["uart"], ("loglevel=1",)
        limit = facts.number("BOOT_LIMIT_CONSOLE_S")
    line = qemu.Line(os.path.join(facts["WORK"], "loop"))
    boot = qemu.Boot(board, which, limit, line, settings, console=console, extra=extra)
    boot.run()
    for row in mine:
        row_result(checks, boot.console, row, facts)


def main(checks, facts):
    """The state table's two boots."""
    board = boards.prepare(facts, checks)
    board.modules("slip")  # the line discipline of the ldisc row (N_SLIP, 1)
    table = rows.state_rows(board.fields)  # the table as this board gives it
    holders = holders_script()
    checks.require("the README has a holder check", holders is not None,
                   "README.md has no section <!-- The holder check", "readme.section")
    work = facts["WORK"]
    for path, text in (("port_states", "".join(row.line() + "\n" for row in table)),
                       ("holders", holders)):
        with open(os.path.join(work, path), "w", encoding="utf-8") as file:
            file.write(text)
    board.files = {board.program: "/bin/loopback_test", facts["HELPER"]: "/bin/port_state",
                   os.path.join(work, "port_states"): "/port_states",
                   os.path.join(work, "holders"): "/holders"}
    state_boot(checks, facts, board, "main", table)
    state_boot(checks, facts, board, "console", table)


if __name__ == "__main__":
    run_test(main)
