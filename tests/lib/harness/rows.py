"""The board tests' tables, each read here alone: the format rows (tests/board/format_rows)
with what a board's driver refuses, and the state rows (tests/board/port_states) with a board's
own patterns and setups (its descriptor's state_row); and the checks of a state row's run
against its pattern, on a boot's console."""

import os

from . import descriptor, logs, tap
from .console import unhex

FORMAT_ROWS = os.path.join(descriptor.BOARD_DIR, "format_rows")
PORT_STATES = os.path.join(descriptor.BOARD_DIR, "port_states")


def table(path):
    """The lines of the table at PATH, without its comments."""
    with open(path, encoding="utf-8") as file:
        return [line.rstrip("\n") for line in file if line.strip() and not line.startswith("#")]


class FormatRow:
    """A row of format_rows: what serial_open is given (baud, data, stop, parity) and what the
    UART must hold then (speed, bits, stops, parity_name), or refused."""

    def __init__(self, line):
        """The row of the table's LINE."""
        words = line.split()
        self.given = " ".join(words[:4])
        self.speed, self.bits, self.stops, self.parity_name = words[4:8]
        self.refused = False

    def holds(self, refused):
        """Whether the row holds a setting of REFUSED (the descriptor's words speed=BAUD,
        data=BITS, stop=BITS, parity=NAME)."""
        mine = {f"speed={self.speed}", f"data={self.bits}", f"stop={self.stops}",
                f"parity={self.parity_name}"}
        return bool(mine & set(refused.split()))

    def line(self):
        """The row as the init reads it: the given settings, then what the UART must hold, or
        refused."""
        if self.refused:
            return f"{self.given} refused"
        return f"{self.given} {self.speed} {self.bits} {self.stops} {self.parity_name}"


def format_rows(board, path=FORMAT_ROWS):
    """format_rows as BOARD's driver holds them: a row that holds a setting the descriptor's
    refused names is refused, serial_open's to refuse."""
    rows = [FormatRow(line) for line in table(path)]
    for row in rows:
        row.refused = row.holds(board["refused"])
    return rows


class StateRow:
    """A row of port_states: its name, its boot (main, console), its pattern and its setup (a
    command for the init, $dev its port)."""

    def __init__(self, line):
        """The row of the table's LINE: NAME BOOT PATTERN SETUP."""
        self.name, self.boot, self.pattern, self.setup = (line.split(None, 3) + [""])[:4]

    def line(self):
        """The row as the init reads it."""
        return f"{self.name} {self.boot} {self.pattern} {self.setup}".rstrip()

    def ran(self, device):
        """What the init ran for this row on DEVICE (its run_states): the setup, then the
        program as a user without privileges."""
        setup = self.setup.replace("$dev", device) or "no setup"
        return f"row {self.name}: {setup}; then su technician -c '/bin/loopback_test -l'"

    def holds_port(self):
        """Whether the row's setup has port_state hold the port while the run goes on."""
        return "port_state $dev hold" in self.setup


def state_rows(board=None, path=PORT_STATES):
    """port_states as BOARD gives it (None: as the table has it): each row that one of the
    descriptor's state_row (NAME PATTERN [SETUP]) names has that PATTERN, and SETUP if given; a
    row whose pattern is skip is left out. A state_row that names no row bails out."""
    rows = [StateRow(line) for line in table(path)]
    by_name = {row.name: row for row in rows}
    for item in board["state_row"] if board else []:
        name, pattern, setup = (item.split(None, 2) + [""])[:3]
        if name not in by_name:
            tap.bail_out(f"board {board['name']}: state_row {item}: port_states has no row "
                         f"{name}")
        by_name[name].pattern = pattern
        if setup:
            by_name[name].setup = setup
    return [row for row in rows if row.pattern != "skip"]


def pattern_range(pattern, passes):
    """The compare errors a pattern of the counting kind allows, as (LOW, HIGH): passed none,
    some 1 to PASSES - 1, LOW-HIGH (HIGH all: PASSES); None for silent, refused, or a pattern
    that is none of these."""
    if pattern == "passed":
        return 0, 0
    if pattern == "some":
        return 1, passes - 1
    low, dash, high = pattern.partition("-")
    if dash and low.isdigit() and (high.isdigit() or high == "all"):
        return int(low), passes if high == "all" else int(high)
    return None


def row_checks(checks, console, row, passes, device, build):
    """The checks that state ROW's run (a StateRow) on CONSOLE (a boot's Console), of PASSES
    passes on DEVICE, gave the row's pattern (port_states lists them); BUILD, the build's facts,
    says what stty shows of a port left raw:
      passed, some, LOW-HIGH  no communication error and a count of compare errors: none, 1 to
                              PASSES - 1, or LOW to HIGH (all: PASSES); with none, status 0, the
                              exact log of a clean run and the port at 9600 8N1 raw after it;
                              else status 254
      silent                  the exact log of a run with every pass a compare error, status 254
      refused                 the exact log of a port that could not be opened, status 255"""
    name = row.name
    status = console.field(f"STATE_STATUS {name}")
    log = unhex(console.field(f"STATE_OUTPUT {name}"))
    said = f"{row.ran(device)} (the console's STATE_STATUS and STATE_OUTPUT {name})"
    if row.pattern == "silent":
        checks.same(f"{name}: status {logs.NOT_PASSED}", status, str(logs.NOT_PASSED), said)
        checks.same(f"{name}: the exact -l log, every pass a compare error", log,
                    logs.run_log(passes, passes), said)
        return
    if row.pattern == "refused":
        checks.same(f"{name}: status {logs.OPEN_FAILED}", status, str(logs.OPEN_FAILED), said)
        checks.same(f"{name}: the exact -l log of a port that cannot be opened", log,
                    logs.refused_log(device), said)
        return
    span = pattern_range(row.pattern, passes)
    if span is None:
        checks.check(f"{name}: a known pattern (not '{row.pattern}')", False,
                     "port_states' patterns: passed, some, LOW-HIGH, silent, refused")
        return
    low, high = span
    log = log or ""
    if low == 0 and log.replace("\r", "").endswith("\nCompare errors: 0"):
        checks.same(f"{name}: status {logs.PASSED}", status, str(logs.PASSED), said)
        checks.same(f"{name}: the exact -l log of a clean run", log, logs.run_log(passes, 0), said)
        checks.has_words(f"{name}: the port at {build['LOOPBACK_FORMAT']} raw after the run",
                         console.field(f"STATE_AFTER {name}"), logs.raw_stty_words(build),
                         f"{row.ran(device)} (the console's STATE_AFTER {name})")
        return
    checks.same(f"{name}: status {logs.NOT_PASSED}", status, str(logs.NOT_PASSED), said)
    communication, compare = logs.counts(log)
    checks.check(f"{name}: {low} to {high} compare errors, no communication error",
                 communication == 0 and compare is not None and low <= compare <= high,
                 f"got:      communication errors {communication}, compare errors {compare}: "
                 f"...{tap.shown(log[-60:])}\nexpected: communication errors 0, compare errors "
                 f"{low} to {high}", said)
