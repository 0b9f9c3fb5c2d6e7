#!/usr/bin/python3
"""usage: kernel_test.py FACTS

Builds the kernel of BOARD (the facts'; its descriptor's kernel is built: harness/kernel.py)
into the kernel cache (the fact KERNEL_CACHE), unless the cache holds it, ahead of the board's
tests, with make -jN for N LOOPBACK_KERNEL_JOBS, or as many jobs as this machine gives the test
(its CPU affinity) where it is unset. The kernel's configuration must hold every setting of the
board's fragment, the options it sets and those it says are not set (one that a dependency
turned another way fails, and says so). Skipped (77) without the tools of a kernel build or
Debian's Linux source."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import board, descriptor, kernel, tap  # noqa: E402
from harness.facts import run_test  # noqa: E402


def holds(config, setting):
    """Whether the configuration CONFIG (its lines) holds SETTING of the fragment
    ("CONFIG_X=V" or "# CONFIG_X is not set"), and if not, what it has of the option."""
    if setting in config:
        return True, ""
    option = setting.removeprefix("# ").split("=")[0].split(" ")[0]
    has = [line for line in config
           if line.startswith(f"{option}=") or line.startswith(f"# {option} is")]
    return False, f"the configuration has {' '.join(has) or 'nothing of it'}"


def main(checks, facts):
    """Builds the board's kernel and checks its configuration against the fragment."""
    fields = descriptor.load(facts["BOARD"])
    name = fields["name"]
    if fields["kernel"] != "built":
        tap.skip(f"board {name} boots Debian's kernel")
    board.need(*kernel.TOOLS)
    if not os.path.isfile(kernel.source_tarball()):
        tap.skip(f"Debian's {kernel.SOURCE_PACKAGE} is not installed ({kernel.source_tarball()})")
    jobs = int(os.environ.get("LOOPBACK_KERNEL_JOBS") or len(os.sched_getaffinity(0)))
    cache = facts["KERNEL_CACHE"]
    started = time.monotonic()
    checks.require(f"the {name} kernel builds", kernel.build(fields, cache, jobs))
    where = kernel.kernel_dir(fields, cache)
    checks.note(f"{name}: the kernel is in {where} ({time.monotonic() - started:.0f} s, "
                f"make -j{jobs})")
    with open(os.path.join(where, ".config"), encoding="utf-8") as file:
        config = set(file.read().split("\n"))
    for setting in kernel.fragment(fields):
        ok, why = holds(config, setting)
        checks.check(f"the configuration holds {setting}", ok, why)


if __name__ == "__main__":
    run_test(main)
