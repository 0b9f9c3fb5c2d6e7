"""usage: python3 -m harness.cmake --run-facts FILE --out FILE [--passes N...] [--suite board
       --facts-dir DIR --runs-dir DIR --cache DIR] [--file KEY=PATH...] [--fact KEY=VALUE...]

The tests' side of the configure step, asked once by tests/lib/facts.cmake: writes OUT, a CMake
script with the run limits that the CMake files use (loopback_run_limit_PASSES, for the build's
pass counts and each --passes), and for the board suite (--suite board): the programs of the
kinds' rows that boot one of their own (add_loopback_program), the boards (LOOPBACK_BOARDS, with
the descriptor files the build depends on), a loopback_harness_test call for each of the suite's
harness tests, with its CTest properties (DISABLED, with its reason said, for a test that cannot
run in this build); and each of those tests' facts file, FACTS_DIR/TEST (harness.facts): its
board, kind, limits, what it boots, its work directory (RUNS_DIR/TEST), the downloads' CACHE,
each build file given (--file: a path, KEY upper-cased; BIN_DIR holds the kinds' programs) and
each fact (--fact). A descriptor that cannot be read, or that does not fit a kind it names,
stops the configure step with why, naming its file and field."""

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
        self.programs = {}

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
        """BOARD's test of KIND, which needs FIXTURES: its facts from the kind's row (the program
        it boots, its node and passes, its helper, its limits), DISABLED with its reason where it
        cannot run in this build."""
        build = self.build
        program = kind.program()
        if program:
            self.programs[program] = (kind.node_for(build), kind.passes_for(build))
        values = {"BOARD": board["name"], "KIND": kind.name,
                  "PROGRAM": os.path.join(self.files["bin_dir"], program) if program
                  else self.files.get("shipped", ""),
                  "DEVICE": kind.node_for(build), "PASSES": kind.passes_for(build),
                  "HELPER": self.files.get(kind.helper, ""), **kind.limit_facts(build, board)}
        properties = [("FIXTURES_REQUIRED", fixtures)]
        why = kind.disabled(build, board)
        name = kind.test_name(board["name"])
        if why:
            values["DISABLED"] = why
            properties.append(("DISABLED", "TRUE"))
            self.lines.append(f'message(STATUS "The board suite\'s {name} is disabled: {why}")')
        self.add(name, kind.script, kind.label, values, properties)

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
        # The kinds' own programs, built before the tests that boot them are added.
        self.lines[:0] = [f"add_loopback_program({name} {node} {passes})"
                          for name, (node, passes) in sorted(self.programs.items())]


def run_limits(build, more):
    """The CMake variables of the run limits that the CMake files use, for the build's pass
    counts and each of MORE (pass counts a CMake file names), and the longest failing pass."""
    counts = {int(build[key]) for key in ("LOOPBACK_PASSES", "LOOPBACK_DEFAULT_PASSES",
                                          "LOOPBACK_SHORT_PASSES", "LOOPBACK_LONG_PASSES")}
    counts.update(more)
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
    parser.add_argument("--passes", action="append", type=int, default=[])
    args = parser.parse_args(argv)
    build = facts.read(args.run_facts)
    lines = ["# Made by harness.cmake at configure time (tests/lib/harness/cmake.py)."]
    lines += run_limits(build, args.passes)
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
