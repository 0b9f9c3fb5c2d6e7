"""The kinds of test a board descriptor can name, and the suite's other tests: one table each.
A board kind gives its test's name, its CTest label, its script (under tests/), what it boots
(a program of the build's files, its node and passes, a helper) and its facts (limits). CMake
(harness.cmake), the docs (docs_test) and tests/README.md's list read them; a new kind is a row
here and its script."""

from . import limits, rows

# The program a kind boots: a key of the build's files (harness.cmake's --file), its node and
# passes ("built": the build's LOOPBACK_DEVICE and LOOPBACK_PASSES).
BUILT = "built"


class Kind:
    """A kind of board test: NAME, the test's name for a board (FORMAT with {board}), its LABEL
    and SCRIPT, what it boots and how its facts are made (FACTS(build, board))."""

    def __init__(self, name, test, label, script, facts, program="shipped", device=BUILT,
                 passes=BUILT, helper=""):
        """The kind's row."""
        self.name, self.test, self.label, self.script = name, test, label, script
        self.facts, self.program, self.device, self.passes = facts, program, device, passes
        self.helper = helper

    def test_name(self, board):
        """The name of BOARD's test of this kind."""
        return self.test.format(board=board)


def run(build, passes=None):
    """The longest a run of the build's passes (or PASSES) takes when its echoes are missing."""
    count = int(build["LOOPBACK_PASSES"]) if passes is None else passes
    return limits.run_seconds(build, count, 0)


def main_rows():
    """The rows of the state table's main boot."""
    return sum(row.boot == "main" for row in rows.state_rows())


def slow(board):
    """How many times late a board's timers may fire."""
    return int(board["slow"])


BOARD_KINDS = [
    Kind("board", "board_{board}", "board", "board/board_test.py",
         lambda b, board: limits.boots(b, slow(board), run(b), 2), helper="uart_format_test"),
    Kind("state", "board_{board}_state", "board", "board/state_test.py",
         lambda b, board: limits.state(b, slow(board), main_rows()), helper="port_state"),
    Kind("breaks", "board_{board}_breaks", "board", "board/board_test.py",
         lambda b, board: limits.boots(b, slow(board), run(b), 1)),
    Kind("floor", "board_{board}_floor", "board", "board/board_test.py",
         lambda b, board: limits.boots(b, slow(board), run(b), 2), helper="kernel_filter"),
    Kind("y2038", "board_{board}_y2038", "board", "board/board_test.py",
         lambda b, board: limits.boots(b, slow(board), run(b), 2), helper="kernel_filter"),
    Kind("ttyS1_8", "board_{board}_ttyS1_8", "board", "board/board_test.py",
         lambda b, board: limits.boots(b, slow(board), run(b, 8), 2),
         program="loopback_test_ttyS1", device="/dev/ttyS1", passes="8"),
    Kind("endless", "board_{board}_endless", "board", "board/board_test.py",
         lambda b, board: limits.boots(b, slow(board), run(b, 0), 1),
         program="loopback_test_endless", passes="0"),
    Kind("pulled", "board_{board}_pulled", "board", "board/pull_test.py",
         lambda b, board: limits.pulled(b, slow(board))),
    Kind("stuck", "board_{board}_stuck", "board", "board/stuck_test.py",
         lambda b, board: limits.stuck(b, slow(board), board["stuck_sends"])),
    Kind("farm", "farm_{board}", "farm", "farm/farm_test.py",
         lambda b, board: limits.farm(b, slow(board))),
    Kind("farm_real", "farm_{board}_real", "farm", "farm/farm_test.py",
         lambda b, board: limits.farm(b, slow(board))),
    Kind("lava", "lava_dispatcher_{board}", "lava", "lava/dispatcher_test.py",
         lambda b, board: limits.lava_dispatcher(b, slow(board))),
    Kind("lava_lab", "lava_lab_{board}", "lava", "lava/lab_test.py",
         lambda b, board: limits.lava_lab(b, slow(board))),
]
BY_NAME = {kind.name: kind for kind in BOARD_KINDS}

# The cores of the board binary's core tests (qemu-arm -cpu), from ARMv5TE on (max: an ARMv8-A
# core in 32-bit mode).
CORES = ("arm926", "arm1136", "arm1176", "cortex-a7", "cortex-a8", "cortex-a9", "cortex-a15",
         "max")


def board_tests(board):
    """BOARD's tests (its descriptor's kinds), as (test name, kind); an unknown kind is a
    ValueError."""
    tests = []
    for name in board["kinds"].split():
        if name not in BY_NAME:
            raise ValueError(f"tests/board/boards/{board['name']}.board: unknown kind of test "
                             f"{name}")
        tests.append((BY_NAME[name].test_name(board["name"]), BY_NAME[name]))
    return tests


def test_names(board):
    """The names of BOARD's tests."""
    return [name for name, _ in board_tests(board)]
