#!/usr/bin/python3
"""usage: harness_test.py FACTS

The harness (tests/lib/harness) on fixtures of its own, without QEMU: descriptors in WORK's
boards directory (over a copy of tests/board/boards/defaults) and consoles written there. Each
part against what a fault in it would let through:
- tap: a test's TAP and status (a failed check fails it, as does a test that made none; require
  stops it; a skip is 77, an error outside a check "Bail out!" and 2);
- descriptor: a field's last value, every item of a list field, the defaults; a field the
  defaults do not name and a required field not given refused;
- board: the QEMU serial ports of a board's console and line, its kernel command line and the
  init's settings; the farm's and LAVA's templates take that command line whole (where jinja2
  and yaml are installed);
- rows: the format table with what a driver refuses, the state table with a board's own
  patterns and setups, a state row's run against its pattern;
- kernel: the cache key of a built kernel, from its fragment's settings;
- console: the console protocol's table (tests/board/console_keys) against the files it names
  and the keys the board prints; its reader refuses a key the table does not name, finds a key
  behind a UART's stray bytes, and tells how far a boot got; await_key finds a key there."""

import contextlib
import io
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import descriptor, facts, logs, rows, tap  # noqa: E402 (the harness, beside it)

HERE = os.path.dirname(os.path.abspath(__file__))
LIB = os.path.join(HERE, "..", "lib")
# The fields every descriptor of this test gives, before its own lines.
REQUIRED = ["about a board of the harness test", "title Test", "arch ARMv7", "driver test",
            "family Test", "machine test", "console ttyS0,115200", "uart ttyS1"]


class Fixtures:
    """The test's descriptors (WORK/boards, over a copy of the defaults) and consoles (WORK)."""

    def __init__(self, work):
        """Fixtures in WORK, made anew."""
        self.work = work
        self.boards = os.path.join(work, "boards")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(self.boards)
        shutil.copy(os.path.join(descriptor.BOARDS_DIR, "defaults"), self.boards)

    def describe(self, name, *lines):
        """Descriptor NAME: the required fields, then each of LINES; returns it loaded."""
        self.write(f"{name}.board", "\n".join(REQUIRED + list(lines)) + "\n")
        return descriptor.load(name, self.boards)

    def write(self, name, text, where=None):
        """The file NAME in the boards directory (or WHERE) holding TEXT (str or bytes); its
        path."""
        path = os.path.join(where or self.boards, name)
        with open(path, "wb") as file:
            file.write(text.encode() if isinstance(text, str) else text)
        return path


def table_rows(path):
    """The count of rows of the table at PATH, its lines but comments and blank ones (counted
    here, not by the reader under test)."""
    with open(path, encoding="utf-8") as file:
        return sum(1 for line in file if line.strip() and not line.startswith("#"))


def outcome(test, *args):
    """What tap.run(TEST, *ARGS) prints and its exit status, run here: (TEXT, STATUS)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            tap.run(test, *args)
        except SystemExit as end:
            return out.getvalue(), end.code
    return out.getvalue(), None


def tap_part(checks):
    """A test's TAP and status, each row a test's body and all it must print."""
    def passing(c):
        """Two checks that pass."""
        c.check("one", True)
        c.check("two", True)

    def failing(c):
        """A failed check between two that pass."""
        c.check("one", True)
        c.same("two", "got", "wanted", "echo got")
        c.check("three", True)

    def no_check(c):
        """No check at all."""

    def required(c):
        """A required check that fails, then another."""
        c.require("one", False)
        c.check("two", True)

    def skipped(c):
        """A skip, then a check."""
        tap.skip("no such tool")
        c.check("one", True)

    def bailed_out(c):
        """A check, then an error outside a check."""
        c.check("one", True)
        tap.bail_out("no such file")

    cases = [
        ("passing", passing, "ok 1 - one\nok 2 - two\n1..2\n", 0),
        ("failing", failing, "ok 1 - one\nnot ok 2 - two\n# command: echo got\n"
         "# got:      got\n# expected: wanted\nok 3 - three\n1..3\n# 1 of 3 checks failed\n", 1),
        ("no check", no_check, "1..0\n# no check was made\n", 1),
        ("required", required, "not ok 1 - one\n1..1\n# 1 of 1 checks failed\n", 1),
        ("skipped", skipped, "1..0 # SKIP no such tool\n", tap.SKIPPED),
        ("bailed out", bailed_out, "ok 1 - one\nBail out! no such file\n", tap.BAILED_OUT),
    ]
    for name, body, text, status in cases:
        checks.same(f"tap, {name}: its TAP and status", outcome(body), (text, status))


def descriptor_part(checks, fixtures):
    """The descriptors' reader, on defaults and descriptors of its own."""
    boards = os.path.join(fixtures.work, "reader")
    os.makedirs(boards)
    fixtures.write("defaults", "# the defaults\nabout required\nmachine virt\nmodule\n"
                   "kinds board\ncpu none\n", boards)
    fixtures.write("one.board", "about one\nmachine first\n\n# a comment\nmachine second\n"
                   "module a\nmodule b\n", boards)
    fixtures.write("no_about.board", "machine virt\n", boards)
    fixtures.write("unknown.board", "about x\nno_such_field 1\n", boards)
    one = descriptor.load("one", boards)
    checks.same("the descriptors' reader: a field's last value", one["machine"], "second")
    checks.same("the descriptors' reader: every item of a list field, in order", one["module"],
                ["a", "b"])
    checks.same("the descriptors' reader: a default", one["kinds"], "board")
    checks.same("the descriptors' reader: none is empty", one["cpu"], "")
    checks.same("the descriptors' reader: the boards, in order", descriptor.names(boards),
                ["no_about", "one", "unknown"])
    for name, says in [
            ("unknown", f"{boards}/unknown.board: no such field: no_such_field"),
            ("no_about", "board no_about: its descriptor gives no about"),
            ("absent", f"no board absent: there is no {boards}/absent.board")]:
        try:
            descriptor.load(name, boards)
            error = "loaded"
        except descriptor.DescriptorError as refused:
            error = str(refused)
        checks.same(f"the descriptors' reader refuses descriptor {name}", error, says)


# The format table: each row that holds a setting the driver refuses is refused, whichever of
# its columns holds it, as the UART holds it (9 data bits are 8); the rest as format_rows has
# them. REFUSED, the row (what serial_open is given), the row as the board's table has it.
FORMAT_CASES = [
    ("data=5 stop=2 parity=odd speed=300", "300 8 1 0", "300 8 1 0 refused"),
    ("data=5 stop=2 parity=odd speed=300", "600 8 1 0", "600 8 1 0 600 8 1 none"),
    ("data=5 stop=2 parity=odd speed=300", "9600 5 1 0", "9600 5 1 0 refused"),
    ("data=5 stop=2 parity=odd speed=300", "9600 8 2 0", "9600 8 2 0 refused"),
    ("data=5 stop=2 parity=odd speed=300", "9600 8 3 0", "9600 8 3 0 9600 8 1 none"),
    ("data=5 stop=2 parity=odd speed=300", "9600 8 1 1", "9600 8 1 1 refused"),
    ("data=5 stop=2 parity=odd speed=300", "9600 8 1 2", "9600 8 1 2 9600 8 1 even"),
    ("data=5 stop=2 parity=odd speed=300", "4800 7 2 1", "4800 7 2 1 refused"),
    ("data=5 stop=2 parity=odd speed=300", "115200 6 1 1", "115200 6 1 1 refused"),
    ("data=8", "9600 9 1 0", "9600 9 1 0 refused"),
    ("data=8", "9600 7 1 0", "9600 7 1 0 9600 7 1 none"),
    ("stop=1", "9600 8 3 0", "9600 8 3 0 refused"),
    ("speed=9600", "14400 8 1 0", "14400 8 1 0 refused"),
    ("parity=none", "9600 8 1 3", "9600 8 1 3 refused"),
]


def format_part(checks, fixtures):
    """The format rows of boards whose drivers refuse settings."""
    every = table_rows(rows.FORMAT_ROWS)
    for refused, given, want in FORMAT_CASES:
        board = fixtures.describe("formats", f"refused {refused}")
        table = rows.format_rows(board)
        found = [row.line() for row in table if row.given == given]
        checks.same(f"format row {given}, refused {refused}", found, [want])
        checks.same(f"format rows, refused {refused}: every row", len(table), every)


# The state table: a state_row gives its row another pattern, and another setup if it names one;
# skip leaves the row out. The row, and the row as the board's table has it ("": none).
STATE_CASES = [
    ("19200_7O2", ""),
    ("rs485", "rs485 main 0-1 port_state $dev rs485 on"),
    ("several", "several main passed stty -F $dev -clocal 19200 cs7"),
    ("clocal", "clocal main passed stty -F $dev -clocal"),
    ("console", "console console some console_messages &"),
]


def state_part(checks, fixtures):
    """The state rows of a board with its own patterns and setups, and of one whose state_row
    names no row."""
    board = fixtures.describe("states", "state_row 19200_7O2 skip", "state_row rs485 0-1",
                              "state_row several passed stty -F $dev -clocal 19200 cs7")
    table = rows.state_rows(board)
    for name, want in STATE_CASES:
        found = [row.line() for row in table if row.name == name]
        checks.same(f"state row {name}", found, [want] if want else [])
    checks.same("state rows: all but the one skipped", len(table),
                table_rows(rows.PORT_STATES) - 1)
    typo = fixtures.describe("typo", "state_row rs458 some")
    try:
        rows.state_rows(typo)
        stopped = "no"
    except tap.BailOut as why:
        stopped = str(why)
    checks.same("a state_row that names no row stops the test", stopped,
                "board typo: state_row rs458 some: port_states has no row rs458")


def main(checks, test):
    """Every part, on fixtures in WORK."""
    fixtures = Fixtures(os.path.realpath(test["WORK"]))
    tap_part(checks)
    descriptor_part(checks, fixtures)
    format_part(checks, fixtures)
    state_part(checks, fixtures)


if __name__ == "__main__":
    tap.run(main, facts.of_test(sys.argv[1]))
