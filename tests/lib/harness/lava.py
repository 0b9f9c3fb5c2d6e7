"""An emulated board of the suite as a LAVA device, for the LAVA tests (lava/dispatcher_test.py,
lava/lab_test.py): the board's files (board.prepare), an initramfs for each node a job's init
links to the UART under test (its settings, with the init's shell), its device type and
dictionaries made from its descriptor, the jobs' definitions (lava_jobs' table), the test
definition's repository, the plug, and the processes the test starts (process.Group). A job's
results are lava_log's and lava_rest's to read."""

import os
import shutil
import signal
import subprocess

from . import board as boards
from . import descriptor, process, render, tap
from .wait import wait_until

LAVA_DIR = os.path.join(descriptor.TESTS, "lava")
# LAVA's own device types (base.jinja2, which ours extend).
SERVER_DEVICE_TYPES = "/usr/share/lava-server/device-types"
# How long the plug may take to make its link; a service's grace after its signal (SIGINT)
# before SIGKILL, at its limit or at the stop.
PLUG_LIMIT_S = 5
STOP_GRACE_S = 15


# The line's chardev in LAVA's device type: the device dictionary's loopback_line (a plug's
# pseudo-terminal, or null), which LAVA fills in when it renders the device.
DEVICE_LINE = "{{ loopback_line | default('null') }}"


def device_type_values(fields):
    """The values of device-type.jinja2 for the board of FIELDS: its QEMU words (qemu_words:
    its console on QEMU's standard input and output, the line on its UART under test), and
    those words as LAVA's options, with no monitor."""
    words = boards.qemu_words(fields, boards.wiring(fields, "stdio", "chardev:line"), DEVICE_LINE)
    return {"qemu": words, "options": boards.options(words.words() + ["-monitor", "none"])}


class LavaBoard:
    """An emulated board of the suite as a LAVA device: the board (a board.Board), its device type
    qemu-BOARD in WORK/device-types, the test definition's repository, the ramdisks of the jobs,
    the processes it started (services, a process.Group, ended by stop())."""

    def __init__(self, facts, checks):
        """The board of the test's FACTS made ready; skips the test when this is not root, or
        when LAVA's dispatcher, in.tftpd or git is missing (or what board.prepare needs). Whether
        the test can run in this build (an endless build, the build's node among the board's
        serial ports) was settled at configure (kinds.Kind.disabled)."""
        self.facts, self.checks = facts, checks
        self.device, self.work = facts["DEVICE"], facts["WORK"]
        if os.geteuid() != 0:
            tap.skip("LAVA's dispatcher runs as root (its files are under /var/lib/lava)")
        for tool in ("lava-run", "in.tftpd", "git"):
            if shutil.which(tool) is None:
                tap.skip(f"{tool} is not installed (.ci/install-deps)")
        os.makedirs(self.work, exist_ok=True)
        self.services = process.Group()
        self.board = boards.prepare(facts, checks)
        self.name = self.board.name
        self.device_type = f"qemu-{self.name}"
        self.ramdisks = {}
        self.device_types = os.path.join(self.work, "device-types")
        os.makedirs(self.device_types, exist_ok=True)
        render.write(os.path.join(self.device_types, f"{self.device_type}.jinja2"), [LAVA_DIR],
                     "device-type.jinja2", self.name, **device_type_values(self.board.fields))
        self.repository = self.definitions()

    def definitions(self):
        """The test definition as it is in this tree, committed to a repository of its own (the
        tree's files may not be committed yet): WORK/definitions."""
        repository = os.path.join(self.work, "definitions")
        shutil.rmtree(repository, ignore_errors=True)
        os.makedirs(os.path.join(repository, "tests", "lava"))
        for name in ("loopback.yaml", "loopback.sh"):
            shutil.copy(os.path.join(LAVA_DIR, name), os.path.join(repository, "tests", "lava"))
        git = ["git", "-C", repository, "-c", "user.name=loopback",
               "-c", "user.email=loopback@localhost"]
        for args in (["init", "-q"], ["add", "."], ["commit", "-q", "-m", "the test definition"]):
            subprocess.run(git + args, check=True, stdout=subprocess.DEVNULL)
        return repository

    def ramdisk(self, node):
        """The ramdisk of a job whose init links NODE to the UART under test and starts its
        shell, named ramdisk.cpio.gz (as LAVA's tftp deploy names the ramdisk it unpacks its
        overlay into), one for each node."""
        if node not in self.ramdisks:
            name = f"ramdisk-{len(self.ramdisks)}"
            built = self.board.initramfs(name, self.board.settings(run="shell", dev=node),
                                         files={self.board.program: "/usr/bin/loopback_test"})
            place = os.path.join(self.work, name)
            os.makedirs(place, exist_ok=True)
            self.ramdisks[node] = os.path.join(place, "ramdisk.cpio.gz")
            os.replace(built, self.ramdisks[node])
        return self.ramdisks[node]

    def plug(self, link):
        """A loopback_plug (the fact PLUG) serving the pseudo-terminal LINK until the test's end
        (at the latest its CTest TIMEOUT_S); required to make its link."""
        if os.path.lexists(link):
            os.remove(link)
        self.service("plug", self.facts.number("TIMEOUT_S"), [self.facts.built("PLUG"), link])
        self.checks.require(f"loopback_plug makes {link}",
                            wait_until(lambda: os.path.islink(link), PLUG_LIMIT_S),
                            f"no {link} after {PLUG_LIMIT_S} s")

    def device_dictionary(self, line, directory, link=None):
        """The board's device dictionary DIRECTORY/BOARD-LINE.jinja2 for LINE: plug, its line on
        the plug whose pseudo-terminal's link is LINK (WORK/plug unless given); open, nothing
        attached. Returns the device's name, BOARD-LINE."""
        if line == "plug":
            link = link or os.path.join(self.work, "plug")
        else:
            link = ""
        name = f"{self.name}-{line}"
        os.makedirs(directory, exist_ok=True)
        render.write(os.path.join(directory, f"{name}.jinja2"), [LAVA_DIR], "device.jinja2",
                     self.name, link=link)
        return name

    def job(self, job, name=None, tags=()):
        """WORK/NAME.yaml (NAME: the job's own), JOB's definition for the devices with TAGS, whose
        board's init links the job's node to the UART under test: the board's kernel command
        line (loud: LAVA waits for the kernel's "Linux version") and the job's time limits (the
        test's facts). Returns its path."""
        name = name or job.name
        return render.write(
            os.path.join(self.work, f"{name}.yaml"), [LAVA_DIR], "job.jinja2", name=name,
            tags=list(tags), device_type=self.device_type, kernel=self.board.kernel,
            dtb=self.board.dtb, ramdisk=self.ramdisk(job.node or self.device),
            device=self.device, repository=self.repository,
            cmdline=self.board.cmdline(loud=True),
            test_minutes=self.facts["TEST_MINUTES"], boot_minutes=self.facts["BOOT_MINUTES"],
            job_minutes=self.facts["JOB_MINUTES"])

    def service(self, name, limit, command, env=None):
        """COMMAND (a list) started as one of the test's services, for at most LIMIT seconds,
        with ENV, its output in WORK/NAME.log; SIGINT ends it, SIGKILL STOP_GRACE_S later.
        Returns its process.Process."""
        return self.services.start(process.Process(
            command, limit, output=os.path.join(self.work, f"{name}.log"), env=env,
            stop_signal=signal.SIGINT, grace=STOP_GRACE_S))

    def stop(self):
        """Ends what the test started, the last started first."""
        self.services.stop()
