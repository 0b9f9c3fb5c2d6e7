#!/usr/bin/python3
"""usage: harness_test.py FACTS

The harness (tests/lib/harness) on fixtures of its own, without QEMU: descriptors in WORK's
boards directory (over a copy of tests/board/boards/defaults) and consoles written there. Each
part against what a fault in it would let through:
- tap: a test's TAP and status (a failed check fails it, as does a test that made none; require
  stops it; a skip is 77, an error outside a check "Bail out!" and 2);
- start: every harness script (a main guard in tests/board, farm or lava) runs as its docs
  write it (SCRIPT FACTS, in an environment that
  names nothing of the build's) and bails out with why and 2 when its first step fails: no
  argument, a facts file missing or unreadable, a RUN_FACTS that names no build's facts;
- descriptor: a field's last value, every item of a list field, the defaults; a field the
  defaults do not name, a required field not given, a console that is the port under test (by
  name, or on the same QEMU serial port) and a uart on no QEMU serial port refused;
- board: the QEMU serial ports of a board's console and line, its kernel command line and the
  init's settings; the farm's and LAVA's templates take that command line whole (where jinja2
  and yaml are installed);
- rows: the format table with what a driver refuses, the state table with a board's own
  patterns and setups, a state row's run against its pattern;
- shown: a check that fails after a boot started shows the boot's QEMU command and the init's
  settings, and a state row's shows the row's setup and run;
- qemu words: made once (board.qemu_words), they are the same machine, core, memory and more
  arguments in a boot's command line, LAVA's device type and the farm's labgrid environment,
  for every board of the suite, each with its serial wiring and line;
- plans: a new kind is a row (a copy of ttyS1_8's with another name, node and passes): its
  program, facts, limits and test come from the row alone, and every check and action a plan
  names is board_test.py's; a descriptor that does not fit a kind it names is refused, naming
  its file and field, and a test that a build cannot run is disabled, saying why;
- kernel: the cache key of a built kernel, from its fragment's settings;
- console: the console protocol's table (tests/board/console_keys) against the files it names
  and the keys the board prints; its reader refuses a key the table does not name, finds a key
  behind a UART's stray bytes, and tells how far a boot got;
- qemu: await_key finds a key there, and waits no longer on a boot that has ended; wait_until,
  the harness's one wait, keeps its limit;
- process: the one way the harness runs a process: its status and output, stopped at its limit,
  killed after its grace when it ignores its signal, ended when the harness ends;
- initramfs: an initramfs unpacked by cpio holds busybox, the init, the test's and the board's
  files, the modules dependencies first, and the settings one KEY=VALUE a line."""

import contextlib
import copy
import gzip
import importlib.util
import io
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import time
import types
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import board, cmake, console, descriptor, initramfs, kernel, kinds, limits, logs, \
    process, qemu, rows, tap  # noqa: E402 (the harness, beside the tests)
from harness import facts as facts_module  # noqa: E402 (its reader; a test's facts are facts)
from harness.facts import run_test  # noqa: E402
from harness.wait import wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
# The fields every descriptor of this test gives, before its own lines.
REQUIRED = ["about a board of the harness test", "title Test", "arch ARMv7", "driver test",
            "family Test", "machine test", "console ttyS0,115200", "uart ttyS1",
            "serial_ports ttyS0 ttyS1"]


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


def harness_scripts():
    """Every harness test's script (a Python file of tests/board, farm or lava with a main
    guard), relative to the tree's top."""
    found = []
    for part in ("board", "farm", "lava"):
        for name in sorted(os.listdir(os.path.join(TESTS, part))):
            path = os.path.join(TESTS, part, name)
            if name.endswith(".py"):
                with open(path, encoding="utf-8") as file:
                    if 'if __name__ == "__main__":' in file.read():
                        found.append(os.path.join("tests", part, name))
    return found


def started(script, *args):
    """SCRIPT (relative to the tree's top) run there as its docs write it, with ARGS, in an
    environment of PATH alone: (its last line, its status)."""
    ran = subprocess.run([os.path.join(".", script), *args], cwd=os.path.dirname(TESTS),
                         env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
                         timeout=60, check=False)
    lines = ran.stdout.splitlines()
    return (lines[-1] if lines else ran.stderr.strip()), ran.returncode


def start_part(checks, fixtures):
    """A harness script's first step: each script without its argument, and one on facts
    files that cannot serve."""
    scripts = harness_scripts()
    checks.compare("start: the harness scripts found", len(scripts), ">=", 15)
    for script in scripts:
        name = os.path.basename(script)
        checks.same(f"start: {script} without its facts file bails out with its usage",
                    started(script), (f"Bail out! usage: {name} FACTS (a test's facts file, "
                                      "BUILD/tests/facts/TEST)", tap.BAILED_OUT), script)
    missing = os.path.join(fixtures.work, "no-facts")
    unreadable = fixtures.write("not-text", b"TEST=x\n\xff\xfe\n", fixtures.work)
    stray = fixtures.write("stray", f"TEST=stray\nRUN_FACTS={missing}\n", fixtures.work)
    cases = [("a missing facts file", missing,
              f"Bail out! no facts file {missing} (made by the build's configure step: "
              "BUILD/tests/facts/TEST)"),
             ("a directory for its facts file", fixtures.work,
              f"Bail out! no facts file {fixtures.work} (made by the build's configure step: "
              "BUILD/tests/facts/TEST)"),
             ("a facts file that is not text", unreadable,
              f"Bail out! cannot read the facts file {unreadable}: 'utf-8' codec can't decode "
              "byte 0xff in position 7: invalid start byte"),
             ("a RUN_FACTS that names no file", stray,
              f"Bail out! RUN_FACTS names no run_facts.sh of a build: '{missing}' (the test's "
              "facts file is made by the build's configure step, with its RUN_FACTS)")]
    for case, path, said in cases:
        command = f"tests/board/core_test.py {path}"
        checks.same(f"start: on {case}, core_test.py bails out with why",
                    started("tests/board/core_test.py", path), (said, tap.BAILED_OUT), command)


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
    # Where the program would run on the board's own console, or on no QEMU serial port.
    for name, lines, says in [
            ("same_name", ["console ttyS1,115200", "uart ttyS1", "serial_ports ttyS0 ttyS1"],
             "console ttyS1,115200 and uart ttyS1 are the same port: the program would test "
             "the board's console"),
            ("same_usb_name", ["bus usb", "console ttyUSB0", "uart ttyUSB0"],
             "console ttyUSB0 and uart ttyUSB0 are the same port: the program would test the "
             "board's console"),
            ("same_qemu_port", ["console ttyAMA0", "uart ttyS0", "serial_ports ttyS0 ttyS1"],
             "console ttyAMA0 and uart ttyS0 are the same QEMU serial port, number 0 of "
             "serial_ports ttyS0 ttyS1: the program would test the board's console"),
            ("unlisted", ["uart ttyS3", "serial_ports ttyS0 ttyS1"],
             "uart ttyS3 is not among serial_ports ttyS0 ttyS1")]:
        try:
            fixtures.describe(name, *lines)
            error = "loaded"
        except descriptor.DescriptorError as refused:
            error = str(refused)
        checks.same(f"the descriptors' reader refuses descriptor {name}", error,
                    f"{fixtures.boards}/{name}.board: {says}")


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
    ("data=9", "9600 9 1 0", "9600 9 1 0 9600 8 1 none"),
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


def stops(call, *args):
    """What CALL(*ARGS) says when it stops the test (tap.bail_out), or "went on"."""
    try:
        call(*args)
    except tap.BailOut as why:
        return str(why)
    return "went on"


# The console and the line go on the QEMU serial ports at their places in serial_ports, the
# console on the first where it is not among them; a UART board's uart must be among them.
# NAME, BUS, CONSOLE, UART, SERIAL_PORTS, QEMU's -serial options.
SERIAL_CASES = [
    ("first console, second line", "uart", "ttyS0,115200", "ttyS1", "ttyS0 ttyS1 ttyS2",
     "-serial CONSOLE -serial LINE"),
    ("line first, console second", "uart", "ttyS1,115200", "ttyAMA0", "ttyAMA0 ttyS1",
     "-serial LINE -serial CONSOLE"),
    ("console third", "uart", "ttyS2", "ttyS0", "ttyS0 ttyS1 ttyS2",
     "-serial LINE -serial null -serial CONSOLE"),
    ("a USB adapter", "usb", "ttyAMA0", "ttyUSB0", "none", "-serial CONSOLE"),
]
# The kernel command line of the board "cmdline": the harness's words, then the descriptor's
# kernel_args.
CMDLINE = "console=ttyS0,115200 quiet panic=-1 clk_ignore_unused earlycon"


def yaml_at(text, path):
    """The value at PATH (keys and list indexes, "/" between them) of the YAML TEXT, its tags
    (labgrid's !template) read as plain values."""
    import yaml  # only where the templates are checked

    class Loader(yaml.SafeLoader):
        """YAML's safe loader, with any tag a plain scalar."""

    Loader.add_multi_constructor("!", lambda loader, tag, node: loader.construct_scalar(node))
    value = yaml.load(text, Loader)
    for key in path.split("/"):
        value = value[int(key) if key.isdigit() else key]
    return value


def board_part(checks, fixtures):
    """The serial ports, the kernel command line and the init's settings of boards of its own,
    and the farm's and LAVA's templates with that command line."""
    for name, bus, console_word, uart, ports, want in SERIAL_CASES:
        fields = fixtures.describe("serial", f"bus {bus}", f"console {console_word}",
                                   f"uart {uart}", f"serial_ports {ports}")
        checks.same(f"serial ports, {name}",
                    " ".join(board.serial_words(board.wiring(fields, "CONSOLE", "LINE"))),
                    want)

    fields = fixtures.describe("cmdline", "kernel_args clk_ignore_unused earlycon",
                               "before 9600 cs8", "serial_ports ttyS0 ttyS1 ttyS2",
                               "stuck_words loopback_line=unread clocksource=jiffies")
    with mock.patch.dict(os.environ):
        os.environ.pop("LOOPBACK_BOARD_VERBOSE", None)
        checks.same("the kernel command line",
                    board.cmdline(fields, extra=["clocksource=jiffies"]),
                    f"{CMDLINE} clocksource=jiffies")
        checks.same("the kernel command line of a loud boot (LAVA's)",
                    board.cmdline(fields, loud=True), CMDLINE.replace(" quiet", ""))
        checks.same("the kernel command line with another console",
                    board.cmdline(fields, console="ttyS2"),
                    CMDLINE.replace("console=ttyS0,115200", "console=ttyS2"))
        farm_line = board.cmdline(fields)
        os.environ["LOOPBACK_BOARD_VERBOSE"] = "1"
        checks.same("the kernel command line with the kernel's messages", board.cmdline(fields),
                    CMDLINE.replace(" quiet", ""))
    checks.same("the init's settings: the uart, the end, the settings left before, the guest's "
                "waits, the test's",
                board.settings(fields, run="states", rows="a b"),
                {"uart": "ttyS1", "end": "reboot", "before": "9600 cs8",
                 "device_wait_s": limits.GUEST_DEVICE_WAIT_S,
                 "run_wait_s": limits.GUEST_RUN_WAIT_S, "run": "states", "rows": "a b"})
    checks.same("a descriptor's words: each loopback_KEY=VALUE a setting, the rest kernel words",
                board.split_words(fields["stuck_words"]),
                ({"line": "unread"}, ["clocksource=jiffies"]))

    # The farm's and LAVA's templates take the command line whole, in files that still parse.
    if not all(importlib.util.find_spec(module) for module in ("jinja2", "yaml")):
        checks.note("the farm's and LAVA's command lines not checked: python3's jinja2 or yaml "
                    "is missing")
        return
    from harness import render
    vexpress = descriptor.load("vexpress")
    values = dict(kernel="k", dtb="", initrd="i", device="/dev/ttySC0", passes=8, run_limit=60,
                  qemu=board.qemu_words(vexpress, {0: "chardev:line"}, "null"),
                  loopback_port="ttyS1", open_port="ttyS2", console="ttyS0", name="n", tags=[],
                  device_type="t", ramdisk="r", repository="g", test_minutes=1,
                  boot_minutes=1, job_minutes=3, cmdline=farm_line)
    farm = render.render([os.path.join(TESTS, "farm")], "emulated-board.yaml.jinja2",
                         "vexpress", **values)
    checks.same("the farm's kernel command line",
                yaml_at(farm, "targets/main/drivers/QEMUDriver/boot_args"), farm_line)
    job = render.render([os.path.join(TESTS, "lava")], "job.jinja2", "vexpress", **values)
    checks.same("LAVA's kernel command line", yaml_at(job, "actions/0/deploy/kernel/image_arg"),
                f'-kernel {{kernel}} -append "{farm_line}"')


def parsed_words(words, last):
    """The machine's words at the start of WORDS (up to LAST, the first word after them), as
    (-M's machine, -cpu's core or "", -m's memory, the words after them)."""
    words = list(words[:words.index(last)]) if last in words else list(words)
    found = {"-M": "", "-cpu": "", "-m": ""}
    while words and words[0] in found:
        key = words.pop(0)
        found[key] = words.pop(0)
    return found["-M"], found["-cpu"], found["-m"], words


def qemu_part(checks, fixtures):
    """A board's QEMU words, made in one place (board.qemu_words), in the three places that use
    them, rendered for every board of the suite: a boot's command line, LAVA's device type and
    the farm's labgrid environment (where the board has the ports the farm uses) give the same
    machine, core, memory and more arguments, and each its line and serial wiring."""
    if not all(importlib.util.find_spec(module) for module in ("jinja2", "yaml")):
        checks.note("the QEMU words of the farm and LAVA not checked: python3's jinja2 or yaml "
                    "is missing")
        return
    from harness import lava, render
    import yaml
    for name, fields in descriptor.all_boards().items():
        prepared = board.Board(fields, fixtures.work, checks, "zImage", "", None, "")
        boot = qemu.Boot(prepared, "words", 30, "null")
        boot.initrd = "initrd"
        command = boot.command()[1:]
        cpu = fields["cpu"]
        machine = (fields["machine"], cpu, fields["memory"], fields["qemu_args"].split())
        checks.same(f"qemu words, {name}: the boot's machine, core, memory and arguments",
                    parsed_words(command, "-nic"), machine, shlex.join(command))
        own = board.wiring(fields, f"file:{boot.console_file}", "chardev:line")
        checks.check(f"qemu words, {name}: the boot's serial wiring and line",
                     " ".join(board.serial_words(own) + ["-chardev", "null,id=line"]
                              + fields["attach"].split()) in " ".join(command),
                     shlex.join(command))
        device_type = yaml.safe_load(render.render(
            [lava.LAVA_DIR], "device-type.jinja2", name,
            **lava.device_type_values(fields)).split("{% block body %}")[1].split("{%")[0])
        options = " ".join(device_type["actions"]["boot"]["methods"]["qemu"]["parameters"]
                           ["options"]).split()
        checks.same(f"qemu words, {name}: LAVA's machine, core, memory and arguments",
                    parsed_words(options, "-nic"), machine, " ".join(options))
        stdio = board.wiring(fields, "stdio", "chardev:line")
        checks.check(f"qemu words, {name}: LAVA's serial wiring and line",
                     " ".join(board.serial_words(stdio) + ["-chardev",
                                                           f"{lava.DEVICE_LINE},id=line"]
                              + fields["attach"].split()) in " ".join(options),
                     " ".join(options))
        if kinds.BY_NAME["farm"].unfit(fields):
            continue
        farm = {0: "chardev:line", 1: "null"}
        environment = yaml.safe_load(render.render(
            [os.path.join(TESTS, "farm")], "emulated-board.yaml.jinja2", name,
            qemu=board.qemu_words(fields, farm, "pipe,path=LINE"), kernel="k", dtb="",
            initrd="initrd", device="/dev/ttySC0", passes=8, run_limit=60,
            loopback_port="/dev/ttyS0", open_port="/dev/ttyS1", console="/dev/ttyS2",
            cmdline="console=ttyS2").replace("!template", ""))
        driver = environment["targets"]["main"]["drivers"]["QEMUDriver"]
        extra = driver["extra_args"].split()
        checks.same(f"qemu words, {name}: the farm's machine, core, memory and arguments",
                    (driver["machine"], driver["cpu"], driver["memory"],
                     parsed_words(extra[4:], "-chardev")[3]),
                    (machine[0], cpu, f"{fields['memory']}M", machine[3]), driver)
        checks.check(f"qemu words, {name}: the farm's serial wiring and line, before labgrid's "
                     "console", extra[-4:] == board.serial_words(farm)
                     and " ".join(["-chardev", "pipe,path=LINE,id=line"]) in " ".join(extra),
                     " ".join(extra))


def scratch_suite(fixtures, build):
    """A configure step's harness.cmake Suite on the build's facts BUILD, its files and facts in
    the fixtures' work directory."""
    args = types.SimpleNamespace(file=[f"bin_dir={fixtures.work}/bin", "shipped=the.deb"],
                                 fact=[], run_facts="run_facts.sh", runs_dir=fixtures.work,
                                 cache=fixtures.work, facts_dir=fixtures.work)
    return cmake.Suite(args, build)


def plan_part(checks, fixtures, build):
    """A new kind is one row: a copy of the ttyS1_8 row with another name, node and passes, and
    a descriptor that names it, make a test of their own with nothing else touched: its program
    (loopback_test_NAME, built by the configure step for that node and passes), its facts and
    its limits, and its plan, which board_test.py runs as it runs any."""
    row = copy.copy(kinds.BY_NAME["ttyS1_8"])
    row.name, row.test, row.node, row.passes = "ttyS1_3", "board_{board}_ttyS1_3", "/dev/ttyS1", 3
    fields = fixtures.describe("newkind", "kinds ttyS1_3")
    suite = scratch_suite(fixtures, build.values)
    with mock.patch.dict(kinds.BY_NAME, {row.name: row}):
        suite.board_test(fields, kinds.board_tests(fields)[0][1], ["board_cache"])
    made = facts_module.read(os.path.join(fixtures.work, "board_newkind_ttyS1_3"))
    checks.same("a new kind's row: the configure step builds its program",
                suite.programs, {"loopback_test_ttyS1_3": ("/dev/ttyS1", 3)})
    checks.same("a new kind's row: its test boots that program, for its node and passes",
                (made["PROGRAM"], made["DEVICE"], made["PASSES"]),
                (f"{fixtures.work}/bin/loopback_test_ttyS1_3", "/dev/ttyS1", "3"))
    limit = limits.boot_limit(1, limits.run_seconds(build.values, 3, 0))
    checks.same("a new kind's row: its limits, from its plan",
                (made["BOOT_LIMIT_S"], made["TIMEOUT_S"], made["PAUSES_MS"]),
                (str(limit), str(limits.boots_timeout(limit, limit)),
                 str(limits.pauses_ms(build.values, 3))))
    checks.check("a new kind's row: its test is added as any board test is",
                 any(line.startswith("loopback_harness_test(board_newkind_ttyS1_3 "
                                     "board/board_test.py board ") for line in suite.lines),
                 "\n".join(suite.lines))
    gives = {name for boot in row.boots for name in boot.gives}
    script = importlib.util.spec_from_file_location("board_test",
                                                    os.path.join(HERE, "board_test.py"))
    module = importlib.util.module_from_spec(script)
    script.loader.exec_module(module)
    checks.same("a new kind's row: board_test.py gives every check its plan names",
                gives - set(module.GIVES), set())
    during = {boot.during for row in kinds.BOARD_KINDS for boot in row.boots if boot.during}
    checks.same("every plan's action during a run is board_test.py's", during - set(module.DURING),
                set())
    named = {name for row in kinds.BOARD_KINDS for boot in row.boots for name in boot.gives}
    checks.same("every check a plan names is board_test.py's", named - set(module.GIVES), set())
    decided_part(checks, fixtures, build)


def decided_part(checks, fixtures, build):
    """What the configure step settles: a descriptor that does not fit a kind it names stops it,
    naming the file and the field; a test that the build cannot run is added DISABLED, its
    reason said at configure and in its facts."""
    for name, lines, says in [
            ("farm_two_ports", ["kinds farm", "cpu cortex-a15", "serial_ports ttyS0 ttyS1"],
             "serial_ports: kind farm needs a board with more, and farm_two_ports has fewer "
             "than 3 serial ports"),
            ("farm_no_cpu", ["kinds farm", "serial_ports ttyS0 ttyS1 ttyS2"],
             "cpu: kind farm needs a board with more, and farm_no_cpu has no cpu, which "
             "labgrid's QEMUDriver needs"),
            ("pulled_no_pull", ["kinds pulled"], "pull: kind pulled needs a board with more, "
             "and pulled_no_pull has no way to pull its adapter"),
            ("unknown_kind", ["kinds board no_such"], "kinds: unknown kind of test no_such")]:
        fields = fixtures.describe(name, *lines)
        try:
            kinds.board_tests(fields)
            error = "accepted"
        except ValueError as refused:
            error = str(refused)
        checks.same(f"a descriptor that does not fit its kinds: {name}", error,
                    f"{fixtures.boards}/{name}.board: {says}")
    board_fields = fixtures.describe("clash", "cpu cortex-a15", "serial_ports ttyS0 ttyS1 ttyS2 "
                                     "ttyS3", "kinds farm farm_real lava pulled board")
    endless = {**build.values, "LOOPBACK_PASSES": "0"}
    three = {**build.values, "LOOPBACK_PASSES": "3"}
    clash = {**build.values, "LOOPBACK_DEVICE": "/dev/ttyS3"}
    for kind, facts, says in [
            ("farm", endless, "an endless build (LOOPBACK_PASSES 0) gives no verdict"),
            ("lava", endless, "an endless build (LOOPBACK_PASSES 0) gives no verdict"),
            ("pulled", three, "a run of 3 passes is too short for it (at least 4)"),
            ("farm_real", clash, "the build's node /dev/ttyS3 is one of the board's serial "
             "ports that it uses"),
            ("lava", clash, "the build's node /dev/ttyS3 is one of the board's serial ports "
             "that it uses"),
            ("farm", clash, ""), ("board", endless, ""), ("board", clash, "")]:
        checks.same(f"disabled, {kind} with {facts['LOOPBACK_DEVICE']} and "
                    f"{facts['LOOPBACK_PASSES']} passes", kinds.BY_NAME[kind].disabled(
                        facts, board_fields), says)
    suite = scratch_suite(fixtures, endless)
    suite.board_test(board_fields, kinds.BY_NAME["farm"], ["board_cache"])
    made = facts_module.read(os.path.join(fixtures.work, "farm_clash"))
    checks.same("a disabled test's facts say why", made.get("DISABLED"),
                "an endless build (LOOPBACK_PASSES 0) gives no verdict")
    checks.check("a disabled test is added DISABLED, and the configure step says why",
                 any(" DISABLED TRUE" in line for line in suite.lines if
                     line.startswith("loopback_harness_test(farm_clash ")) and
                 any(line.startswith("message(STATUS") and "farm_clash is disabled: an endless "
                     "build" in line for line in suite.lines), "\n".join(suite.lines))


# A state row's run against its pattern: rows.row_checks on a console that holds the row's
# results, a run of 8 passes with COMPARE compare errors and COMMUNICATION communication errors
# (the log's counts), STATUS and the port raw after it. PATTERN, COMPARE, COMMUNICATION, STATUS,
# whether the row's checks pass.
ROW_CASES = [
    ("0-1", 0, 0, 0, True), ("0-1", 1, 0, 254, True), ("0-1", 2, 0, 254, False),
    ("0-1", 1, 1, 254, False), ("0-1", 0, 0, 254, False), ("0-1", 1, 0, 0, False),
    ("2-3", 3, 0, 254, True),
    ("2-3", 1, 0, 254, False), ("0-all", 8, 0, 254, True), ("0-all", 0, 0, 0, True),
    ("0-all", 8, 1, 254, False), ("passed", 0, 0, 0, True), ("passed", 1, 0, 254, False),
    ("some", 0, 0, 0, False), ("some", 7, 0, 254, True), ("some", 8, 0, 254, False),
    ("silent", 8, 0, 254, True), ("silent", 7, 0, 254, False), ("silent", 8, 0, 0, False),
    ("refused", None, 0, 255, True), ("refused", None, 0, 254, False),
    ("refused", 0, 0, 255, False), ("nothing", 0, 0, 0, False),
]


def shown_part(checks, fixtures):
    """What a failed check shows of what it ran: a boot's QEMU command and the init's settings,
    set when the boot starts (qemu.Boot.start, with a QEMU that is true(1)); a state row's
    setup and run."""
    fields = fixtures.describe("shown", "qemu true", "machine test-machine", "memory 64M",
                               "serial_ports ttyS0 ttyS1")
    out = io.StringIO()
    shown = tap.Checks(out)
    prepared = board.Board(fields, fixtures.work, shown, "zImage", "", None, "")
    boot = qemu.Boot(prepared, "loopback", 30, "null", {"dev": "/dev/ttySC0", "arg": "-l"})
    boot.initrd = "loopback.initramfs.gz"
    boot.start()
    boot.reap()
    shown.same("status 0", "254", "0")
    text = out.getvalue()
    for part in ("# boot loopback: true -M test-machine -m 64M", "-initrd loopback.initramfs.gz",
                 "-append 'console=ttyS0,115200", "-chardev null,id=line",
                 "# settings: uart=ttyS1 end=reboot before='19200 cs7 parenb -parodd cstopb' "
                 f"device_wait_s={limits.GUEST_DEVICE_WAIT_S} run_wait_s={limits.GUEST_RUN_WAIT_S} "
                 "dev=/dev/ttySC0 arg=-l", "# got:      254"):
        checks.check(f"a failed check after a boot's start shows {part!r}", part in text, text)
    checks.check("the boot is shown before what the check got", text.find("# boot loopback")
                 < text.find("# got:"), text)
    row = rows.StateRow("held main silent port_state $dev hold &")
    checks.same("a state row's run, as a failed check shows it", row.ran("/dev/ttySC0"),
                "row held: port_state /dev/ttySC0 hold &; then su technician -c "
                "'/bin/loopback_test -l'")


def row_part(checks, fixtures, build):
    """rows.row_checks on consoles of its own, one a row of ROW_CASES."""
    for pattern, compare, communication, status, passes in ROW_CASES:
        if compare is None:
            log = logs.refused_log("/dev/ttySC0")
        else:
            log = logs.run_log(8, compare).replace(
                "Communication errors: 0", f"Communication errors: {communication}")
        path = fixtures.write("rows.console", (
            f"STATE_STATUS row {status}\r\nSTATE_OUTPUT row {log.encode('latin-1').hex()}\r\n"
            f"STATE_AFTER row {' '.join(logs.raw_stty_words(build))}\r\n"), fixtures.work)
        row = rows.StateRow(f"row main {pattern} true")
        said = io.StringIO()
        row_checks = tap.Checks(said)
        rows.row_checks(row_checks, console.Console(path), row, 8, "/dev/ttySC0", build)
        run = (f"{compare} compare and {communication} communication errors"
               if compare is not None else "the log of a port that cannot be opened")
        checks.same(f"pattern {pattern}, {run}, status {status}: {'yes' if passes else 'no'}",
                    not row_checks.failed() and row_checks.count > 0, passes, said.getvalue())


def kernel_part(checks, fixtures):
    """The cache key of a built kernel: the fragment's settings, not its comments or blank
    lines; an option said not to be set is a setting."""
    fields = fixtures.describe("kernel", "kernel built")

    def key(*lines):
        """The cache key of the fragment of LINES."""
        fixtures.write("kernel.config", "".join(f"{line}\n" for line in lines))
        return kernel.kernel_dir(fields, "/cache", fixtures.boards)

    plain = key("CONFIG_MMU=y", "CONFIG_SLIP=m")
    checks.check("the kernel's directory is in the kernel cache, named by the board",
                 plain.startswith("/cache/kernel-"), plain)
    checks.same("a fragment's comments and blank lines keep the cache key",
                key("# the kernel of the test", "CONFIG_MMU=y", "", "# SLIP: the ldisc row",
                    "CONFIG_SLIP=m"), plain)
    checks.check("a setting changed changes the cache key",
                 key("CONFIG_MMU=y", "CONFIG_SLIP=y") != plain, plain)
    checks.check("an option said not to be set changes the cache key",
                 key("CONFIG_MMU=y", "CONFIG_SLIP=m", "# CONFIG_VFP is not set") != plain, plain)


def names_key(name, key):
    """Whether the file NAME (of tests/board, tests/lib or tests/lib/harness) has KEY as a word;
    why not, or ""."""
    for where in ("board", "lib", os.path.join("lib", "harness")):
        path = os.path.join(TESTS, where, name)
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as file:
                found = re.search(rf"(?<![A-Za-z0-9_]){re.escape(key)}(?![A-Za-z0-9_])",
                                  file.read())
            return "" if found else f"no {key} in {path}"
    return f"no file {name} in tests/board, tests/lib or tests/lib/harness"


def printed_keys():
    """The keys that the init and acm_setup echo and kernel_filter.c prints to standard error,
    found in their sources."""
    found = set()
    for name in ("init", "acm_setup"):
        with open(os.path.join(HERE, name), encoding="utf-8") as file:
            for line in file:
                found.update(re.findall(r'echo "([A-Z][A-Z0-9_]{2,})[ "]', line))
                found.update(re.findall(r"echo ([A-Z][A-Z0-9_]{2,})$", line.rstrip("\n")))
                found.update(re.findall(r"uart_counts ([A-Z_]+)$", line.rstrip("\n")))
    with open(os.path.join(HERE, "kernel_filter.c"), encoding="utf-8") as file:
        found.update(re.findall(r'fprintf\(stderr, "([A-Z][A-Z0-9_]*) ', file.read()))
    return sorted(found)


# A console whose UART puts stray bytes before the keys (a letter among them), with the keys
# whose names end others' and \r at the line ends; each key and the field it must give.
STRAY_CONSOLE = (b"\xb2[    1.4] a kernel message\r\n" b"X\x00BEFORE speed 19200 baud; cs7\r\n"
                 b"UART_BEFORE 1: uart:16550A tx:0 rx:0\r\n" b"\x0eRUNNING\r\n"
                 b"SECONDS 4.1\r\n" b"UART_AFTER 1: uart:16550A tx:40 rx:40 brk:3\r\n"
                 b"zSTATUS 0\r\n" b"OUTPUT 0d0a\r\n" b"\xffAFTER speed 9600 baud; cs8\r\n"
                 b"REPORT_AFTER 0.2\r\n" b"STATE_STATUS row2 1\r\n"
                 b"SSTATE_STATUS row 254\r\n")
STRAY_FIELDS = [
    ("BEFORE", "speed 19200 baud; cs7"), ("UART_BEFORE", "1: uart:16550A tx:0 rx:0"),
    ("SECONDS", "4.1"), ("UART_AFTER", "1: uart:16550A tx:40 rx:40 brk:3"), ("STATUS", "0"),
    ("OUTPUT", "0d0a"), ("AFTER", "speed 9600 baud; cs8"), ("REPORT_AFTER", "0.2"),
    ("STATE_STATUS row", "254"), ("RUNNING", ""), ("FILTER", None),
]
# The last line of the init on a console, and the stage of the boot it tells.
STAGES = [
    ("", "booting: the init had not started a run"),
    ("RUNNING", "in the run"),
    ("STATUS 0", "after the run"),
    ("STATE_STATUS clocal 0", "in the states, in row clocal"),
    ("STATE_RS485 clocal off", "in the states, after row clocal"),
    ("ROW 9600 8 1 0 ok", "in the format table, after: ROW 9600 8 1 0 ok"),
    ("ECHO ok", "in the format table, after: ECHO ok"),
]


def console_part(checks, fixtures):
    """The console protocol's table and reader."""
    with open(console.KEYS_FILE, encoding="utf-8") as file:
        table = [line.split() for line in file if line.strip() and not line.startswith("#")]
    for key, printers, readers, *_ in table:
        for name in (printers + "," + readers).split(","):
            if name != "-":
                why = names_key(name, key)
                checks.check(f"console_keys: {name} has {key}", not why, why)
    for key in printed_keys():
        checks.check(f"console_keys has {key}, which the board prints", key in console.KEYS,
                     f"no row {key} in {console.KEYS_FILE}")

    one = console.Console(fixtures.write("one.console", "STATUS 254\r\nOUTPUT 31\r\n"
                                         "NO_SUCH_KEY 1\r\n", fixtures.work))
    checks.same("the console's reader reads a key of the table", one.field("STATUS"), "254")
    said = stops(one.field, "NO_SUCH_KEY")
    checks.starts_with("the console's reader refuses a key the table does not name, and names "
                       "it", said, "NO_SUCH_KEY is no key of the console protocol")
    checks.same("the console's has refuses a key the table does not name too",
                stops(one.has, "NO_SUCH_KEY") != "went on", True)
    text, status = outcome(lambda c: c.same("refused", one.field("NO_SUCH_KEY"), "1"))
    checks.same("a check that reads a key the table does not name stops its test (Bail out!, "
                "status 2)", (text.splitlines()[-1:], status),
                (["Bail out! NO_SUCH_KEY is no key of the console protocol "
                  "(tests/board/console_keys)"], tap.BAILED_OUT))

    keys = console.Console(fixtures.write("keys.console", STRAY_CONSOLE, fixtures.work))
    for key, want in STRAY_FIELDS:
        checks.same(f"console key {key}", keys.field(key), want)
    checks.same("a console's lines, each from its key on, a line without a key left out",
                console.lines("noise\nxRUNNING\nSTATUS 0\0\r\nSTATE_STATUS a 1\n"),
                ["RUNNING", "STATUS 0", "STATE_STATUS a 1"])

    stand_in = types.SimpleNamespace(work=fixtures.work, settings=lambda **more: more,
                                     cmdline=lambda **words: "")
    boot = qemu.Boot(stand_in, "keys", 1)
    checks.check("await_key finds RUNNING after a stray byte", boot.await_key("RUNNING", 1))
    started = time.monotonic()
    checks.check("await_key of a key that did not come, on a boot that has ended: false at once",
                 not boot.await_key("STATE_RS485", 60) and time.monotonic() - started < 30,
                 f"after {time.monotonic() - started:.1f} s")
    checks.same("the stage of a boot, from its keys after stray bytes", keys.stage(),
                "in the states, in row row")
    for last, stage in STAGES:
        at = console.Console(fixtures.write("stage.console", f"\x00[ 0.1] booted\r\n{last}\r\n",
                                            fixtures.work))
        checks.same(f"the stage of a boot whose last line is '{last}'", at.stage(), stage)


def wait_part(checks):
    """wait.wait_until, the harness's one wait: true as soon as its predicate is, false at its
    limit, the predicate asked once more there."""
    asked = []
    started = time.monotonic()
    came = wait_until(lambda: asked.append(1) or len(asked) >= 3, 60, every=0.01)
    checks.check("wait_until: true once the predicate is, asking it again meanwhile",
                 came and len(asked) == 3 and time.monotonic() - started < 30,
                 f"{came}, asked {len(asked)} times")
    started = time.monotonic()
    came = wait_until(lambda: False, 0.2, every=30)
    took = time.monotonic() - started
    checks.check("wait_until: false at its limit, which it keeps", not came and 0.2 <= took < 10,
                 f"{came} after {took:.2f} s")
    late = []
    came = wait_until(lambda: late.append(1) or len(late) > 1, 0, every=1)
    checks.check("wait_until: the predicate asked once more at the limit", came,
                 f"asked {len(late)} times")


def gone(pid):
    """Whether process PID has ended (it may be a zombie no one reaps)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def process_part(checks, fixtures):
    """process.Process, the one way the harness runs a process: its output collected, its limit
    kept (by timeout(1)), its stop (the signal, SIGKILL after the grace to one that ignores it),
    how it ended, and its end when the harness ends."""
    said = os.path.join(fixtures.work, "said")
    ran = process.Process(["sh", "-c", "echo out; echo error >&2; exit 3"], 30, output=said)
    status = ran.start().wait()
    checks.same("process: its status and output (errors too)", (status, ran.read()),
                (3, b"out\nerror\n"), ran.shown())
    checks.same("process: how it ended", ran.ended(), "ended with status 3")
    started = time.monotonic()
    slow = process.Process(["sleep", "60"], 0.3, grace=0.3)
    status = slow.start().wait()
    took = time.monotonic() - started
    checks.check("process: stopped at its limit of 0.3 s, within seconds",
                 status == process.TIMED_OUT and slow.timed_out() and 0.3 <= took < 30,
                 f"status {status} after {took:.1f} s")
    checks.same("process: stopped at its limit, in words", slow.ended(),
                "stopped at its limit of 0.3 s")
    started = time.monotonic()
    stubborn = process.Process(["sh", "-c", "trap '' TERM; sleep 60"], 60, grace=0.3).start()
    wait_until(lambda: process.children(stubborn.pid()), 10)
    status = stubborn.stop()
    took = time.monotonic() - started
    checks.check("process: one that ignores its signal is killed after its grace",
                 status == process.KILLED and not stubborn.timed_out() and took < 30,
                 f"status {status} after {took:.1f} s")
    checks.same("process: killed, in words", stubborn.ended(), "ended by signal 9")
    # A harness that ends at once, leaving its process running: the process ends too.
    harness = subprocess.run(
        [sys.executable, "-c", "import os, sys; sys.path.insert(0, sys.argv[1]); "
         "from harness import process; from harness.wait import wait_until; "
         "left = process.Process(['sleep', '60'], 60, output=sys.argv[2]).start(); "
         "wait_until(lambda: process.children(left.pid()), 10); "
         "print((process.children(left.pid()) or [0])[0], flush=True); os._exit(0)",
         os.path.join(TESTS, "lib"), os.path.join(fixtures.work, "left")],
        capture_output=True, text=True, timeout=60, check=False)
    pid = int(harness.stdout.strip() or 0)
    checks.check("process: a process ends when its harness does",
                 pid > 0 and wait_until(lambda: gone(pid), 10),
                 f"sleep {pid} still runs" if pid else f"no pid: {harness.stderr}")


def initramfs_part(checks, fixtures):
    """An initramfs of a board of its own, unpacked by cpio: busybox, the init, the test's and
    the board's files, the modules dependencies first, the settings one KEY=VALUE a line."""
    if shutil.which("cpio") is None:
        checks.note("the initramfs not unpacked: cpio is missing")
        return
    work = os.path.join(fixtures.work, "initramfs")
    modules = os.path.join(work, "modules", "kernel")
    os.makedirs(modules)
    made = {
        "busybox": b"\x7fELF busybox", "init": b"#!/bin/sh\necho init\n",
        "extra": b"the test's file\n",
        os.path.join("modules", "kernel", "a-dep.ko"): b"\0license=GPL\0depends=\0",
        os.path.join("modules", "kernel", "b.ko"): b"\0depends=a_dep\0",
        os.path.join("modules", "kernel", "top.ko"): b"\0depends=b,a-dep\0"}
    for name, data in made.items():
        fixtures.write(name, data, work)
    os.chmod(os.path.join(work, "busybox"), 0o755)
    fields = fixtures.describe("ramfs", "file console_keys=/etc/console_keys")
    ramfs = initramfs.Initramfs(fields, work, os.path.join(work, "busybox"),
                                os.path.join(work, "modules"))
    try:
        ramfs.modules("top", "b")
        missing = ""
    except tap.Skip as why:  # a module not found skips a board's test: here it is a fault
        missing = str(why)
    checks.check("the initramfs finds each module and what it depends on, - and _ alike",
                 not missing, missing)
    path = ramfs.build("boot", os.path.join(work, "init"), {os.path.join(work, "extra"):
                                                            "/etc/extra"},
                       {"uart": "ttyS1", "before": "19200 cs7 parenb", "run": "states"})
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    with gzip.open(path) as archive:
        done = subprocess.run(["cpio", "-idm", "--quiet", "--no-absolute-filenames"], cwd=tree,
                              input=archive.read(), capture_output=True, check=False)
    checks.require("the initramfs unpacks with cpio", done.returncode == 0,
                   done.stderr.decode(errors="replace"), f"gzip -dc {path} | cpio -idm")

    def held(name):
        """The bytes of the initramfs's file NAME, or None."""
        try:
            with open(os.path.join(tree, name), "rb") as file:
                return file.read()
        except OSError:
            return None

    with open(console.KEYS_FILE, "rb") as file:
        keys_text = file.read()
    for name, want in [("init", made["init"]), ("bin/busybox", made["busybox"]),
                       ("etc/extra", made["extra"]), ("etc/console_keys", keys_text),
                       ("lib/modules/top.ko", made[os.path.join("modules", "kernel", "top.ko")]),
                       ("modules", b"/lib/modules/a-dep.ko\n/lib/modules/b.ko\n"
                        b"/lib/modules/top.ko\n"),
                       ("settings", b"uart=ttyS1\nbefore=19200 cs7 parenb\nrun=states\n")]:
        checks.same(f"the initramfs's /{name}", held(name), want)
    for name in ("init", "bin/busybox"):
        mode = os.stat(os.path.join(tree, name)).st_mode
        checks.check(f"the initramfs's /{name} is executable", bool(mode & stat.S_IXUSR),
                     f"mode {mode:o}")
    checks.same("a setting that would take two lines stops the test",
                stops(initramfs.settings_text, {"before": "19200\ncs7"}),
                "a setting of the init cannot be before='19200\\ncs7'")


def main(checks, facts):
    """Every part, on fixtures in WORK."""
    fixtures = Fixtures(os.path.realpath(facts["WORK"]))
    tap_part(checks)
    start_part(checks, fixtures)
    descriptor_part(checks, fixtures)
    board_part(checks, fixtures)
    format_part(checks, fixtures)
    state_part(checks, fixtures)
    row_part(checks, fixtures, facts)
    shown_part(checks, fixtures)
    qemu_part(checks, fixtures)
    plan_part(checks, fixtures, facts)
    kernel_part(checks, fixtures)
    console_part(checks, fixtures)
    wait_part(checks)
    process_part(checks, fixtures)
    initramfs_part(checks, fixtures)


if __name__ == "__main__":
    run_test(main)
