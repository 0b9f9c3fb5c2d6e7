#!/usr/bin/python3
"""usage: board_test.py FACTS

Boots PROGRAM (the facts'), a static ARM build that opens DEVICE for PASSES passes (or the .deb
that holds it as usr/bin/loopback_test, so that the board runs what ships), on an emulated board
(BOARD: its descriptor, tests/board/boards/BOARD.board) whose init makes DEVICE a link to the
UART under test, driven by a real kernel driver. Each KIND is one function below:
  ttyS1_8  two boots: the UART looped back on the host side (one FIFO as a QEMU pipe): the
           exact "-l" log, status 0, a run no shorter than its passes' pauses on the board's
           clock, and the settings before and after the run; then nothing attached: "-s" gives
           "1" and status 254
  board    ttyS1_8's boots, and after the looped-back run HELPER (uart_format_test) on every
           row of format_rows: serial_open's handle, tcgetattr and stty -a must show what the
           row says, and all 256 byte values must echo at 9600 8N1
  floor, y2038  ttyS1_8's boots with both boots' program under HELPER (kernel_filter), as if on
           another kernel; each boot must show the filter in force, and a run no shorter than
           its passes' pauses. floor: no system call newer than Linux 2.6.16, the clocksource
           one the vDSO cannot read (the descriptor's syscall_clock), so that every clock read
           is a system call, which must be answered by clock_gettime, the call musl falls back
           to. y2038: none of the calls that take a 32-bit time, as on a kernel built without
           them, where the sleep call that usleep makes is refused
  breaks   the looped-back boot alone, with breaks on the line during the run, which must still
           pass: three at equal steps through the run, or as many as fit BREAK_STEP_MS apart;
           the UART's break count (from /proc/tty/driver) before and after the run must differ
           by as many
  endless  a build with PASSES 0, for 3 s: the line carries the pattern, the log has no verdict
Each boot's time limit is the fact BOOT_LIMIT_S (harness/limits.py). Kernel and busybox are
cached in CACHE. Skipped (77) when qemu-system-arm or the packages are not to be had."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import board, facts, limits, logs, qemu, rows, tap  # noqa: E402
from harness.console import number, unhex  # noqa: E402

# Breaks go at least this far apart, so that the UART counts each.
BREAK_STEP_MS = 250
BREAKS = 3
# The endless build's run (the init stops it after 3 s) must put this much on the line.
ENDLESS_BYTES = 10


class BoardTest:
    """The boots and checks of one board test of the facts' kind."""

    def __init__(self, checks, test):
        """The board of TEST's facts, made ready."""
        self.checks, self.test = checks, test
        self.kind = test["KIND"]
        self.device, self.passes = test["DEVICE"], test.number("PASSES")
        self.limit = test.number("BOOT_LIMIT_S")
        # A run lasts its passes' pauses at least.
        self.run_ms = limits.pauses_ms(test, self.passes)
        self.board = board.Board(test, checks)
        self.fields = self.board.board
        self.board.files[self.board.program] = "/bin/loopback_test"

    def boot_settings(self, **more):
        """The init's settings of every boot of this kind, and MORE; and its kernel words."""
        settings, extra = {"dev": self.device, **more}, []
        if self.kind == "floor":
            settings["wrap"] = "/bin/kernel_filter floor"
            extra.append(f"clocksource={self.fields['syscall_clock']}")
        elif self.kind == "y2038":
            settings["wrap"] = "/bin/kernel_filter y2038"
        return settings, extra

    def line_boot(self, name, chardev, **more):
        """The boot NAME with the line on CHARDEV (a qemu.Line, or QEMU's chardev) and the
        kind's settings and MORE."""
        settings, extra = self.boot_settings(**more)
        return qemu.Boot(self.board, name, self.limit, chardev, settings, extra=extra)

    def looped_boot(self, **more):
        """The boot "loopback" with the UART looped back and its program run with "-l", with
        the settings MORE; the breaks kind puts its breaks on the line."""
        work = self.board.work
        options = ["mux=on"] if self.kind == "breaks" else []
        boot = self.line_boot("loopback", qemu.Line(os.path.join(work, "loop"), *options),
                              arg="-l", echo_burst=self.fields["echo_burst"], **more)
        boot.start()
        if self.kind == "breaks":
            self.inject_breaks(boot)
        boot.wait(again=self.kind != "breaks")
        return boot

    def looped_checks(self, boot):
        """What the looped-back run must give."""
        checks, console = self.checks, boot.console
        checks.same(f"loopback: status {logs.PASSED}", console.field("STATUS"), str(logs.PASSED))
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
        checks.has_words(f"loopback: the port at {self.test['LOOPBACK_FORMAT']} raw after the run",
                         console.field("AFTER"), logs.raw_stty_words(self.test))

    def open_line_boot(self):
        """The boot "open_line", with nothing attached, its program run with "-s", and what it
        must give. The line goes to a file (a USB adapter appears only on a chardev that is
        open, which null is not); a far end in the guest is told to keep silent."""
        sent = os.path.join(self.board.work, "open_line.sent")
        boot = self.line_boot("open_line", f"file,path={sent}", arg="-s", line="open")
        boot.run()
        self.checks.same(f"open_line: status {logs.NOT_PASSED}", boot.console.field("STATUS"),
                         str(logs.NOT_PASSED))
        self.checks.same("open_line: -s prints 1", unhex(boot.console.field("OUTPUT")), "1")
        return boot

    def format_checks(self, boot, table):
        """uart_format_test's verdict on each row of TABLE (a row the driver refuses must be
        refused), the port's settings after each row it took, and every byte value echoed."""
        checks, console = self.checks, boot.console
        for row in table:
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
        checks.same(f"format: all 256 byte values echo at {self.test['LOOPBACK_FORMAT']}",
                    console.field("ECHO"), "ok")

    def kernel_checks(self, boot):
        """The boot's program ran under the filter, in force, for no less than its passes'
        pauses; under the floor filter, its clock reads went to the kernel's clock_gettime."""
        checks, console, name = self.checks, boot.console, boot.name
        if self.kind == "floor":
            checks.same(f"{name}: the floor filter in force", console.field("FILTER"),
                        "clock_gettime64 ENOSYS, clock_gettime ok, clocksource "
                        f"{self.fields['syscall_clock']}")
            calls = number(console.field("FILTER_CLOCK_GETTIME"))
            checks.note(f"{name}: under the filter, clock_gettime answered the program "
                        f"{calls if calls is not None else 'no'} times")
            checks.compare(f"{name}: the program's clock reads reach clock_gettime", calls,
                           ">=", 1)
        else:
            checks.starts_with(f"{name}: the y2038 filter in force", console.field("FILTER"),
                               "clock_nanosleep ENOSYS, clock_nanosleep_time64 ok, clocksource ")
        took_ms = number(console.field("FILTER_RUN_MS"))
        checks.note(f"{name}: under the filter, the run took "
                    f"{took_ms if took_ms is not None else '?'} ms (its pauses: {self.run_ms} ms)")
        checks.compare(f"{name}: the run under the filter lasts its pauses ({self.run_ms} ms)",
                       took_ms, ">=", self.run_ms)

    def plan_breaks(self):
        """The breaks go at equal steps through the run's pauses, so that each lands while the
        program has the port open; a step is at least BREAK_STEP_MS, so a short run holds
        fewer. Sets planned and step_ms."""
        self.planned = BREAKS
        while self.planned > 0 and self.run_ms // (self.planned + 1) < BREAK_STEP_MS:
            self.planned -= 1
        self.step_ms = self.run_ms // (self.planned + 1)
        self.checks.note(f"breaks: {self.planned}, {self.step_ms} ms apart, in a run of "
                         f"{self.passes} passes")
        if self.planned < BREAKS:
            self.checks.note(f"(fewer than three: a run of {self.passes} passes, {self.run_ms} "
                             f"ms, has room for no more {BREAK_STEP_MS} ms apart)")

    def inject_breaks(self, boot):
        """From the run's start (the console's RUNNING), a break every step_ms; sets sent."""
        self.sent = 0
        if not boot.await_key("RUNNING", self.limit):
            return
        start = time.monotonic()
        while self.sent < self.planned:
            due = start + (self.sent + 1) * self.step_ms / 1000
            time.sleep(max(0.0, due - time.monotonic()))
            boot.send_break()
            self.sent += 1

    def kind_ttyS1_8(self):
        """The looped-back boot and the open line's."""
        self.looped_checks(self.looped_boot())
        self.open_line_boot()

    def kind_board(self):
        """kind_ttyS1_8, with the format table after the looped-back run."""
        table = rows.format_rows(self.fields)
        path = os.path.join(self.board.work, "format_rows")
        with open(path, "w", encoding="utf-8") as file:
            file.write("".join(f"{row.line()}\n" for row in table))
        self.board.files.update({self.test["HELPER"]: "/bin/uart_format_test",
                                 path: "/format_rows"})
        boot = self.looped_boot(format="1")
        self.looped_checks(boot)
        self.format_checks(boot, table)
        self.open_line_boot()

    def kind_floor(self):
        """kind_ttyS1_8 under the kernel filter, each boot's filter checked."""
        self.board.files[self.test["HELPER"]] = "/bin/kernel_filter"
        boot = self.looped_boot()
        self.looped_checks(boot)
        self.kernel_checks(boot)
        self.kernel_checks(self.open_line_boot())

    kind_y2038 = kind_floor

    def kind_breaks(self):
        """The looped-back boot with breaks on the line, each counted by the UART."""
        self.plan_breaks()
        boot = self.looped_boot()
        self.looped_checks(boot)

        def counted(key):
            """The UART's break count in the console line KEY (none shown: 0)."""
            found = re.search(r" brk:(\d+)", boot.console.field(key) or "")
            return int(found.group(1)) if found else 0

        self.checks.same(f"breaks: {self.planned} sent during the run", self.sent,
                         self.planned)
        self.checks.same(f"breaks: the UART counted {self.planned} during the run",
                         counted("UART_AFTER") - counted("UART_BEFORE"), self.planned)

    def kind_endless(self):
        """The endless build for 3 s: the pattern on the line, a log without a verdict."""
        checks = self.checks
        path = os.path.join(self.board.work, "line")
        if os.path.exists(path):
            os.unlink(path)
        boot = qemu.Boot(self.board, "loopback", self.limit, f"file,path={path}",
                         {"dev": self.device, "arg": "-l", "run": "endless"})
        boot.run()
        out = boot.console.field("OUTPUT") or ""
        with open(path, "rb") as file:
            line = file.read().decode("latin-1")
        checks.compare(f"endless: {ENDLESS_BYTES} bytes or more on the line in 3 s", len(line),
                       ">=", ENDLESS_BYTES)
        checks.same("endless: the line carries the pattern", line, logs.pattern(len(line)))
        expected = ("\r\nSerial Port Loopback Test." + logs.pass_log(len(line) + 1)).encode(
            "latin-1").hex()
        checks.starts_with("endless: the log is the start of an endless run's", expected, out)
        checks.compare("endless: the log has half the passes the line carried, or more",
                       len(out), ">=", len(expected) // 2)


def main(checks, test):
    """The board test of the facts' KIND."""
    runner = getattr(BoardTest, f"kind_{test['KIND']}", None)
    if runner is None:
        tap.bail_out(f"board_test.py: no kind {test['KIND']}")
    runner(BoardTest(checks, test))


if __name__ == "__main__":
    facts.run_test(main)
