#!/usr/bin/python3
"""usage: commands_test.py BUILD WORK

Every command that tests/README.md gives a contributor to run by hand (each block under a
marker "<!-- By hand: ... -->"), run as written from the top of the tree, so that the docs
cannot drift from the scripts. BUILD is this native build; WORK holds a scratch board build,
which the doc's own configure command makes there (configured, not built), and a copy of the
docs. In each command, build-musl is that scratch build and $PWD/build/ this build. By form:
- cmake -S ... && cmake --build ...: the configure step runs (the build is left out: minutes);
- ctest ... (also after VAR=VALUE words or taskset -c CPUS): with -N, it lists the tests it
  would run, at least one;
- tests/board|farm|lava/NAME.py FACTS: the harness script, with nothing in its environment but
  PATH and HOME, ends with its checks (0), skipped (77), or with a Bail out! that names a file
  the scratch build has not made (2): it found its facts and the build's from its argument;
- tests/docs_test.py --write: in a copy of the docs whose board table is stale, it writes the
  table, after which docs_test passes; so does the command that a failed docs_test prints;
- tests/mutation/run.py --help: prints its usage.
A marked command of any other form fails its check. Without Debian's armel compiler, musl for
armel or qemu-arm, the commands on the board build are skipped, each said in a note."""

import os
import re
import shlex
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
from harness import readme, tap  # noqa: E402 (the harness, beside the tests)

DOC = os.path.join(ROOT, "tests", "README.md")
MARKER = "By hand:"
# The environment a command runs in: a shell's, with nothing that names a build.
ENVIRONMENT = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME": os.environ.get("HOME", "/root")}
# How long one command may take: a configure step, a listing, a script's first step.
LIMIT_S = 120
# What the board build needs, without which its commands are skipped.
BOARD_NEEDS = ("arm-linux-gnueabi-gcc", "qemu-arm")
MUSL_SPECS = "/usr/lib/arm-linux-musleabi/musl-gcc.specs"


def commands():
    """The doc's commands to run by hand: (what, command line) pairs, in the doc's order."""
    return [(what.removesuffix("-->").split(";")[0].strip(), line)
            for what, text in readme.sections(MARKER, DOC) for line in text.split("\n")]


def as_here(line, build, work):
    """LINE with the doc's build directories made these: build-musl the scratch board build in
    WORK, $PWD/build/ and --test-dir build this native BUILD."""
    line = re.sub(r"(?<![\w/.-])build-musl(?=[/ ]|$)", os.path.join(work, "build-musl"), line)
    line = line.replace("$PWD/build/", build + "/")
    return re.sub(r"--test-dir build(?= |$)", f"--test-dir {build}", line)


def run(line, cwd=ROOT):
    """The shell command LINE run from CWD in ENVIRONMENT: (status, output)."""
    try:
        done = subprocess.run(["bash", "-c", line], cwd=cwd, env=ENVIRONMENT,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=LIMIT_S, check=False)
    except subprocess.TimeoutExpired:
        return 124, f"stopped after {LIMIT_S} s"
    return done.returncode, done.stdout


def program(line):
    """The program LINE runs, after its VAR=VALUE words and a taskset -c CPUS before it."""
    words = shlex.split(line)
    while words and re.match(r"^[A-Z_]+=", words[0]):
        words.pop(0)
    if words[:2] == ["taskset", "-c"]:
        words = words[3:]
    return words[0] if words else ""


def configure_step(checks, what, line):
    """The board build's configure step, LINE up to its build."""
    configure = line.split(" && cmake --build ")[0]
    status, out = run(configure)
    checks.check(f"{what}: its configure step runs", status == 0, out[-2000:], configure)


def listing(checks, what, line):
    """A ctest command LINE, listing the tests it would run (-N)."""
    status, out = run(line + " -N")
    found = re.search(r"Total Tests: (\d+)", out)
    checks.check(f"{what}: ctest lists the tests it would run, at least one",
                 status == 0 and found is not None and int(found.group(1)) >= 1, out[-2000:],
                 line + " -N")


def harness_script(checks, what, line):
    """A harness script's command LINE: it ends with its checks, skipped, or bailed out for a
    file the scratch build has not made."""
    status, out = run(line)
    last = out.rstrip("\n").split("\n")[-1]
    ended = status in (0, tap.SKIPPED) and (last.startswith("1..") or "SKIP" in last)
    unbuilt = status == tap.BAILED_OUT and last.startswith("Bail out! no ") and \
        "the build has not made it yet" in last
    checks.check(f"{what}: {program(line)} starts on its facts file alone", ended or unbuilt,
                 f"status {status}\n{out[-2000:]}", line)


def stale_copy(work, build):
    """A copy of the docs and what docs_test reads (README.md, loopback_test, tests) in
    WORK/docs, with build/tests/run_facts.sh this BUILD's and tests/README.md's board table short
    of its last row: the copy's top."""
    top = os.path.join(work, "docs")
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(os.path.join(top, "build", "tests"))
    shutil.copy(os.path.join(ROOT, "README.md"), top)
    for part in ("loopback_test", "tests"):
        shutil.copytree(os.path.join(ROOT, part), os.path.join(top, part),
                        ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.path.join(build, "tests", "run_facts.sh"),
                os.path.join(top, "build", "tests", "run_facts.sh"))
    path = os.path.join(top, "tests", "README.md")
    table = readme.section("The board table", path)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    with open(path, "w", encoding="utf-8") as file:
        file.write(text.replace(table, table.rsplit("\n", 1)[0], 1))
    return top


def board_table_written(checks, what, line, build, work):
    """docs_test's --write (LINE), and the command a failed docs_test prints, in a copy of the
    docs whose board table is stale."""
    top = stale_copy(work, build)
    status, out = run("tests/docs_test.py", top)
    printed = re.search(r"\(([^()]*docs_test\.py --write[^()]*) writes it\)", out)
    checks.check("docs_test on a stale board table fails, printing the command that writes it",
                 status == 1 and printed is not None, out[-2000:], "tests/docs_test.py")
    if printed:
        status, out = run(printed.group(1), top)
        again, after = run("tests/docs_test.py", top)
        checks.check("the command a failed docs_test prints writes the table: docs_test passes",
                     status == 0 and again == 0, out + after, printed.group(1))
    top = stale_copy(work, build)
    status, out = run(line, top)
    again, after = run("tests/docs_test.py", top)
    checks.check(f"{what}: {line} writes the table: docs_test passes", status == 0 and
                 again == 0, out + after, line)


def usage(checks, what, line):
    """A command LINE that prints its usage."""
    status, out = run(line)
    checks.check(f"{what}: {line} prints its usage", status == 0 and "usage" in out,
                 out[-2000:], line)


def board_build_missing():
    """What the board build needs and this machine lacks, as a sentence; "" if nothing."""
    missing = [tool for tool in BOARD_NEEDS if shutil.which(tool) is None]
    if not os.path.isfile(MUSL_SPECS):
        missing.append(f"{MUSL_SPECS} (musl-dev:armel)")
    return ", ".join(missing)


def main(checks, build, work):
    """Each marked command of the doc, the board build's configure step first."""
    build, work = os.path.realpath(build), os.path.realpath(work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    found = commands()
    checks.compare("the doc's commands to run by hand", len(found), ">=", 10)
    missing = board_build_missing()
    found.sort(key=lambda pair: program(pair[1]) != "cmake")
    for what, line in found:
        here = as_here(line, build, work)
        name = program(line)
        on_board_build = "build-musl" in line
        if on_board_build and missing:
            checks.note(f"skipped: {line} (no {missing})")
        elif name == "cmake" and " --toolchain " in line:
            configure_step(checks, what, here)
        elif name == "ctest":
            listing(checks, what, here)
        elif name == "tests/docs_test.py" and "--write" in line.split():
            board_table_written(checks, what, here, build, work)
        elif name == "tests/mutation/run.py" and "--help" in line.split():
            usage(checks, what, here)
        elif re.match(r"^tests/(board|farm|lava)/\w+\.py$", name):
            harness_script(checks, what, here)
        else:
            checks.check(f"{what}: a command this test knows how to run", False,
                         "no way to run it here: teach tests/commands_test.py its form", line)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__.split("\n", 1)[0])
        sys.exit(2)
    tap.run(main, *sys.argv[1:])
