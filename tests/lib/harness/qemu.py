"""One boot of a board under qemu-system-arm at a time: its line, its monitor, its console file,
its start, its limit and its end (QEMU runs as every process of the harness does: process.py).
Every wait is bounded (wait.wait_until); nothing opens a FIFO that may have no peer: the harness
opens its FIFOs for reading and writing, without blocking."""

import os
import shlex
import time

from . import process
from .console import Console
from .wait import wait_until

# How long QEMU may take to end once told to, before it is killed.
KILL_AFTER_S = 5
# How long the monitor is given to answer a command, and how long a pause ends its answer.
MONITOR_ANSWER_S = 2
MONITOR_QUIET_S = 0.2


def fifo(path):
    """A FIFO made anew at PATH and held open for reading and writing without blocking (so that
    no open waits for a peer): its descriptor."""
    if os.path.lexists(path):
        os.unlink(path)
    os.mkfifo(path)
    return os.open(path, os.O_RDWR | os.O_NONBLOCK)


class Line:
    """The line that loops the UART back: a FIFO at PATH, held open while a boot uses it,
    given to QEMU as a pipe chardev with each of OPTIONS (mux=on: a break can be sent)."""

    def __init__(self, path, *options):
        """The FIFO at PATH, open."""
        self.path = path
        self.fd = fifo(path)
        self.chardev = ",".join([f"pipe,path={path}", *options])

    def send(self, data):
        """Puts the bytes DATA on the line."""
        os.write(self.fd, data)

    def close(self):
        """Lets the FIFO go."""
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class Monitor:
    """QEMU's monitor on the FIFOs BASE.in and BASE.out, held open like a Line's."""

    def __init__(self, base):
        """The FIFOs at BASE.in and BASE.out, open."""
        self.into = fifo(base + ".in")
        self.out = fifo(base + ".out")
        self.option = f"pipe:{base}"

    def command(self, command):
        """Sends COMMAND and returns what the monitor answers (its lines until it has been quiet
        a moment, for at most MONITOR_ANSWER_S), without the banner, prompts and echo."""
        os.write(self.into, command.encode() + b"\n")
        got = bytearray()
        quiet_since = [time.monotonic()]

        def answered():
            """Whether the monitor has said nothing more for MONITOR_QUIET_S."""
            try:
                more = os.read(self.out, 65536)
            except BlockingIOError:
                more = b""
            if more:
                got.extend(more)
                quiet_since[0] = time.monotonic()
            return time.monotonic() - quiet_since[0] >= MONITOR_QUIET_S

        wait_until(answered, MONITOR_ANSWER_S)
        lines = got.decode("latin-1").replace("\r", "").split("\n")
        return "\n".join(line for line in lines if line and "\x1b" not in line
                         and not line.startswith("(qemu)")
                         and not (line.startswith("QEMU") and "monitor" in line))

    def close(self):
        """Lets the FIFOs go."""
        for fd in (self.into, self.out):
            os.close(fd)


class Boot:
    """One boot of BOARD (a board.Board) named NAME (its console WORK/NAME.console, its
    initramfs WORK/NAME.initramfs.gz), ended at LIMIT seconds, with the line on LINE (a Line, or
    a chardev: "null", "file,path=FILE"), the init's SETTINGS over the board's, the kernel's
    console CONSOLE (None: the descriptor's), LOUD (the kernel's messages kept), more kernel
    words EXTRA, QEMU's monitor if MONITOR, and MORE_SERIAL (a QEMU serial port's place -> its
    chardev) over the board's own wiring (its console to the console file, its UART to the
    line)."""

    def __init__(self, board, name, limit, line="null", settings=None, console=None,
                 loud=False, extra=(), monitor=False, more_serial=None):
        """The boot, not started."""
        self.board, self.name, self.limit, self.line = board, name, limit, line
        self.settings = board.settings(**(settings or {}))
        self.cmdline = board.cmdline(console=console, loud=loud, extra=extra)
        self.more_serial = dict(more_serial or {})
        self.console_file = os.path.join(board.work, f"{name}.console")
        self.console = Console(self.console_file)
        self.monitor_fifos = Monitor(os.path.join(board.work, "monitor")) if monitor else None
        self.process = None
        self.status = None
        self.initrd = None

    def command(self):
        """QEMU's command line for this boot: the board's QEMU words (board.qemu_words), its
        monitor, its kernel, device tree, initramfs and command line."""
        board = self.board
        chardev = self.line.chardev if isinstance(self.line, Line) else self.line
        wiring = {**board.wiring(f"file:{self.console_file}", "chardev:line"), **self.more_serial}
        qemu = board.qemu_words(wiring, chardev)
        words = [qemu.binary, *qemu.words(), "-monitor",
                 self.monitor_fifos.option if self.monitor_fifos else "none",
                 "-kernel", board.kernel]
        if board.dtb:
            words += ["-dtb", board.dtb]
        return words + ["-initrd", self.initrd, "-append", self.cmdline]

    def description(self):
        """The boot as a failed check shows it: QEMU's command line, quoted, and the init's
        settings."""
        settings = " ".join(f"{key}={shlex.quote(str(value))}"
                            for key, value in self.settings.items())
        return f"boot {self.name}: {shlex.join(self.command())}\nsettings: {settings}"

    def start(self):
        """Boots in the background: the initramfs with this boot's settings, a console file
        empty from the start. The checks that follow are about this boot (tap.Checks.running)."""
        if self.initrd is None:
            self.initrd = self.board.initramfs(self.name, self.settings)
        self.board.checks.running(self.description())
        with open(self.console_file, "wb"):
            pass
        self.status = None
        self.process = process.Process(self.command(), self.limit, grace=KILL_AFTER_S).start()

    def running(self):
        """Whether QEMU still runs."""
        return self.process is not None and self.process.running()

    def kill(self):
        """Ends QEMU now: told to end, killed if it does not (KILL_AFTER_S)."""
        if self.process is not None:
            self.process.stop()

    def reap(self):
        """Waits for QEMU's end within the boot's limit (from its start), ended at the limit;
        sets status (process.TIMED_OUT for a boot that reached its limit)."""
        self.status = self.process.wait()

    def wait(self, again=True):
        """Waits for the boot's end and checks that QEMU ended by itself within the limit,
        and notes how long the boot took. A boot that reached its limit with no line of the init
        on its console (an emulated board whose kernel hung, on a machine too busy for QEMU)
        boots once more (unless not AGAIN), and says so. Returns whether it ended by itself."""
        checks = self.board.checks
        self.reap()
        if again and self.status == process.TIMED_OUT and \
                self.console.stage().startswith("booting"):
            checks.note(f"{self.name}: no line of the init within {self.limit} s; booting once "
                        "more")
            self.start()
            self.reap()
        elapsed = self.process.took
        self.close()
        ok = checks.check(f"{self.name}: the boot ends by itself within {self.limit} s",
                          self.status == 0, self.ended())
        checks.note(f"{self.name}: boot to result in {elapsed:.1f} s")
        return ok

    def run(self):
        """start and wait: one boot to its end."""
        self.start()
        return self.wait()

    def ended(self):
        """How QEMU ended, and how far the boot got."""
        if self.status == process.TIMED_OUT:
            return f"not within its limit of {self.limit} s, {self.console.stage()}"
        return f"{self.board.fields['qemu']} ended with status {self.status}, " \
            f"{self.console.stage()}"

    def close(self):
        """Lets go of the boot's line and monitor."""
        if isinstance(self.line, Line):
            self.line.close()
        if self.monitor_fifos:
            self.monitor_fifos.close()
            self.monitor_fifos = None

    def await_key(self, key, limit):
        """Waits until a line of the console has KEY (a key of the console protocol); False
        after LIMIT seconds or when the boot has ended without it."""
        self.console.has(key)  # a key the protocol does not name stops the test at once
        wait_until(lambda: self.console.has(key) or not self.running(), limit)
        return self.console.has(key)

    def monitor(self, command):
        """What the running boot's monitor answers COMMAND (the boot made with monitor=True)."""
        return self.monitor_fifos.command(command)

    def send_break(self):
        """One break on the line (a Line made with mux=on: QEMU's mux reads Ctrl-A b as a
        break)."""
        self.line.send(b"\x01b")
