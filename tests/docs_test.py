#!/usr/bin/env python3
"""usage: docs_test.py [--write] [RUN_FACTS]

The documentation against the build and the boards:
- the board table of tests/README.md, its section "The board table" (read by harness.readme),
  is the one made from the board descriptors (tests/board/boards/*.board, read by
  harness.descriptor) and the boards' tests that their kinds name (harness.kinds); --write puts
  it there;
- README.md, the man page and tests/README.md's drivers row name the drivers the boards test,
  in the words made from the descriptors, wherever they list them; README.md and the man page
  name the boards by architecture, README.md and that row the boards whose kernels are built
  here, and tests/README.md's "Kernels built here" has an item for each of those boards;
- the run's facts that README.md and the man page state (passes, timings, the line's format)
  are this build's (RUN_FACTS, a build's run_facts.sh: by default the one LOOPBACK_RUN_FACTS
  names, as CTest sets it, else build/tests/run_facts.sh under the tree's top);
- the counts of the mutation check's table that README.md states are the table's
  (tests/mutation/mutants.py);
- tests/README.md's table of the kinds of test is the kinds' table (harness.kinds): each kind,
  its test's name and, for a board test, its script;
- the whole suite's time on 2 cores is stated once, in README.md, and the other docs refer to
  it (a sentence of README.md or tests/README.md with a figure in minutes is that one, or the
  mutation check's, which names it).
Prints each mismatch; exits 1 if there is one."""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
sys.dont_write_bytecode = True  # nothing written into the source tree
from harness import descriptor, kinds, readme, facts as harness_facts  # noqa: E402 (the harness: its readers)
sys.path.insert(0, os.path.join(ROOT, "tests", "mutation"))
from mutants import MUTANTS  # noqa: E402 (the mutation check's table)
MARKER = "The board table"
USAGE = "docs_test.py [--write] [RUN_FACTS]"


def run_facts_path(given):
    """The build's run_facts.sh: GIVEN, else LOOPBACK_RUN_FACTS's, else the native build's
    (build/tests/run_facts.sh under the tree's top); None where there is none."""
    for path in (given, os.environ.get("LOOPBACK_RUN_FACTS"),
                 os.path.join(ROOT, "build", "tests", "run_facts.sh")):
        if path:
            return os.path.abspath(path) if os.path.isfile(path) else None
    return None


def facts(path):
    """The build's run facts (harness.facts: the run_facts.sh at PATH), without their LOOPBACK_,
    as numbers where they are numbers."""
    return {key.removeprefix("LOOPBACK_"): int(value) if value.isdigit() else value
            for key, value in harness_facts.read(path).items()}


def board_table(all_boards):
    """The board table: each board's descriptor and the tests its kinds name."""
    rows = ["| board | what it is: QEMU machine, driver (port under test) | tests |",
            "| --- | --- | --- |"]
    for name, b in all_boards.items():
        tests = ", ".join(f"`{t}`" for t in kinds.test_names(b))
        rows.append(f"| `{name}` | {b['about']}: `{b['machine']}`, {b['family']} "
                    f"(`{b['driver']}`, `{b['uart']}`) | {tests} |")
    return "\n".join(rows)


def flat(text):
    """TEXT with every run of white space one space, so that a phrase may wrap."""
    return " ".join(text.split())


def spoken_list(words):
    """words as a sentence lists them: a, b and c."""
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]


def drivers_phrase(all_boards):
    """The drivers the boards test, in the docs' words: "8250, i.MX, PL011 and Samsung UARTs,
    CDC-ACM and FTDI USB adapters"."""
    parts = []
    for bus, noun in (("uart", "UARTs"), ("usb", "USB adapters")):
        families = sorted({b["family"] for b in all_boards.values() if b["bus"] == bus},
                          key=str.lower)
        if families:
            parts.append(f"{spoken_list(families)} {noun}")
    return ", ".join(parts)


def titles(boards):
    """The boards' names in the docs' lists (their titles), each once, in alphabetical order."""
    return sorted({b["title"] for b in boards}, key=str.lower)


def boards_phrase(all_boards):
    """The boards by architecture, in the docs' words: "on ARMv7 boards (A and B), an ARMv6
    board (C) and ARMv5 boards (D and E)"."""
    parts = []
    for arch in sorted({b["arch"] for b in all_boards.values()}, reverse=True):
        names = titles(b for b in all_boards.values() if b["arch"] == arch)
        noun = f"an {arch} board" if len(names) == 1 else f"{arch} boards"
        parts.append(f"{noun} ({spoken_list(names)})")
    return "on " + spoken_list(parts)


def built_phrase(all_boards):
    """The boards whose kernels are built here: "A, B and C"."""
    return spoken_list(titles(b for b in all_boards.values() if b["kernel"] == "built"))


# A list of drivers ("8250, ... and Samsung UARTs, CDC-ACM and FTDI USB adapters") and of
# boards by architecture ("ARMv7 boards (...)"), wherever the docs give one.
DRIVER_LIST = re.compile(r"[\w.-]+(?:, [\w.-]+)* and [\w.-]+ UARTs(?:, [\w.-]+(?: and [\w.-]+)? "
                         r"USB adapters)?")
BOARD_LIST = re.compile(r"ARMv\d boards? \([^)]*\)")


def stale_lists(name, text, pattern, phrase):
    """Each list of TEXT (file NAME) that PATTERN finds and PHRASE does not hold, as problems."""
    return [f"{name}: a stale list \"{found}\", not \"{phrase}\""
            for found in pattern.findall(text) if found not in phrase]


def kernels_built_items(text):
    """The boards that tests/README.md's "Kernels built here" section has an item for."""
    section = text.split("### Kernels built here", 1)[-1].split("\n#", 1)[0]
    return set(re.findall(r"^- `([a-z0-9_]+)`", section, re.MULTILINE))


def list_problems(all_boards):
    """Where a file's lists of drivers and boards are not the descriptors'."""
    drivers, by_arch, built = (drivers_phrase(all_boards), boards_phrase(all_boards),
                               built_phrase(all_boards))
    problems = []
    texts = {}
    for name in ("README.md", "loopback_test/loopback_test.1.in", "tests/README.md"):
        with open(os.path.join(ROOT, name), encoding="utf-8") as file:
            texts[name] = file.read()
    row = "\n".join(line for line in texts["tests/README.md"].splitlines()
                    if line.startswith("| drivers |"))
    wanted = [("README.md", texts["README.md"], (drivers, by_arch, built)),
              ("loopback_test/loopback_test.1.in", texts["loopback_test/loopback_test.1.in"],
               (drivers, by_arch)),
              ("tests/README.md's drivers row", row, (drivers, built))]
    for name, text, phrases in wanted:
        text = flat(text)
        for phrase in phrases:
            if phrase not in text:
                problems.append(f"{name}: does not say \"{phrase}\"")
        problems += stale_lists(name, text, DRIVER_LIST, drivers)
        problems += stale_lists(name, text, BOARD_LIST, by_arch)
    items = kernels_built_items(texts["tests/README.md"])
    built_boards = {name for name, b in all_boards.items() if b["kernel"] == "built"}
    for name in sorted(built_boards - items):
        problems.append(f"tests/README.md: \"Kernels built here\" has no item for `{name}`")
    for name in sorted(items - built_boards):
        problems.append(f"tests/README.md: \"Kernels built here\" has an item for `{name}`, "
                        "whose kernel is not built here")
    return problems


def stated_facts(f):
    """(file, text) pairs: each text must stand in its file."""
    seconds = lambda ms: f"{ms / 1000:g}"
    words = (f"{f['BAUD']} baud, {f['DATA_BITS']} data bits, "
             f"{'no' if f['PARITY'] == 'NONE' else f['PARITY'].lower()} parity, "
             f"{f['STOP_BITS']} stop bit")
    passes = f["DEFAULT_PASSES"]
    return [
        ("README.md", f"sets it raw at {words}"),
        ("README.md", f"one byte every {f['PAUSE_MS']} ms"),
        ("README.md", f"A run of the default build is {passes} passes"),
        ("README.md", f"about {seconds(passes * f['PAUSE_MS'])} s with the plug fitted"),
        ("README.md",
         f"{seconds(passes * (f['PAUSE_MS'] + f['ECHO_WAIT_MS']))} s with nothing echoing"),
        ("README.md", f"about {seconds(f['SEND_LIMIT_S'] * 1000 + f['PAUSE_MS'] + f['ECHO_WAIT_MS'])}"
                      " s a pass on a port"),
        ("README.md", f"waits {f['PAUSE_MS']} ms and reads the echo back, waiting at most "
                      f"{f['ECHO_WAIT_MS']} ms more"),
        ("README.md", f"... {passes} passes in all"),
        ("README.md", f"within {f['SEND_LIMIT_S']} s)"),
        ("README.md", f"waits at most about {f['CLOSE_LIMIT_S']} s"),
        ("README.md", f"| `LOOPBACK_PASSES` | `{passes}` |"),
    ]


def mutation_counts():
    """(file, text) pairs for the counts of the mutation check's table."""
    faults = sum(1 for m in MUTANTS if not m.same)
    return [
        ("README.md", f"a table of {len(MUTANTS)} (`tests/mutation/mutants.py`)"),
        ("README.md", f"every one of the {faults} that change behaviour"),
        ("README.md", f"the other {len(MUTANTS) - faults} make no difference"),
    ]


def kinds_problems():
    """Where tests/README.md's table of the kinds of test is not the kinds' table (harness.kinds):
    each kind once, in its order, with its test's name for a board NAME and its script."""
    with open(os.path.join(ROOT, "tests", "README.md"), encoding="utf-8") as file:
        text = file.read()
    start = text.find("| kind | test | what |")
    rows = []
    for line in text[start:].split("\n")[2:] if start >= 0 else []:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    problems = []
    if [row[0] for row in rows] != [f"`{kind.name}`" for kind in kinds.BOARD_KINDS]:
        problems.append("tests/README.md: the kinds of test are not harness.kinds' "
                        f"({', '.join(kind.name for kind in kinds.BOARD_KINDS)})")
    for row, kind in zip(rows, kinds.BOARD_KINDS):
        if row[1] != f"`{kind.test_name('NAME')}`":
            problems.append(f"tests/README.md: kind {kind.name}'s test is "
                            f"{kind.test_name('NAME')}, not {row[1]}")
        script = os.path.basename(kind.script)
        if kind.label == "board" and f"`{script}`" not in row[2]:
            problems.append(f"tests/README.md: kind {kind.name} runs {script}: {row[2]}")
    return problems


def suite_time_problems():
    """The sentences that state the whole suite's time, unless there is just one, in README.md."""
    stated = []
    for name in ("README.md", os.path.join("tests", "README.md")):
        with open(os.path.join(ROOT, name), encoding="utf-8") as file:
            for sentence in re.split(r"(?<=[.:;])\s", flat(file.read())):
                if re.search(r"\b\d+ minutes\b", sentence) and "mutation" not in sentence:
                    stated.append((name, sentence))
    if len(stated) == 1 and stated[0][0] == "README.md":
        return []
    return [f"{name}: states the whole suite's time, which README.md alone should state once: "
            f"\"{sentence}\"" for name, sentence in stated] or [
        "README.md: does not state the whole suite's time (in minutes on 2 cores)"]


def main(write, given):
    """Checks every document on the build's facts (run_facts_path of GIVEN); with WRITE, puts
    the board table in place. Returns the exit status."""
    run_facts = run_facts_path(given)
    if run_facts is None:
        print(f"no build's run_facts.sh: {given or 'none given'} (usage: {USAGE}; a build's "
              "configure step makes BUILD/tests/run_facts.sh)")
        return 2
    problems = []
    all_boards = descriptor.all_boards()
    build_facts = facts(run_facts)
    table = board_table(all_boards)
    path = os.path.join(ROOT, "tests", "README.md")
    current = readme.section(MARKER, path)
    if not current:
        problems.append(f"tests/README.md: no section \"{MARKER}\"")
    elif current != table:
        if write:
            with open(path, encoding="utf-8") as file:
                text = file.read()
            with open(path, "w", encoding="utf-8") as file:
                file.write(text.replace(current, table, 1))
        else:
            problems.append("tests/README.md: the board table is not the one the descriptors "
                            f"make ({os.path.abspath(__file__)} --write {run_facts} writes "
                            f"it):\n{table}")
    problems += list_problems(all_boards)
    problems += suite_time_problems()
    problems += kinds_problems()
    for name, stated in stated_facts(build_facts) + mutation_counts():
        with open(os.path.join(ROOT, name), encoding="utf-8") as file:
            if flat(stated) not in flat(file.read()):
                problems.append(f"{name}: does not say \"{stated}\" (the build's facts)")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    arguments = sys.argv[1:]
    options = [word for word in arguments if word.startswith("-")]
    files = [word for word in arguments if not word.startswith("-")]
    if set(options) - {"--write"} or len(files) > 1:
        print(f"usage: {USAGE}")
        sys.exit(2)
    sys.exit(main("--write" in options, files[0] if files else None))
