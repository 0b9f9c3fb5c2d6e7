"""An emulated board of the suite as a LAVA device, for the LAVA tests (lava/dispatcher_test.py,
lava/lab_test.py): the board's files (board.Board), an initramfs for each node a job's init
links to the UART under test (its settings, with the init's shell), its device type and
dictionaries made from its descriptor, the jobs, the test definition's repository, the plug,
the processes a test starts and their stop, and a job's results, from lava-run's log or the
server's REST API, with what each job must give: one table."""

import base64
import json
import os
import shutil
import signal
import subprocess
import urllib.request

import yaml

from . import board as boards
from . import descriptor, junit, qemu, render, tap

LAVA_DIR = os.path.join(descriptor.TESTS, "lava")
# LAVA's own device types (base.jinja2, which ours extend).
SERVER_DEVICE_TYPES = "/usr/share/lava-server/device-types"
# The suite of the loopback test definition's results (the job's first definition), and the
# job's own.
SUITE = "0_loopback"
JOB_SUITE = "lava"
# The node a job's init links when the board is to lack the build's.
ELSEWHERE = "/dev/ttyLOOPBACK_ELSEWHERE"
# How long the plug may take to make its link; the signal's grace before SIGKILL at the stop.
PLUG_LIMIT_S = 5
STOP_GRACE_S = 15
# The YAML loader of lava-run's log, libyaml's where it is built in (a log has thousands of
# lines).
LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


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
        missing = f"status 255: {device} is there but could not be opened"
    else:
        missing = f"status 255: {device}, the node loopback_test opens, is missing on the board"
    verdict = ["job pass", "loopback-verdict {}", "loopback-exit-status {}",
               "loopback-status-digit {}"]

    def results(*values):
        """The job's four results, each case's value given."""
        return [verdict[0]] + [line.format(value) for line, value in zip(verdict[1:], values)]

    return [
        Job("plug_fitted", "plug", None, "plug", results("pass", "pass 0", "pass 0"),
            "passed: every byte came back unchanged"),
        Job("line_open", "open", None, "line-open", results("fail", "pass 254", "pass 1"),
            "not passed: "),
        Job("no_device_node", "open", ELSEWHERE, None, results("fail", "fail 255", "skip"),
            missing),
        Job("plug_missing", "plug", None, None, ["job fail Infrastructure"], ""),
    ]


def number(value):
    """A measurement as LAVA keeps it ("254.0", "254.0000000000") in its plainest form."""
    value = float(value)
    return str(int(value)) if value.is_integer() else str(value)


def result_line(case, result, measurement=None):
    """One result: "CASE RESULT [MEASUREMENT]"."""
    return f"{case} {result}" + ("" if measurement is None else f" {number(measurement)}")


def read_log(path):
    """lava-run's log at PATH (its standard output, one YAML mapping a line) as its mappings;
    lines that are none are left out."""
    entries = []
    with open(path, encoding="utf-8", errors="replace") as log:
        for text in log:
            try:
                entry = yaml.load(text, Loader=LOADER)
            except yaml.YAMLError:
                continue
            if isinstance(entry, dict):
                entries.append(entry)
    return entries


def log_results(entries):
    """A job's results from its log's ENTRIES (read_log), one line each: the job's own first
    ("job pass"; "job fail" and the error type when it ended incomplete), then each case of the
    test definition's suite."""
    job, cases = [], []
    for entry in entries:
        if entry.get("lvl") != "results" or not isinstance(entry.get("msg"), dict):
            continue
        result = entry["msg"]
        if result.get("definition") == JOB_SUITE and result.get("case") == "job":
            error = result.get("error_type")
            job = [f"job {result['result']}" + (f" {error}" if error else "")]
        elif result.get("definition") == SUITE:
            cases.append(result_line(result["case"], result["result"],
                                     result.get("measurement")))
    return job + cases


def target_lines(entries):
    """The board's console lines in a log's ENTRIES (read_log)."""
    return [str(entry.get("msg")) for entry in entries if entry.get("lvl") == "target"]


def says(entries, text):
    """Whether a console line of the log's ENTRIES that the test definition printed says
    "loopback: TEXT..."."""
    return any(line.startswith(f"loopback: {text}") for line in target_lines(entries))


def fetch(url, token=None, limit=120):
    """The text at URL (the server's REST API), with the API TOKEN if given."""
    headers = {"Authorization": f"Token {token}"} if token else {}
    request = urllib.request.Request(url, headers=headers)
    with urllib.request.urlopen(request, timeout=limit) as answer:
        return answer.read().decode("utf-8")


def rest_results(api, token, job_id):
    """Job JOB_ID's results as log_results gives them, from the server whose REST API is at API
    (.../api/v0.2/), with TOKEN: each case's result from the job's JUnit XML, each measurement
    from its tests."""
    base = f"{api}jobs/{job_id}"
    measurements, page = {}, f"{base}/tests/"
    while page:
        data = json.loads(fetch(page, token))
        for test in data["results"]:
            if f"definition: {SUITE}\n" in test["metadata"]:
                measurements[test["name"]] = test["measurement"]
        page = data["next"]
    lines = []
    for suite, case, result in junit.cases(fetch(f"{base}/junit/", token)):
        if suite == JOB_SUITE and case == "job":
            lines.insert(0, f"job {result}")
        elif suite == SUITE:
            lines.append(result_line(case, result, measurements.get(case)))
    return lines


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


class Started:
    """The processes a test starts, each in a process group of its own under timeout(1) at its
    limit (so that it ends even when the test does not), stopped last first at the test's end."""

    def __init__(self, work):
        """Nothing started yet; each process's output goes to a log in WORK."""
        self.work, self.processes = work, []

    def start(self, name, limit, command, env=None):
        """Runs COMMAND (a list) in the background, ended with SIGINT after LIMIT seconds (and
        SIGKILL 15 s on), its output in WORK/NAME.log; returns its Popen."""
        with open(os.path.join(self.work, f"{name}.log"), "wb") as log:
            process = subprocess.Popen(
                ["timeout", "-s", "INT", "-k", str(STOP_GRACE_S), str(limit), *command],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                start_new_session=True)
        self.processes.append(process)
        return process

    def stop(self):
        """Ends each process, last first: SIGINT (which timeout passes on), then after 15 s
        SIGKILL to its process group."""
        while self.processes:
            process = self.processes.pop()
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
                qemu.wait_until(lambda: process.poll() is not None, STOP_GRACE_S, every=0.1)
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            process.wait()


class LavaBoard:
    """An emulated board of the suite as a LAVA device: the board (board.Board), its device type
    qemu-BOARD in WORK/device-types, the test definition's repository, the ramdisks of the jobs,
    the processes it started (started, ended by stop())."""

    def __init__(self, facts, checks):
        """The board of the test's FACTS made ready; skips the test for an endless build, when the
        build's node is one of the board's serial ports, when this is not root, or when LAVA's
        dispatcher, in.tftpd or git is missing (or what board.Board needs)."""
        self.facts, self.checks = facts, checks
        self.device, self.work = facts["DEVICE"], facts["WORK"]
        if facts.number("PASSES") <= 0:
            tap.skip("an endless build (LOOPBACK_PASSES 0) gives no verdict")
        try:
            fields = descriptor.load(facts["BOARD"])
        except descriptor.DescriptorError as error:
            tap.bail_out(str(error))
        if self.device.removeprefix("/dev/") in fields["serial_ports"].split():
            tap.skip(f"the build's node {self.device} is one of the board's serial ports")
        if os.geteuid() != 0:
            tap.skip("LAVA's dispatcher runs as root (its files are under /var/lib/lava)")
        for tool in ("lava-run", "in.tftpd", "git"):
            if shutil.which(tool) is None:
                tap.skip(f"{tool} is not installed (.ci/install-deps)")
        os.makedirs(self.work, exist_ok=True)
        self.started = Started(self.work)
        self.board = boards.Board(facts, checks)
        self.name = self.board.board["name"]
        self.device_type = f"qemu-{self.name}"
        self.ramdisks = {}
        self.device_types = os.path.join(self.work, "device-types")
        os.makedirs(self.device_types, exist_ok=True)
        render.write(os.path.join(self.device_types, f"{self.device_type}.jinja2"), [LAVA_DIR],
                     "device-type.jinja2", self.name,
                     serial=" ".join(self.board.serials("stdio", "chardev:line")))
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
        self.started.start("plug", self.facts["TIMEOUT_S"], [self.facts.built("PLUG"), link])
        self.checks.require(f"loopback_plug makes {link}",
                            qemu.wait_until(lambda: os.path.islink(link), PLUG_LIMIT_S),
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

    def stop(self):
        """Ends what the test started."""
        self.started.stop()


def json_settings(database, server, device_types):
    """LAVA's settings for a server of its own, as LAVA_JSON_SETTINGS takes them (base64 JSON,
    read after every settings file in /etc/lava-server): its database's socket directory
    DATABASE, its state in SERVER, device types from DEVICE_TYPES and LAVA's own."""
    settings = {
        "DATABASES": {"default": {"ENGINE": "django.db.backends.postgresql", "NAME": "lava",
                                  "USER": "lava", "HOST": database, "PORT": 5432}},
        "SECRET_KEY": os.urandom(32).hex(),
        "DEVICES_PATH": f"{server}/devices",
        "DEVICE_TYPES_PATHS": [device_types, SERVER_DEVICE_TYPES],
        "HEALTH_CHECKS_PATH": f"{server}/health-checks",
        "DISPATCHER_CONFIG_PATH": f"{server}/dispatcher.d",
        "MEDIA_ROOT": f"{server}/media",
        "DJANGO_LOGFILE": f"{server}/django.log",
    }
    return base64.b64encode(json.dumps(settings).encode()).decode()

