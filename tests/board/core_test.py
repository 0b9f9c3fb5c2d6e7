#!/usr/bin/python3
"""usage: core_test.py FACTS

The board binary (LOOPBACK_TEST_SHORT: a build that opens the plug's LINK for PASSES passes) on
the core CPU under qemu-arm, behind the host's loopback plug: a clean line gives the exact "-l"
log and status 0, an open (silent) line gives "1" and status 254. Each run is stopped at the
test's RUN_LIMIT_S."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import logs, plug  # noqa: E402 (the harness, beside the tests)
from harness.facts import run_test  # noqa: E402


def main(checks, facts):
    """The two runs of the core, each with the checks of its status and output."""
    cases = [("clean line, -l", ["-l"], (), logs.PASSED, logs.run_log(facts.number("PASSES"), 0)),
             ("silent line, -s", ["-s"], ["--silent"], logs.NOT_PASSED, "1")]
    for name, args, plug_options, status, out in cases:
        name = f"{facts['CPU']}, {name}"
        run = plug.run(facts, args, plug_options)
        checks.same(f"{name}: status {status}", run.status, status, run.command)
        checks.same(f"{name}: the output", run.out, out, run.command)


if __name__ == "__main__":
    run_test(main)
