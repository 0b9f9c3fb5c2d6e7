"""The kinds of test a board descriptor can name, each a plan in one row of BOARD_KINDS, and the
cores of the suite's core tests. A row holds all that makes its kind differ:
- its test's name (for a board NAME), its CTest label and its script (under tests/);
- the program it boots: the package that ships, or, where the row gives a node or a pass count
  of its own, a loopback_test of the row's own, loopback_test_KIND, which the configure step
  builds for that node and those passes (BUILT: the build's LOOPBACK_DEVICE, LOOPBACK_PASSES);
- the helper it boots beside it (a build file: uart_format_test, kernel_filter, port_state);
- its boots (board_test.py's kinds): each with its line, its program's argument, its init's
  settings and kernel words, the files it takes, what it runs and what it must give;
- its facts: its limits, worked out by limits.py from the plan (its boots, its passes, the
  board's speed) and nothing else, and the facts its script needs;
- what a board must have to run it (a descriptor that names the kind without it is a configure
  error naming the file and the field), and when the test cannot run in a build (an endless
  build gives no verdict, the build's node is one of the ports it uses): it is added disabled,
  with its reason.
CMake (harness.cmake), the docs (docs_test) and tests/README.md's list read this table. A new
kind is a row (and a script only for what no plan can say yet, such as a pull through the
monitor)."""

from . import limits, rows

# A node or pass count that is the build's (LOOPBACK_DEVICE, LOOPBACK_PASSES).
BUILT = "built"
# A boot's line: the UART looped back on the host (a FIFO, QEMU's pipe), the same with a way to
# send breaks (QEMU's mux), or nothing attached, with what the port sends kept in a file
# (WORK/BOOT.sent).
PLUG, PLUG_BREAKS, SENT = "plug", "plug_breaks", "sent"
# What a boot runs, for its limit: a run of the program's passes (at its longest, no echo
# coming back), or the endless build for limits.ENDLESS_S.
RUN, ENDLESS = "run", "endless"
# A kind that uses every serial port of the board (their names must not be the build's node),
# and the roles of the three ports a kind names (a farm's environment).
ALL_PORTS = "all"
PORT_ROLES = ("LOOPBACK_PORT", "OPEN_PORT", "CONSOLE_PORT")
# A boot's file that is the row's helper (a build file), and the format table the script
# writes for it.
HELPER, FORMAT_ROWS = "helper", "format_rows"


class Boot:
    """A boot of a plan: its NAME (its console file's, and its checks' names' first word), its
    LINE (PLUG, PLUG_BREAKS, SENT), its program's ARG, more init SETTINGS and KERNEL words (a
    value may name a field of the board's descriptor: "{syscall_clock}"), the FILES it takes
    (HELPER or FORMAT_ROWS -> its path in the initramfs), what it RUNS (RUN, ENDLESS: its limit),
    what the script does DURING its run (a name of the script's, "" for nothing), whether a boot
    that hung before its init's first line boots AGAIN, and what it must GIVE (the script's
    checks, by name)."""

    def __init__(self, name, line, arg, gives, settings=(), kernel=(), files=(), runs=RUN,
                 during="", again=True):
        """The boot's row."""
        self.name, self.line, self.arg, self.gives = name, line, arg, tuple(gives)
        self.settings, self.kernel, self.files = dict(settings), tuple(kernel), dict(files)
        self.runs, self.during, self.again = runs, during, again


def looped(gives=("looped",), **more):
    """The boot "loopback": the UART looped back, the program run with "-l", bursts as long as
    the board's UART echoes; more of Boot's fields in MORE."""
    settings = {"echo_burst": "{echo_burst}", **more.pop("settings", {})}
    return Boot("loopback", more.pop("line", PLUG), "-l", gives, settings=settings, **more)


def open_line(gives=("open",), **more):
    """The boot "open_line": nothing attached (a far end in the guest told to keep silent), the
    program run with "-s"; more of Boot's fields in MORE."""
    settings = {"line": "open", **more.pop("settings", {})}
    return Boot("open_line", SENT, "-s", gives, settings=settings, **more)


def filtered(which, clock=()):
    """The boots of a kernel filter's kind WHICH (floor, y2038): both boots' program under
    kernel_filter WHICH, with the kernel words CLOCK, each boot checked for the filter."""
    under = {"settings": {"wrap": f"/bin/kernel_filter {which}"}, "kernel": clock,
             "files": {HELPER: "/bin/kernel_filter"}}
    return (looped(gives=("looped", f"{which}_filter"), **under),
            open_line(gives=("open", f"{which}_filter"), **under))


def slow(board):
    """How many times late a board's timers may fire."""
    return int(board["slow"])


def main_rows():
    """The rows of the state table's main boot."""
    return sum(row.boot == "main" for row in rows.state_rows())


def fewer_ports(count):
    """A board's want of COUNT serial ports: (the field, why) for a board that has fewer."""
    def want(board):
        """(serial_ports, why) if BOARD has fewer than COUNT, else None."""
        if len(board["serial_ports"].split()) < count:
            return "serial_ports", f"fewer than {count} serial ports"
        return None
    return want


def needs_field(field, why):
    """A board's want of FIELD: (FIELD, WHY) for a board without it."""
    return lambda board: None if board[field] else (field, why)


def all_of(*wants):
    """Each of WANTS, the first that a board does not meet."""
    def want(board):
        """The first want of WANTS that BOARD does not meet, or None."""
        return next((found for found in (each(board) for each in wants) if found), None)
    return want


class Kind:
    """A kind of board test, a row: its NAME, its test's name for a board (TEST, with {board}),
    its LABEL and SCRIPT; the program it boots (its own where NODE or PASSES is not BUILT), its
    HELPER (a build file's key), its BOOTS (board_test.py's kinds), its FACTS (FACTS(build,
    board, passes), None for none but its plan's: its limits and what its script needs), what a
    board needs to run it (WANTS: (field, why) for a board that does not have it), the serial
    ports it uses (PORTS: places in serial_ports, in PORT_ROLES' order; ALL_PORTS for every
    one), and the passes its run needs at least (LEAST_PASSES: 1 for a test that needs a
    verdict, which an endless build does not give)."""

    def __init__(self, name, test, label, script, facts=None, node=BUILT, passes=BUILT,
                 helper="", boots=(), wants=None, ports=(), least_passes=0):
        """The kind's row."""
        self.name, self.test, self.label, self.script = name, test, label, script
        self.facts, self.node, self.passes, self.helper = facts, node, passes, helper
        self.boots, self.wants, self.ports = tuple(boots), wants, ports
        self.least_passes = least_passes

    def test_name(self, board):
        """The name of BOARD's test of this kind."""
        return self.test.format(board=board)

    def program(self):
        """The loopback_test of this row's own (its build target's name), or "" where it boots
        the package that ships."""
        own = self.node != BUILT or self.passes != BUILT
        return f"loopback_test_{self.name}" if own else ""

    def node_for(self, build):
        """The node the program the row boots opens, in a build with BUILD's facts."""
        return build["LOOPBACK_DEVICE"] if self.node == BUILT else self.node

    def passes_for(self, build):
        """The passes of the program the row boots, in a build with BUILD's facts."""
        return int(build["LOOPBACK_PASSES"]) if self.passes == BUILT else int(self.passes)

    def unfit(self, board):
        """(field, why) where BOARD's descriptor does not fit this kind, else None."""
        return self.wants(board) if self.wants else None

    def used_ports(self, board):
        """The serial ports (as BOARD's kernel names them) this kind's test uses."""
        ports = board["serial_ports"].split()
        if self.ports == ALL_PORTS:
            return ports
        return [ports[place] for place in self.ports if place < len(ports)]

    def disabled(self, build, board):
        """Why this kind's test cannot run on BOARD in a build with BUILD's facts ("": it can):
        too few passes (an endless build gives no verdict), or the build's node is one of the
        ports it uses (the init would make it a link to the port under test)."""
        passes, node = self.passes_for(build), self.node_for(build)
        if passes == 0 and self.least_passes > 0:
            return "an endless build (LOOPBACK_PASSES 0) gives no verdict"
        if passes < self.least_passes:
            return f"a run of {passes} passes is too short for it (at least {self.least_passes})"
        if node.removeprefix("/dev/") in self.used_ports(board):
            return f"the build's node {node} is one of the board's serial ports that it uses"
        return ""

    def limit_facts(self, build, board):
        """The facts of BOARD's test of this kind: its plan's limits and its passes' pauses
        (PAUSES_MS, the least a run lasts), the ports it uses in their roles (LOOPBACK_PORT,
        OPEN_PORT, CONSOLE_PORT: the port under test, a port with nothing attached, the
        console, as /dev nodes), and its row's facts."""
        passes = self.passes_for(build)
        found = {}
        if self.ports != ALL_PORTS and len(self.ports) == len(PORT_ROLES):
            found.update({role: f"/dev/{port}"
                          for role, port in zip(PORT_ROLES, self.used_ports(board))})
        if self.boots:
            found.update(limits.boots(build, slow(board), [
                limits.boot_run(build, passes, boot.runs) for boot in self.boots]))
            found["PAUSES_MS"] = limits.pauses_ms(build, passes)
        if self.facts:
            found.update(self.facts(build, board, passes))
        return found


BOARD_KINDS = [
    Kind("board", "board_{board}", "board", "board/board_test.py",
         helper="uart_format_test", boots=(
             looped(gives=("looped", "format"), settings={"format": "1"},
                    files={HELPER: "/bin/uart_format_test", FORMAT_ROWS: "/format_rows"}),
             open_line())),
    Kind("state", "board_{board}_state", "board", "board/state_test.py",
         lambda b, board, n: limits.state(b, slow(board), main_rows(), n), helper="port_state"),
    Kind("breaks", "board_{board}_breaks", "board", "board/board_test.py", boots=(
        looped(gives=("looped", "breaks"), line=PLUG_BREAKS, during="breaks", again=False),)),
    Kind("floor", "board_{board}_floor", "board", "board/board_test.py",
         helper="kernel_filter", boots=filtered("floor", ("clocksource={syscall_clock}",)),
         wants=needs_field("syscall_clock", "no clocksource that the vDSO cannot read")),
    Kind("y2038", "board_{board}_y2038", "board", "board/board_test.py",
         helper="kernel_filter", boots=filtered("y2038")),
    Kind("ttyS1_8", "board_{board}_ttyS1_8", "board", "board/board_test.py",
         node="/dev/ttyS1", passes=8, boots=(looped(), open_line())),
    Kind("endless", "board_{board}_endless", "board", "board/board_test.py",
         lambda b, board, n: {"ENDLESS_S": limits.ENDLESS_S}, passes=0, boots=(
             Boot("loopback", SENT, "-l", ("endless",),
                  settings={"run": "endless", "endless_s": "{ENDLESS_S}"}, runs=ENDLESS),)),
    Kind("pulled", "board_{board}_pulled", "board", "board/pull_test.py",
         lambda b, board, n: limits.pulled(b, slow(board), n),
         least_passes=limits.PULL_LEAST_PASSES,
         wants=needs_field("pull", "no way to pull its adapter")),
    Kind("stuck", "board_{board}_stuck", "board", "board/stuck_test.py",
         lambda b, board, n: limits.stuck(b, slow(board), n, board["stuck_sends"],
                                          board["keeps_output"] == "yes")),
    Kind("farm", "farm_{board}", "farm", "farm/farm_test.py",
         lambda b, board, n: {**limits.farm(b, slow(board), n),
                              "ENVIRONMENT": "emulated-board.yaml.jinja2", "STAND_IN": ""},
         ports=(0, 1, 2), least_passes=1,
         wants=all_of(fewer_ports(3), needs_field("cpu", "no cpu, which labgrid's QEMUDriver "
                                                  "needs"))),
    Kind("farm_real", "farm_{board}_real", "farm", "farm/farm_test.py",
         lambda b, board, n: {**limits.farm(b, slow(board), n),
                              "ENVIRONMENT": "real-board.yaml", "STAND_IN": "yes"},
         ports=(1, 2, 3), least_passes=1,
         wants=fewer_ports(4)),
    Kind("lava", "lava_dispatcher_{board}", "lava", "lava/dispatcher_test.py",
         lambda b, board, n: limits.lava_dispatcher(b, slow(board), n), ports=ALL_PORTS,
         least_passes=1),
    Kind("lava_lab", "lava_lab_{board}", "lava", "lava/lab_test.py",
         lambda b, board, n: limits.lava_lab(b, slow(board), n), ports=ALL_PORTS,
         least_passes=1),
]
BY_NAME = {kind.name: kind for kind in BOARD_KINDS}

# The cores of the board binary's core tests (qemu-arm -cpu), from ARMv5TE on (max: an ARMv8-A
# core in 32-bit mode).
CORES = ("arm926", "arm1136", "arm1176", "cortex-a7", "cortex-a8", "cortex-a9", "cortex-a15",
         "max")


def board_tests(board):
    """BOARD's tests (its descriptor's kinds), as (test name, kind); an unknown kind, or one
    whose wants the descriptor does not meet, is a ValueError that names the descriptor's file
    and field."""
    tests = []
    for name in board["kinds"].split():
        if name not in BY_NAME:
            raise ValueError(f"{board['file_path']}: kinds: unknown kind of test {name}")
        kind = BY_NAME[name]
        unfit = kind.unfit(board)
        if unfit:
            raise ValueError(f"{board['file_path']}: {unfit[0]}: kind {name} needs a board with "
                             f"more, and {board['name']} has {unfit[1]}")
        tests.append((kind.test_name(board["name"]), kind))
    return tests


def test_names(board):
    """The names of BOARD's tests."""
    return [name for name, _ in board_tests(board)]
