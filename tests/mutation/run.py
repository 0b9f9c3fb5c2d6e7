#!/usr/bin/env python3
"""The mutation check: puts each fault of mutants.py into a copy of the tree, rebuilds it, and
runs the native behaviour tests (not the static checks), several rows side by side, each worker
in its own copy and build directories. Prints killed or survived per row, with the test that
killed it, and the score.

usage: run.py [--check] [--jobs N] [--work DIR] [--timeout S] [--no-unmutated] [ROW...]
  --check    only check the table against the sources: every text stands once in its file, and
             every function of the product has a row
  --jobs N   rows side by side (default 2)
  --work DIR the copies, builds and each row's test report, reports/ROW.xml (default:
             build-mutation in the tree)
  --no-unmutated  skip the run of the unmutated tree that comes first (for a quick look)
  ROW...     only these rows

Exit status: 0 when every row that changes behaviour was killed and no row that makes no
difference was, 1 otherwise, 2 when the table or the unmutated tree is at fault."""

import argparse
import os
import queue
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
                 "configure_test", "harness_test", "shellcheck"]
BUILDS = {
    "release": [],
    "asan": ["-DLOOPBACK_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=Debug"],
}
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


class Worker:
    """One copy of the tree, with a build directory for each build kind it has needed."""

    def __init__(self, work, number, build_jobs):
        self.root = work / f"w{number}"
        self.src = self.root / "src"
        self.build_jobs = build_jobs
        self.built = set()
        if self.root.exists():
            shutil.rmtree(self.root)
        for name in source_files():
            target = self.src / name
            target.parent.mkdir(parents=True, exist_ok=True)
            if (SOURCE / name).is_file():
                shutil.copy2(SOURCE / name, target)

    def build_dir(self, kind):
        return self.root / kind

    def build(self, kind):
        """Configures (once) and builds kind; returns the build's output if it failed."""
        directory = self.build_dir(kind)
        steps = []
        if kind not in self.built:
            steps.append(["cmake", "-S", str(self.src), "-B", str(directory),
                          "-DLOOPBACK_BUILD_TESTS=ON"] + BUILDS[kind])
        steps.append(["cmake", "--build", str(directory), f"-j{self.build_jobs}"])
        for step in steps:
            done = subprocess.run(step, capture_output=True, text=True, check=False)
            if done.returncode != 0:
                return done.stdout + done.stderr
        self.built.add(kind)
        return None

    def test(self, kind, timeout_s, report):
        """Runs the behaviour tests, stopping at the first failure, with their JUnit report in
        report. Returns the failed tests."""
        directory = self.build_dir(kind)
        report.parent.mkdir(parents=True, exist_ok=True)
        report.unlink(missing_ok=True)
        # Without the costs of earlier runs ctest keeps the order of the suites: the quick
        # in-process tests come first.
        (directory / "Testing" / "Temporary" / "CTestCostData.txt").unlink(missing_ok=True)
        subprocess.run(["ctest", "--test-dir", str(directory), "-L", "native", "-E",
                        "^(" + "|".join(NOT_BEHAVIOUR) + ")$", "--stop-on-failure",
                        "--timeout", str(timeout_s), "--output-junit", str(report)],
                       capture_output=True, check=False)
        self.kill_leftovers()
        failed = []
        if not report.exists():
            return ["(ctest wrote no report)"]
        for case in ElementTree.parse(report).getroot().iter("testcase"):
            if case.get("status") == "fail" or case.find("failure") is not None:
                failed.append(case.get("name", "?").split("  #")[0])
        return failed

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

    def run_row(self, row, timeout_s, report):
        """Applies row, builds, tests and restores the file. Returns (killed, by what)."""
        path = self.src / row.file
        original = path.read_text()
        path.write_text(original.replace(row.text, row.replacement, 1))
        try:
            failure = self.build(row.build)
            if failure is not None:
                return None, "does not build: " + failure.strip().splitlines()[-1]
            failed = self.test(row.build, timeout_s, report)
            return bool(failed), ", ".join(failed)
        finally:
            path.write_text(original)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--work", type=Path, default=SOURCE / "build-mutation")
    parser.add_argument("--timeout", type=int, default=60,
                        help="seconds a test may take, where it sets no limit of its own")
    parser.add_argument("--no-unmutated", action="store_true")
    parser.add_argument("rows", nargs="*")
    args = parser.parse_args()

    problems = check_table()
    for problem in problems:
        print("table:", problem)
    if problems:
        return 2
    if args.check:
        print(f"table: {len(MUTANTS)} rows, every text once, every function covered")
        return 0
    rows = [m for m in MUTANTS if not args.rows or m.name in args.rows]
    unknown = set(args.rows) - {m.name for m in MUTANTS}
    if unknown:
        print("no such rows:", " ".join(sorted(unknown)))
        return 2

    args.work.mkdir(parents=True, exist_ok=True)
    build_jobs = max(1, (os.cpu_count() or 2) // args.jobs)
    workers = [Worker(args.work, n, build_jobs) for n in range(args.jobs)]
    # The unmutated tree must pass first, in every build the rows need (each on a worker of its
    # own, side by side).
    kinds = [] if args.no_unmutated else sorted({row.build for row in rows})
    baseline = {}

    def unmutated(kind, worker):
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

    todo = queue.Queue()
    for row in rows:
        todo.put(row)
    results = {}
    lock = threading.Lock()

    def serve(worker):
        while True:
            try:
                row = todo.get_nowait()
            except queue.Empty:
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
