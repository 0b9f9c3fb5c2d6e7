#!/usr/bin/env python3
"""The mutation check: puts each fault of mutants.py into a copy of the tree, rebuilds it, and
runs the native behaviour tests (not the static checks) against it, several rows side by side,
each worker in its own copy and build directories. Prints killed or survived per row, with the
test that killed it, and the score.

A row's tests run in two steps: first the tests that killed it the last time (its report in
reports/ROW.xml in the work directory), and only if those pass, the whole behaviour suite, each
step several tests at a time and stopping at the first failure. A row survives only when the
whole suite passes against it. The copies and their builds stay in the work directory from one
run to the next, and the rows of one file follow each other, so that a row rebuilds only what
its file feeds."""

EPILOG = """Exit status: 0 when every row that changes behaviour was killed and no row that makes no
difference was, 1 otherwise, 2 when the table or the unmutated tree is at fault."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import xml.etree.ElementTree as ElementTree
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mutants import MUTANTS  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
PRODUCT = ["serial_port/serial_port.cpp", "loopback_test/loopback.cpp", "loopback_test/main.cpp"]
# The static checks, and tests of the build, the docs or the test harness rather than of
# behaviour.
NOT_BEHAVIOUR = ["clang_tidy", "cppcheck", "clang_format", "docs_test", "hardening_test",
                 "first_command", "install_test", "expected_log_test", "mutation_table",
                 "configure_test", "harness_test", "shellcheck", "python_check"]
BUILDS = {
    "release": [],
    "asan": ["-DLOOPBACK_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=Debug"],
}
# The in-process tests' limit in the mutants' builds: ten times what the longest of them takes
# here, so that a fault that holds a wait for ever fails in 30 s, not the builds' 120 s.
TEST_TIMEOUT_S = 30
# A function definition at the start of a line: its name, before the parameters.
DEFINITION = re.compile(r"^(?!namespace|extern|class|#|//|\s)[\w:*& <>]*?\b(\w+)\(",
                        re.MULTILINE)


def functions(text):
    """Returns (name, start, end) for each function defined in text, its body from start to end."""
    found = []
    for match in DEFINITION.finditer(text):
        open_brace = text.find("{", match.end())
        semicolon = text.find(";", match.end())
        if open_brace < 0 or 0 <= semicolon < open_brace:
            continue  # a declaration
        depth, at = 0, open_brace
        while at < len(text):
            depth += {"{": 1, "}": -1}.get(text[at], 0)
            if depth == 0:
                break
            at += 1
        found.append((match.group(1), match.start(), at))
    return found


def check_table():
    """Returns what is wrong with the table against the sources, one line each."""
    problems = []
    names = [m.name for m in MUTANTS]
    for name in sorted({n for n in names if names.count(n) > 1}):
        problems.append(f"{name}: the name stands in more than one row")
    covered = {path: set() for path in PRODUCT}
    for m in MUTANTS:
        path = SOURCE / m.file
        if not path.is_file():
            problems.append(f"{m.name}: no file {m.file}")
            continue
        text = path.read_text()
        count = text.count(m.text)
        if count != 1:
            problems.append(f"{m.name}: its text stands {count} times in {m.file}, not once")
        if m.text == m.replacement:
            problems.append(f"{m.name}: the replacement is the text itself")
        if bool(m.fault) == bool(m.same):
            problems.append(f"{m.name}: give either the fault or the reason it is the same")
        if m.build not in BUILDS:
            problems.append(f"{m.name}: no build {m.build}")
        at = text.find(m.text)
        for name, start, end in functions(text) if m.file in covered else []:
            if start <= at <= end or re.search(rf"\b{name}\b", m.text):
                covered[m.file].add(name)
    for path in PRODUCT:
        for name, _, _ in functions((SOURCE / path).read_text()):
            if name not in covered[path]:
                problems.append(f"{path}: no row for {name}")
    return problems


def source_files():
    """The tree's files as they stand, tracked or new (build directories aside)."""
    listed = subprocess.run(["git", "-C", str(SOURCE), "ls-files", "-co", "--exclude-standard",
                             "-z"], capture_output=True, check=False)
    if listed.returncode == 0:
        return [f for f in listed.stdout.decode().split("\0") if f]
    return [str(p.relative_to(SOURCE)) for p in SOURCE.rglob("*")
            if p.is_file() and not p.relative_to(SOURCE).parts[0].startswith(("build", ".git"))]


def report_cases(report):
    """Returns (the tests that a JUnit report of ctest names, those of them that failed); None
    for a report that is missing or cannot be read."""
    try:
        cases = list(ElementTree.parse(report).getroot().iter("testcase"))
    except (OSError, ElementTree.ParseError):
        return None
    names, failed = [], []
    for case in cases:
        # In a report of an older build a GoogleTest row's name ends with its parameter,
        # "  # GetParam() = ...".
        name = case.get("name", "?").split("  #")[0]
        names.append(name)
        if case.get("status") == "fail" or case.find("failure") is not None:
            failed.append(name)
    return names, failed


def cmake_regex(text):
    """text as a CMake regular expression that matches it alone."""
    return re.sub(r"([\\^$.*+?()\[\]|])", r"\\\1", text)


class Worker:
    """One copy of the tree, with a build directory for each build kind it has needed. Both stay
    in the work directory for the next run: the copy is brought up to date with the tree, file by
    file, so that a build rebuilds only what changed."""

    def __init__(self, work, number, build_jobs, test_jobs):
        """Worker number's copy in work, kept from an earlier run where it is there."""
        self.work = work
        self.root = work / f"w{number}"
        self.src = self.root / "src"
        self.build_jobs = build_jobs
        self.test_jobs = test_jobs
        self.built = set()
        self.mutated = None  # (path, original text) of the file a row left mutated
        wanted = set(source_files())
        for name in wanted:
            source, target = SOURCE / name, self.src / name
            if not source.is_file():
                continue
            if target.is_file() and target.read_bytes() == source.read_bytes():
                continue
            target.parent.mkdir(parents=True, exist_ok=True)
            # A fresh time stamp: the file may be older than what was built from a mutant.
            target.unlink(missing_ok=True)
            shutil.copyfile(source, target)
            shutil.copymode(source, target)
        for path in [p for p in self.src.rglob("*") if p.is_file()] if self.src.exists() else []:
            if str(path.relative_to(self.src)) not in wanted:
                path.unlink()

    def build_dir(self, kind):
        """The build directory of build kind."""
        return self.root / kind

    def build(self, kind):
        """Configures (once a run) and builds kind; returns the build's output if it failed."""
        directory = self.build_dir(kind)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        cache = directory / "CMakeCache.txt"
        if cache.exists() and ("CMAKE_GENERATOR:INTERNAL=Ninja" in cache.read_text()) != bool(
                generator):
            shutil.rmtree(directory)
        steps = []
        if kind not in self.built:
            steps.append(["cmake", "-S", str(self.src), "-B", str(directory),
                          "-DLOOPBACK_BUILD_TESTS=ON", f"-DLOOPBACK_TEST_TIMEOUT={TEST_TIMEOUT_S}"]
                         + generator + BUILDS[kind])
        steps.append(["cmake", "--build", str(directory), f"-j{self.build_jobs}"])
        for step in steps:
            done = subprocess.run(step, capture_output=True, text=True, check=False)
            if done.returncode != 0:
                return done.stdout + done.stderr
        self.built.add(kind)
        return None

    def ctest(self, kind, timeout_s, report, only=None, longest_first=False):
        """Runs the behaviour tests (only those named in only, if given), several at a time,
        stopping at the first failure, with their JUnit report in report. Returns what
        report_cases found in the report."""
        directory = self.build_dir(kind)
        report.parent.mkdir(parents=True, exist_ok=True)
        report.unlink(missing_ok=True)
        # Without the costs of earlier runs ctest keeps the order of the suites: the quick
        # in-process tests come first, where a fault is most often found. With the costs of a
        # whole passing run (costs_KIND.txt) it starts the longest first, and ends soonest.
        costs = directory / "Testing" / "Temporary" / "CTestCostData.txt"
        kept = self.work / f"costs_{kind}.txt"
        costs.unlink(missing_ok=True)
        if longest_first and kept.exists():
            costs.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(kept, costs)
        command = ["ctest", "--test-dir", str(directory), "-L", "native", "-E",
                   "^(" + "|".join(NOT_BEHAVIOUR) + ")$", "--stop-on-failure",
                   f"-j{self.test_jobs}", "--timeout", str(timeout_s), "--output-junit",
                   str(report)]
        if only:
            command += ["-R", "^(" + "|".join(map(cmake_regex, only)) + ")(  #|$)"]
        subprocess.run(command, capture_output=True, check=False)
        self.kill_leftovers()
        found = report_cases(report)
        if not only and found and found[0] and not found[1] and costs.exists():
            shutil.copyfile(costs, kept)
        return found

    def test(self, kind, timeout_s, report):
        """Runs the behaviour tests against kind's build: first those that failed in report (the
        last run's), then, if they pass, all of them; the report of the step that decided goes
        to report. Returns the failed tests."""
        step = report.with_suffix(".step.xml")
        last = report_cases(report)
        if last and last[1]:
            found = self.ctest(kind, timeout_s, step, only=last[1])
            if found and found[0] and found[1]:
                step.replace(report)
                return found[1]
        # A row that survived the last time most likely runs the whole suite again.
        found = self.ctest(kind, timeout_s, step, longest_first=bool(last and not last[1]))
        if found is None:
            return ["(ctest wrote no report)"]
        step.replace(report)
        return found[1]

    def kill_leftovers(self):
        """Kills what a timed-out test left running from this worker's builds."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
            if exe.startswith(str(self.root) + "/"):
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass

    def restore(self):
        """Gives the file the last row mutated its own text again."""
        if self.mutated:
            path, original = self.mutated
            path.write_text(original)
            self.mutated = None

    def run_row(self, row, timeout_s, report):
        """Applies row, builds and tests. Returns (killed, by what). The file stays mutated
        until a row of another file comes (restore), so that the next row of the same file
        rebuilds that file once only."""
        path = self.src / row.file
        if self.mutated and self.mutated[0] != path:
            self.restore()
        if not self.mutated:
            self.mutated = (path, path.read_text())
        path.write_text(self.mutated[1].replace(row.text, row.replacement, 1))
        failure = self.build(row.build)
        if failure is not None:
            return None, "does not build: " + failure.strip().splitlines()[-1]
        failed = self.test(row.build, timeout_s, report)
        return bool(failed), ", ".join(failed)


def main():
    """Runs the check as the command line asks; returns the exit status."""
    parser = argparse.ArgumentParser(description=__doc__, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true",
                        help="only check the table against the sources: every text stands once "
                             "in its file, and every function of the product has a row")
    parser.add_argument("--jobs", type=int, default=2,
                        help="rows side by side, each on a worker of its own (default 2)")
    parser.add_argument("--test-jobs", type=int, default=4,
                        help="tests side by side in each worker's runs of ctest (default 4)")
    parser.add_argument("--work", type=Path, default=SOURCE / "build-mutation",
                        help="where the copies, their builds and each row's test report "
                             "(reports/ROW.xml) are kept from run to run (default: "
                             "build-mutation in the tree)")
    parser.add_argument("--timeout", type=int, default=60,
                        help="seconds a test may take, where it sets no limit of its own "
                             "(default 60)")
    parser.add_argument("--no-unmutated", action="store_true",
                        help="skip the run of the unmutated tree that comes first (for a quick "
                             "look)")
    parser.add_argument("rows", nargs="*", metavar="ROW", help="only these rows (default: all)")
    args = parser.parse_args()

    problems = check_table()
    for problem in problems:
        print("table:", problem)
    if problems:
        return 2
    if args.check:
        print(f"table: {len(MUTANTS)} rows, every text once, every function covered")
        return 0
    # The rows of one build and file together, in the table's order.
    rows = sorted([m for m in MUTANTS if not args.rows or m.name in args.rows],
                  key=lambda m: (m.build, m.file))
    unknown = set(args.rows) - {m.name for m in MUTANTS}
    if unknown:
        print("no such rows:", " ".join(sorted(unknown)))
        return 2

    args.work.mkdir(parents=True, exist_ok=True)
    build_jobs = max(1, len(os.sched_getaffinity(0)) // args.jobs)
    workers = [Worker(args.work, n, build_jobs, args.test_jobs) for n in range(args.jobs)]
    # The unmutated tree must pass first, in every build the rows need (each on a worker of its
    # own, side by side).
    kinds = [] if args.no_unmutated else sorted({row.build for row in rows})
    baseline = {}

    def unmutated(kind, worker):
        """Builds and tests the unmutated tree's build kind on worker."""
        print(f"unmutated {kind} build: building and testing", flush=True)
        failure = worker.build(kind)
        report = args.work / "reports" / f"unmutated_{kind}.xml"
        baseline[kind] = worker.test(kind, args.timeout, report) if failure is None else ["(build)"]

    threads = [threading.Thread(target=unmutated, args=(kind, workers[n % len(workers)]))
               for n, kind in enumerate(kinds)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for kind in kinds:
        if baseline[kind]:
            print(f"the unmutated {kind} build fails: {', '.join(baseline[kind])}")
            return 2

    todo = list(rows)
    results = {}
    lock = threading.Lock()

    def next_row(worker):
        """Takes the next row for worker: the first of a build it has made, else the first."""
        with lock:
            if not todo:
                return None
            ready = [row for row in todo if row.build in worker.built]
            row = (ready or todo)[0]
            todo.remove(row)
            return row

    def serve(worker):
        """Runs rows on worker until none is left."""
        while True:
            row = next_row(worker)
            if row is None:
                worker.restore()
                return
            killed, by = worker.run_row(row, args.timeout, args.work / "reports" / f"{row.name}.xml")
            if killed is None:
                verdict = "ERROR"
            elif row.same:
                verdict = "KILLED" if killed else "same"
            else:
                verdict = "killed" if killed else "SURVIVED"
            with lock:
                results[row.name] = verdict
                detail = ("by " + by) if killed else (row.same or row.fault)
                print(f"{verdict:9} {row.name:40} {detail}", flush=True)

    threads = [threading.Thread(target=serve, args=(w,)) for w in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    faults = [r for r in rows if not r.same]
    killed = sum(results.get(r.name) == "killed" for r in faults)
    wrong = [name for name, verdict in results.items() if verdict in ("SURVIVED", "KILLED", "ERROR")]
    score = 100.0 * killed / len(faults) if faults else 100.0
    print(f"score: {killed} of {len(faults)} faults killed ({score:.0f} %); "
          f"{len(rows) - len(faults)} rows make no difference")
    if wrong:
        print("not as the table says:", " ".join(sorted(wrong)))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
