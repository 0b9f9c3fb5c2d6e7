#!/usr/bin/python3
"""usage: fetch.py FACTS

Downloads and unpacks what each emulated board of the fact BOARDS boots from Debian's packages
(busybox, and Debian's kernel where the board boots that) into the cache (the fact CACHE), once,
ahead of the board tests, so that their time limits need not allow for the download. Skipped
(77) when the packages cannot be had."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import board, descriptor  # noqa: E402
from harness.facts import run_test  # noqa: E402


def main(checks, facts):
    """Fetches each board's packages and checks that they are in the cache."""
    cache = facts["CACHE"]
    os.makedirs(cache, exist_ok=True)
    for name in facts["BOARDS"].split():
        fields = descriptor.load(name)
        busybox = board.fetch_busybox(cache, fields["busybox"])
        checks.check(f"{name}: busybox-static:{fields['busybox']} in the cache",
                     os.access(busybox, os.X_OK), f"no {busybox}")
        if fields["kernel"] == "debian":
            kernel = board.fetch_debian_kernel(cache)[0]
            checks.check(f"{name}: Debian's armmp kernel in the cache", os.path.isfile(kernel),
                         f"no {kernel}")


if __name__ == "__main__":
    run_test(main)
