#!/usr/bin/python3
"""usage: pickup_test.py FACTS

A board descriptor added to a configured board build is picked up by its next build, with no
second configure step, and one removed is dropped: in a copy of SOURCE_DIR's tree in WORK,
configured with TOOLCHAIN_FILE and PLUG as the board suite is, a copy of a descriptor as
boards/added.board (with the kinds board and state) must give its tests after one cmake --build
of a small target, and none after it is removed and the target built again."""

import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness.facts import run_test  # noqa: E402

# The tests of board "added", as CTest lists them.
ADDED_TESTS = re.compile(r"\bboard_added[a-z_0-9]*")


def logged(command, log):
    """Runs COMMAND with its output to the file LOG: "" if it succeeded, else the command and
    the end of its output."""
    with open(log, "w", encoding="utf-8") as out:
        status = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT,
                                check=False).returncode
    if status == 0:
        return ""
    with open(log, encoding="utf-8", errors="replace") as out:
        end = "".join(out.readlines()[-20:])
    return f"{' '.join(command)}: status {status}\n{end}"


def main(checks, facts):
    """The copy configured once, then its board tests before, with and after the descriptor."""
    work = os.path.realpath(facts["WORK"])
    source, build = os.path.join(work, "source"), os.path.join(work, "build")
    boards = os.path.join(source, "tests", "board", "boards")
    shutil.rmtree(work, ignore_errors=True)
    # The tree without its build directories and its history, as a clone has it.
    shutil.copytree(facts["SOURCE_DIR"], source, symlinks=True,
                    ignore=lambda directory, names: [
                        name for name in names if os.path.samefile(directory, facts["SOURCE_DIR"])
                        and (name.startswith("build") or name == ".git")])
    configure = ["cmake", "-S", source, "-B", build, "--toolchain", facts["TOOLCHAIN_FILE"],
                 "-DLOOPBACK_BUILD_TESTS=ON", f"-DLOOPBACK_HOST_PLUG={facts['PLUG']}"]
    why = logged(configure, os.path.join(work, "configure.log"))
    checks.require("the copy configures", not why, why)

    listing = f"cmake --build {build} --target port_state; ctest --test-dir {build} -N"

    def tests_of():
        """The board tests of board "added" that the build's CTest lists after a build of a
        small target (a build that fails is said)."""
        why = logged(["cmake", "--build", build, "--target", "port_state"],
                     os.path.join(work, "build.log"))
        if why:
            checks.note(why)
        listed = subprocess.run(["ctest", "--test-dir", build, "-N"], capture_output=True,
                                text=True, check=False).stdout
        return " ".join(ADDED_TESTS.findall(listed))

    checks.same("board added has no tests before its descriptor is there", tests_of(), "",
                listing)
    with open(os.path.join(boards, "vexpress.board"), encoding="utf-8") as file:
        text = re.sub(r"^kinds .*$", "kinds board state", file.read(), flags=re.MULTILINE)
    with open(os.path.join(boards, "added.board"), "w", encoding="utf-8") as file:
        file.write(text)
    checks.same("the descriptor added gives its tests at the next build", tests_of(),
                "board_added board_added_state", listing)
    os.remove(os.path.join(boards, "added.board"))
    checks.same("the descriptor removed takes its tests away at the next build", tests_of(), "",
                listing)

if __name__ == "__main__":
    run_test(main)
