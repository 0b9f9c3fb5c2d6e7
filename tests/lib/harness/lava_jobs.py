"""The LAVA tests' jobs, one table: each job's device (the line on the plug or nothing
attached), the node its board's init links, the tag a lab's job asks for, the results it must
give and what its log must say. Both LAVA tests (lava/dispatcher_test.py, lava/lab_test.py)
compare what a job gave with its row."""

from . import logs

# The suite of the loopback test definition's results (the job's first definition), and the
# job's own.
SUITE = "0_loopback"
JOB_SUITE = "lava"
# The node a job's init links when the board is to lack the build's.
ELSEWHERE = "/dev/ttyLOOPBACK_ELSEWHERE"


class Job:
    """A job of the table: its NAME, the device dictionary it runs on (LINE: plug, the line on
    the plug; open, nothing attached), the node its board's init links to the UART (None: the
    build's node), the device TAG a lab's job asks for (None: lava-run only), its RESULTS (one
    line each, as results() gives them) and what its log must say (SAYS; "": nothing)."""

    def __init__(self, name, line, node, tag, results, says):
        """The job's row."""
        self.name, self.line, self.node, self.tag = name, line, node, tag
        self.results, self.says = results, says


def jobs(device):
    """The jobs, for a build that opens DEVICE. plug_missing is the plug-fitted board with no plug
    process on the worker: QEMU cannot open its line, so the job ends incomplete as an
    infrastructure error, with no verdict. The armmp kernel makes /dev/ttyS0 to /dev/ttyS3
    itself (the 8250 driver's legacy ports, none of them a UART on a board without one): a build
    for one of those finds its node, which cannot be opened."""
    if device in (f"/dev/ttyS{number}" for number in range(4)):
        missing = f"status {logs.OPEN_FAILED}: {device} is there but could not be opened"
    else:
        missing = (f"status {logs.OPEN_FAILED}: {device}, the node loopback_test opens, is "
                   "missing on the board")
    verdict = ["job pass", "loopback-verdict {}", "loopback-exit-status {}",
               "loopback-status-digit {}"]

    def results(*values):
        """The job's four results, each case's value given."""
        return [verdict[0]] + [line.format(value) for line, value in zip(verdict[1:], values)]

    return [
        Job("plug_fitted", "plug", None, "plug", results("pass", f"pass {logs.PASSED}", "pass 0"),
            "passed: every byte came back unchanged"),
        Job("line_open", "open", None, "line-open",
            results("fail", f"pass {logs.NOT_PASSED}", "pass 1"),
            "not passed: "),
        Job("no_device_node", "open", ELSEWHERE, None,
            results("fail", f"fail {logs.OPEN_FAILED}", "skip"),
            missing),
        Job("plug_missing", "plug", None, None, ["job fail Infrastructure"], ""),
    ]
