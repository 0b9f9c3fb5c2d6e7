"""The one way the harness runs a process that outlives a call (QEMU, the LAVA lab's services,
lava-run, the farm's pytest, the loopback plug): started with its limit, stopped (its signal, then
SIGKILL after a grace), its output collected in a file, and how it ended. The limit is kept by
timeout(1), which the process runs under in a session of its own: it holds even when the test
is killed (CTest's TIMEOUT), and timeout is told to end the process when the harness ends."""

import atexit
import ctypes
import os
import shlex
import signal
import subprocess
import time

from .wait import wait_until

# The status of a process stopped at its limit (timeout(1)'s), and of one killed after its grace.
TIMED_OUT = 124
KILLED = 128 + signal.SIGKILL
# How much longer than its limit and grace the harness waits for a process's end.
REAP_SLACK_S = 5
# prctl's option that gives a process a signal when its parent ends.
PR_SET_PDEATHSIG = 1

# The processes that run, stopped when the harness ends (an error of its own, say).
running = set()


class Process:
    """COMMAND (a list) in the background, for at most LIMIT seconds from its start, with its
    standard output in the file OUTPUT (None: the harness's own) and its standard error there
    too (unless not ERRORS_TOO: the harness's), ENV its environment (None: the harness's); at its
    limit, at stop() and when the harness ends it is sent STOP_SIGNAL (SIGTERM unless given),
    and SIGKILL GRACE seconds later."""

    def __init__(self, command, limit, output=None, env=None, stop_signal=signal.SIGTERM,
                 grace=5, errors_too=True):
        """The process, not started."""
        self.command, self.limit, self.output, self.env = list(command), limit, output, env
        self.stop_signal, self.grace, self.errors_too = stop_signal, grace, errors_too
        self.popen = None
        self.started = None
        self.took = None
        self.status = None

    def shown(self):
        """The command line, quoted, as a failed check shows it."""
        return shlex.join(self.command)

    def pid(self):
        """The process number of its timeout(1), whose child the command is."""
        return self.popen.pid

    def start(self):
        """Starts it under timeout(1) (its limit and grace), in a session of its own, with no
        standard input; returns it."""
        wrapped = ["timeout", "-s", signal.Signals(self.stop_signal).name, "-k",
                   str(self.grace), str(self.limit), *self.command]
        log = open(self.output, "wb") if self.output else None
        try:
            self.popen = subprocess.Popen(wrapped, stdin=subprocess.DEVNULL, stdout=log,
                                          stderr=subprocess.STDOUT if log and self.errors_too
                                          else None,
                                          env=self.env, start_new_session=True,
                                          preexec_fn=self.ends_with_harness)
        finally:
            if log:
                log.close()
        self.started, self.took, self.status = time.monotonic(), None, None
        running.add(self)
        return self

    def ends_with_harness(self):
        """In the process before its command starts: timeout(1) is sent the stop signal when the
        harness ends, even when the harness is killed, and passes it on."""
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, int(self.stop_signal))

    def running(self):
        """Whether it runs."""
        return self.popen is not None and self.popen.poll() is None

    def reaped(self):
        """Its status once it has ended (the shell's: 128 + N for signal N; TIMED_OUT when it was
        stopped at its limit, by its signal or after its grace), and how long it ran (took)."""
        code = self.popen.wait()
        if self.took is None:
            self.took = time.monotonic() - self.started
        self.status = code if code >= 0 else 128 - code
        if self.status in (TIMED_OUT, KILLED) and self.took >= self.limit:
            self.status = TIMED_OUT
        running.discard(self)
        return self.status

    def wait(self):
        """Waits for its end, at the latest its limit and grace (a little more: timeout(1) keeps
        them); stops it if it has not ended by then. Returns its status (reaped: TIMED_OUT when
        it was stopped at its limit)."""
        left = self.limit + self.grace + REAP_SLACK_S - (time.monotonic() - self.started)
        if not wait_until(lambda: self.popen.poll() is not None, max(left, 0), every=0.05):
            self.stop()
        return self.reaped()

    def stop(self):
        """Ends it now, if it runs: the stop signal to its process group, SIGKILL after the
        grace. Returns its status."""
        if self.popen is None:
            return None
        if self.popen.poll() is None:
            signal_group(self.popen.pid, self.stop_signal)
            if not wait_until(lambda: self.popen.poll() is not None, self.grace, every=0.05):
                signal_group(self.popen.pid, signal.SIGKILL)
        return self.reaped()

    def timed_out(self):
        """Whether it was stopped at its limit."""
        return self.status == TIMED_OUT

    def ended(self):
        """How it ended, in words."""
        if self.status is None:
            return "still running" if self.running() else "not started"
        if self.timed_out():
            return f"stopped at its limit of {self.limit} s"
        if self.status > 128:
            return f"ended by signal {self.status - 128}"
        return f"ended with status {self.status}"

    def read(self):
        """What it wrote to its output file, as bytes."""
        with open(self.output, "rb") as file:
            return file.read()


class Group:
    """Processes that a test starts and stops together (a lab's services), the last started
    stopped first."""

    def __init__(self):
        """No process yet."""
        self.processes = []

    def start(self, process):
        """PROCESS started, as one of the group; returns it."""
        self.processes.append(process)
        return process.start()

    def stop(self):
        """Stops each process, the last started first."""
        while self.processes:
            self.processes.pop().stop()


def signal_group(pid, number):
    """Signal NUMBER to the process group PID leads, if it is still there."""
    try:
        os.killpg(pid, number)
    except (ProcessLookupError, PermissionError):
        pass


def children(pid):
    """The processes whose parent is PID (from /proc)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def stop_running():
    """Stops each process that still runs (at the harness's exit)."""
    for process in list(running):
        process.stop()


atexit.register(stop_running)
