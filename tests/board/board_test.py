#!/usr/bin/python3
"""usage: board_test.py FACTS

Boots PROGRAM (the facts': the .deb that ships, whose usr/bin/loopback_test the board runs, or
a static ARM build of the kind's own that opens DEVICE for PASSES passes) on an emulated board
(BOARD: its descriptor, tests/board/boards/BOARD.board) whose init makes DEVICE a link to the
UART under test, driven by a real kernel driver. The test runs the plan of its KIND (its row of
tests/lib/harness/kinds.py), each boot of it the same way: its line (the UART looped back on the
host, with breaks if its row says so, or nothing attached, what the port sends kept in a file),
the program's argument, the init's settings and kernel words, the files it takes (the kind's
HELPER, the format table), what this script does during its run (DURING), and then the checks
it must give (GIVES), by name:
  looped    status 0, the exact "-l" log, a run no shorter than its passes' pauses (PAUSES_MS)
            on the board's clock, the settings before and after the run
  open      "-s" gives "1" and status 254
  format    HELPER (uart_format_test) on every row of format_rows: serial_open's handle,
            tcgetattr and stty -a must show what the row says, and all 256 byte values must echo
  floor_filter, y2038_filter  the boot's program ran under HELPER (kernel_filter), the filter in
            force, for no less than its passes' pauses; floor: every clock read a system call,
            answered by clock_gettime, the call musl falls back to
  breaks    the breaks sent during the run (DURING breaks: three at equal steps through the run,
            or as many as fit BREAK_STEP_MS apart) and the UART's break count (from
            /proc/tty/driver) before and after the run differs by as many
  endless   the endless build for ENDLESS_S: the line carries the pattern, the log has no
            verdict
Each boot's time limit is the fact BOOT_LIMIT_S (harness/limits.py, from the plan). Kernel and
busybox are cached in CACHE. Skipped (77) when qemu-system-arm or the packages are not to be
had."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import board, kinds, logs, qemu, rows  # noqa: E402
from harness.console import number, unhex  # noqa: E402
from harness.facts import run_test  # noqa: E402

# Breaks go at least this far apart, so that the UART counts each.
BREAK_STEP_MS = 250
BREAKS = 3
# The endless build's run must put this much on the line.
ENDLESS_BYTES = 10


class BoardTest:
    """The boots and checks of the plan of one board test (the facts' KIND)."""

    def __init__(self, checks, facts):
        """The board of the test's FACTS, made ready, and its kind's plan."""
        self.checks, self.facts = checks, facts
        self.plan = kinds.BY_NAME[facts["KIND"]]
        self.device, self.passes = facts["DEVICE"], facts.number("PASSES")
        self.limit, self.run_ms = facts.number("BOOT_LIMIT_S"), facts.number("PAUSES_MS")
        self.board = board.prepare(facts, checks)
        self.fields = self.board.fields
        self.table = None
        self.sent = {}
        self.planned = self.breaks_sent = 0

    def filled(self, value):
        """A value of the plan, with the board's fields and the test's facts that it names."""
        return str(value).format_map({**self.fields, **self.facts.values})

    def source(self, key):
        """The file the plan's KEY names: the kind's helper, or the format table, written for
        this board (format_rows as its driver holds it)."""
        if key == kinds.HELPER:
            return self.facts["HELPER"]
        self.table = rows.format_rows(self.fields)
        path = os.path.join(self.board.work, "format_rows")
        with open(path, "w", encoding="utf-8") as file:
            file.write("".join(f"{row.line()}\n" for row in self.table))
        return path

    def line(self, step):
        """The line of the plan's boot STEP: a qemu.Line, or the chardev of a file that keeps
        what the port sends."""
        work = self.board.work
        if step.line == kinds.SENT:
            path = self.sent[step.name] = os.path.join(work, f"{step.name}.sent")
            if os.path.exists(path):
                os.unlink(path)
            return f"file,path={path}"
        return qemu.Line(os.path.join(work, "loop"),
                         *(["mux=on"] if step.line == kinds.PLUG_BREAKS else []))

    def boot(self, step):
        """The plan's boot STEP, run to its end, with what this script does during its run."""
        self.board.files = {self.board.program: "/bin/loopback_test",
                            **{self.source(key): path for key, path in step.files.items()}}
        settings = {"dev": self.device, "arg": step.arg,
                    **{key: self.filled(value) for key, value in step.settings.items()}}
        boot = qemu.Boot(self.board, step.name, self.limit, self.line(step), settings,
                         extra=[self.filled(word) for word in step.kernel])
        boot.start()
        if step.during:
            DURING[step.during](self, boot)
        boot.wait(again=step.again)
        return boot

    def looped(self, boot):
        """What the looped-back run must give."""
        checks, console = self.checks, boot.console
        checks.same(f"loopback: status {logs.PASSED}", console.field("STATUS"),
                    str(logs.PASSED))
        checks.same(f"loopback: the exact -l log of {self.passes} passes",
                    unhex(console.field("OUTPUT")), logs.run_log(self.passes, 0))
        # The line carried a byte per pause: the run lasted its pauses at least, on the board's
        # clock.
        seconds = number(console.field("SECONDS"))
        checks.note(f"loopback: the run took {seconds if seconds is not None else '?'} s on the "
                    f"board (its pauses: {self.run_ms} ms)")
        checks.compare(f"loopback: the run lasts its pauses ({self.run_ms} ms) on the board's "
                       "clock", None if seconds is None else seconds * 1000, ">=", self.run_ms)
        before = [f"speed {word} baud" if word[0].isdigit() else word
                  for word in self.fields["before"].split()]
        checks.has_words(f"loopback: the port as an earlier program left it "
                         f"({self.fields['before']}) before the run",
                         console.field("BEFORE"), before)
        checks.has_words(f"loopback: the port at {self.facts['LOOPBACK_FORMAT']} raw after the "
                         "run", console.field("AFTER"), logs.raw_stty_words(self.facts))

    def open(self, boot):
        """What the run with nothing attached must give."""
        self.checks.same(f"open_line: status {logs.NOT_PASSED}", boot.console.field("STATUS"),
                         str(logs.NOT_PASSED))
        self.checks.same("open_line: -s prints 1", unhex(boot.console.field("OUTPUT")), "1")

    def format(self, boot):
        """uart_format_test's verdict on each row of the format table (a row the driver refuses
        must be refused), the port's settings after each row it took, and every byte value
        echoed."""
        checks, console = self.checks, boot.console
        for row in self.table:
            checks.same(f"format {row.given}: uart_format_test's verdict",
                        console.field(f"ROW {row.given}"), "ok")
            if row.refused:
                continue
            words = [f"speed {row.speed} baud", f"cs{row.bits}",
                     "-parenb" if row.parity_name == "none" else "parenb",
                     "parodd" if row.parity_name == "odd" else "-parodd",
                     "cstopb" if row.stops == "2" else "-cstopb"]
            checks.has_words(f"format {row.given}: stty -a shows {row.speed} baud, "
                             f"{' '.join(words[1:])}", console.field(f"STTY {row.given}"),
                             words)
        checks.same(f"format: all 256 byte values echo at {self.facts['LOOPBACK_FORMAT']}",
                    console.field("ECHO"), "ok")

    def filter_run(self, boot):
        """The boot's program ran under the filter for no less than its passes' pauses."""
        took_ms = number(boot.console.field("FILTER_RUN_MS"))
        self.checks.note(f"{boot.name}: under the filter, the run took "
                         f"{took_ms if took_ms is not None else '?'} ms (its pauses: "
                         f"{self.run_ms} ms)")
        self.checks.compare(f"{boot.name}: the run under the filter lasts its pauses "
                            f"({self.run_ms} ms)", took_ms, ">=", self.run_ms)

    def floor_filter(self, boot):
        """The floor filter in force, the program's clock reads answered by clock_gettime, and
        the run's length."""
        checks, console, name = self.checks, boot.console, boot.name
        checks.same(f"{name}: the floor filter in force", console.field("FILTER"),
                    "clock_gettime64 ENOSYS, clock_gettime ok, clocksource "
                    f"{self.fields['syscall_clock']}")
        calls = number(console.field("FILTER_CLOCK_GETTIME"))
        checks.note(f"{name}: under the filter, clock_gettime answered the program "
                    f"{calls if calls is not None else 'no'} times")
        checks.compare(f"{name}: the program's clock reads reach clock_gettime", calls, ">=", 1)
        self.filter_run(boot)

    def y2038_filter(self, boot):
        """The y2038 filter in force, and the run's length."""
        self.checks.starts_with(f"{boot.name}: the y2038 filter in force",
                                boot.console.field("FILTER"),
                                "clock_nanosleep ENOSYS, clock_nanosleep_time64 ok, clocksource ")
        self.filter_run(boot)

    def send_breaks(self, boot):
        """During the run: the breaks at equal steps through the run's pauses, so that each lands
        while the program has the port open, a step at least BREAK_STEP_MS (a short run holds
        fewer); from the run's start (the console's RUNNING), a break every step."""
        self.planned = BREAKS
        while self.planned > 0 and self.run_ms // (self.planned + 1) < BREAK_STEP_MS:
            self.planned -= 1
        step_ms = self.run_ms // (self.planned + 1)
        self.checks.note(f"breaks: {self.planned}, {step_ms} ms apart, in a run of "
                         f"{self.passes} passes")
        if self.planned < BREAKS:
            self.checks.note(f"(fewer than three: a run of {self.passes} passes, {self.run_ms} "
                             f"ms, has room for no more {BREAK_STEP_MS} ms apart)")
        if not boot.await_key("RUNNING", self.limit):
            return
        start = time.monotonic()
        while self.breaks_sent < self.planned:
            due = start + (self.breaks_sent + 1) * step_ms / 1000
            time.sleep(max(0.0, due - time.monotonic()))
            boot.send_break()
            self.breaks_sent += 1

    def breaks(self, boot):
        """The breaks sent during the run, each counted by the UART."""
        def counted(key):
            """The UART's break count in the console line KEY (none shown: 0)."""
            found = re.search(r" brk:(\d+)", boot.console.field(key) or "")
            return int(found.group(1)) if found else 0

        self.checks.same(f"breaks: {self.planned} sent during the run", self.breaks_sent,
                         self.planned)
        self.checks.same(f"breaks: the UART counted {self.planned} during the run",
                         counted("UART_AFTER") - counted("UART_BEFORE"), self.planned)

    def endless(self, boot):
        """The endless build's run: the pattern on the line, a log without a verdict."""
        checks, seconds = self.checks, self.facts["ENDLESS_S"]
        out = boot.console.field("OUTPUT") or ""
        with open(self.sent[boot.name], "rb") as file:
            line = file.read().decode("latin-1")
        checks.compare(f"endless: {ENDLESS_BYTES} bytes or more on the line in {seconds} s",
                       len(line), ">=", ENDLESS_BYTES)
        checks.same("endless: the line carries the pattern", line, logs.pattern(len(line)))
        expected = ("\r\nSerial Port Loopback Test." + logs.pass_log(len(line) + 1)).encode(
            "latin-1").hex()
        checks.starts_with("endless: the log is the start of an endless run's", expected, out)
        checks.compare("endless: the log has half the passes the line carried, or more",
                       len(out), ">=", len(expected) // 2)


# What a plan's boot does during its run, and the checks it gives, by the names the plans use.
DURING = {"breaks": BoardTest.send_breaks}
GIVES = {"looped": BoardTest.looped, "open": BoardTest.open, "format": BoardTest.format,
         "floor_filter": BoardTest.floor_filter, "y2038_filter": BoardTest.y2038_filter,
         "breaks": BoardTest.breaks, "endless": BoardTest.endless}


def main(checks, facts):
    """Each boot of the plan of the facts' KIND, and the checks it gives."""
    test = BoardTest(checks, facts)
    for step in test.plan.boots:
        boot = test.boot(step)
        for name in step.gives:
            GIVES[name](test, boot)


if __name__ == "__main__":
    run_test(main)
