"""usage: python3 -m harness.cmake --run-facts FILE --out FILE [--suite board --facts-dir DIR
       --runs-dir DIR --cache DIR] [--file KEY=PATH...] [--fact KEY=VALUE...]

The tests' side of the configure step, asked once by tests/lib/facts.cmake: writes OUT, a CMake
script with the run limits that the CMake files use (loopback_run_limit_PASSES), and for the
board suite (--suite board) the boards (LOOPBACK_BOARDS, with the descriptor files the build
depends on) and a loopback_harness_test call for each of the suite's harness tests, with its
CTest properties; and each of those tests' facts file, FACTS_DIR/TEST (harness.facts): its
board, kind, limits, what it boots, its work directory (RUNS_DIR/TEST), the downloads' CACHE,
each build file given (--file: a path, KEY upper-cased) and each fact (--fact). A descriptor that
cannot be read stops the configure step with why."""

import argparse
import os
import sys

from . import descriptor, facts, kinds, limits


def cmake_list(values):
    """VALUES as a quoted CMake list."""
    return '"' + ";".join(str(value) for value in values) + '"'


class Suite:
    """The tests this configure step adds, and their facts files."""

    def __init__(self, args, build):
        """The suite of ARGS (the command line) on the build's facts BUILD."""
        self.args, self.build = args, build
        self.files = dict(pair.split("=", 1) for pair in args.file)
        self.extra = dict(pair.split("=", 1) for pair in args.fact)
        self.lines = []

    def add(self, name, script, label, test_facts, properties=()):
        """The test NAME, tests/SCRIPT under LABEL, with its facts (TIMEOUT_S its CTest TIMEOUT)
        and more CTest PROPERTIES (pairs)."""
        values = {"TEST": name, "RUN_FACTS": self.args.run_facts,
                  "WORK": os.path.join(self.args.runs_dir, name), "CACHE": self.args.cache,
                  **{key.upper(): path for key, path in self.files.items()}, **self.extra,
                  **test_facts}
        facts.write(os.path.join(self.args.facts_dir, name),
                    f"{name}: its facts, made by harness.cmake (TIMEOUT_S is its CTest TIMEOUT)",
                    values)
        words = [name, script, label]
        if "TIMEOUT_S" in test_facts:
            words += ["TIMEOUT", str(test_facts["TIMEOUT_S"])]
        for key, value in properties:
            words += [key, *value] if isinstance(value, (list, tuple)) else [key, value]
        self.lines.append(f"loopback_harness_test({' '.join(words)})")

    def board_test(self, board, kind, fixtures):
        """BOARD's test of KIND, which needs FIXTURES."""
        build = self.build
        values = {"BOARD": board["name"], "KIND": kind.name,
                  "PROGRAM": self.files.get(kind.program, ""),
                  "DEVICE": build["LOOPBACK_DEVICE"] if kind.device == kinds.BUILT else kind.device,
                  "PASSES": build["LOOPBACK_PASSES"] if kind.passes == kinds.BUILT else kind.passes,
                  "HELPER": self.files.get(kind.helper, ""), **kind.facts(build, board)}
        self.add(kind.test_name(board["name"]), kind.script, kind.label, values,
                 [("FIXTURES_REQUIRED", fixtures)])

    def board_suite(self, boards):
        """The board suite's harness tests: the cores, the kernel floor, the harness's own, the
        downloads and kernels, each board's kinds, the LAVA definition's run step."""
        build = self.build
        short = int(build["LOOPBACK_SHORT_PASSES"])
        run_limit = limits.run_limit(build, short)
        runs = {"RUN_LIMIT_S": run_limit, "PASSES": short,
                "TIMEOUT_S": 2 * run_limit + limits.BOOTS_SLACK_S}
        lock = [("RESOURCE_LOCK", "loopback_link")]
        for cpu in kinds.CORES:
            self.add(f"core_{cpu}", "board/core_test.py", "board", {**runs, "CPU": cpu}, lock)
        self.add("kernel_floor", "board/syscall_test.py", "board", runs, lock)
        self.add("board_priority", "board/priority_test.py", "board", {})
        self.add("board_harness", "board/harness_test.py", "board", {})
        self.add("board_pickup", "board/pickup_test.py", "board",
                 {"TIMEOUT_S": limits.PICKUP_TIMEOUT_S})
        self.add("board_fetch", "board/fetch.py", "board",
                 {"BOARDS": " ".join(boards), "TIMEOUT_S": limits.FETCH_TIMEOUT_S},
                 [("FIXTURES_SETUP", "board_cache")])
        for name, board in boards.items():
            fixtures = ["board_cache", "packages"]
            if board["kernel"] == "built":
                self.add(f"board_kernel_{name}", "board/kernel_test.py", "board",
                         {"BOARD": name, "TIMEOUT_S": limits.KERNEL_TIMEOUT_S},
                         [("FIXTURES_SETUP", f"board_kernel_{name}")])
                fixtures.append(f"board_kernel_{name}")
            for _, kind in kinds.board_tests(board):
                self.board_test(board, kind, fixtures)
        self.add("lava_definition", "lava/definition_test.py", "lava",
                 {"TIMEOUT_S": limits.DEFINITION_TIMEOUT_S},
                 [("FIXTURES_REQUIRED", "board_cache")])


def run_limits(build):
    """The CMake variables of the run limits that the CMake files use, for each pass count they
    name, and the longest failing pass."""
    counts = {int(build[key]) for key in ("LOOPBACK_PASSES", "LOOPBACK_DEFAULT_PASSES",
                                          "LOOPBACK_SHORT_PASSES", "LOOPBACK_LONG_PASSES")}
    counts.add(8)  # configure_test's build
    lines = [f"set(LOOPBACK_FAILING_PASS_MS {limits.failing_pass_ms(build)})"]
    lines += [f"set(loopback_run_limit_{count} {limits.run_limit(build, count)})"
              for count in sorted(counts)]
    return lines


def main(argv):
    """Writes the CMake script and the facts files that ARGV asks for."""
    parser = argparse.ArgumentParser(prog="python3 -m harness.cmake")
    parser.add_argument("--run-facts", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--suite", choices=("native", "board"), default="native")
    parser.add_argument("--facts-dir")
    parser.add_argument("--runs-dir")
    parser.add_argument("--cache")
    parser.add_argument("--file", action="append", default=[])
    parser.add_argument("--fact", action="append", default=[])
    args = parser.parse_args(argv)
    build = facts.read(args.run_facts)
    lines = ["# Made by harness.cmake at configure time (tests/lib/harness/cmake.py)."]
    lines += run_limits(build)
    if args.suite == "board":
        try:
            boards = descriptor.all_boards()
            suite = Suite(args, build)
            suite.board_suite(boards)
        except (descriptor.DescriptorError, ValueError) as error:
            print(error, file=sys.stderr)
            return 2
        paths = [os.path.join(descriptor.BOARDS_DIR, f"{name}.board") for name in boards]
        paths.append(os.path.join(descriptor.BOARDS_DIR, "defaults"))
        paths += [os.path.join(descriptor.BOARDS_DIR, f"{name}.config")
                  for name, board in boards.items() if board["kernel"] == "built"]
        lines.append(f"set(LOOPBACK_BOARDS {cmake_list(boards)})")
        lines.append(f"set(LOOPBACK_BOARD_FILES {cmake_list(paths)})")
        lines += suite.lines
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
