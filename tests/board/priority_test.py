#!/usr/bin/python3
"""usage: priority_test.py FACTS

harness.board.priority, which every board, farm and LAVA test calls first, with stand-ins for
the user's id and the call that sets the niceness (os.geteuid and os.setpriority, injected; the
stand-in records what it was asked and fails as for root without CAP_SYS_NICE): as root it asks
for LOOPBACK_BOARD_NICE (-10 unless set), 0 asks nothing, and a refusal is said in one note and
the test goes on; as another user nothing is asked."""

import errno
import io
import os
import sys
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import board, tap  # noqa: E402 (the harness, beside the tests)
from harness.facts import run_test  # noqa: E402

REFUSED = ("# priority: the priority was left as it was (niceness -10 refused: "
           f"{os.strerror(errno.EPERM)})\n")
# NAME, the user's id, LOOPBACK_BOARD_NICE (None: not set), whether setting the niceness works,
# the niceness it must be asked for (None: nothing asked), what it must say.
CASES = [
    ("root, renice refused", 0, None, False, -10, REFUSED),
    ("root, renice works", 0, None, True, -10, ""),
    ("root, LOOPBACK_BOARD_NICE=0", 0, "0", False, None, ""),
    ("root, LOOPBACK_BOARD_NICE=5", 0, "5", True, 5, ""),
    ("another user", 1000, None, False, None, ""),
]


def priority(uid, nice, works):
    """board.priority as user UID with LOOPBACK_BOARD_NICE NICE, setting the niceness working
    if WORKS: (whether the test went on, the calls asked as (which, who, niceness), what it
    said)."""
    asked = []

    def set_priority(which, who, niceness):
        """The stand-in for os.setpriority: records the call, fails unless WORKS."""
        asked.append((which, who, niceness))
        if not works:
            raise PermissionError(errno.EPERM, os.strerror(errno.EPERM))

    environment = {} if nice is None else {"LOOPBACK_BOARD_NICE": nice}
    said = io.StringIO()
    with mock.patch.dict(os.environ, environment), mock.patch("os.geteuid", lambda: uid), \
            mock.patch("os.setpriority", set_priority):
        if nice is None:
            os.environ.pop("LOOPBACK_BOARD_NICE", None)
        try:
            board.priority(tap.Checks(said))
            went_on = True
        except (Exception, SystemExit) as error:  # a refusal let through, a skip, an exit
            said.write(f"{type(error).__name__}: {error}\n")
            went_on = False
    return went_on, asked, said.getvalue()


def main(checks, facts):
    """Each case."""
    for name, uid, nice, works, niceness, says in CASES:
        went_on, asked, said = priority(uid, nice, works)
        checks.check(f"{name}: the test goes on", went_on)
        checks.same(f"{name}: what renice is asked (the niceness of this process)", asked,
                    [] if niceness is None else [(os.PRIO_PROCESS, 0, niceness)])
        checks.same(f"{name}: what it says", said, says)


if __name__ == "__main__":
    run_test(main)
