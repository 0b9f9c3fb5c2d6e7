#!/usr/bin/python3
"""usage: lab_test.py FACTS

The loopback test definition in a LAVA lab on this machine: a PostgreSQL cluster of its own,
LAVA's server (gunicorn and the scheduler) and one worker, with two devices of the emulated
board of the test's facts (BOARD; device type and dictionaries made from its descriptor by
harness.lava): BOARD-plug, tagged plug, its line on a loopback_plug (PLUG); BOARD-open, tagged
line-open, nothing attached. Both boot the loopback_test of the package (PROGRAM, the .deb;
built to open DEVICE for PASSES passes). The jobs of harness.lava's table that have a tag are
submitted with lavacli; each must run on its device and give its row's results, read back
through the server's REST API (the JUnit XML and the measurements), within the fact JOBS_LIMIT_S
of their submission; every service is stopped at SERVICE_LIMIT_S at the latest, and at the end.
Its state is in WORK (settings' paths, logs, job output: kept, to be read after a failure) and
in a temporary directory only root and postgres may enter (the database and its socket: removed
at the end); nothing in /etc is changed. Skipped (77) when this is not root, LAVA or PostgreSQL
is not installed, qemu-system-arm or the packages are not to be had, for an endless build, or
when DEVICE is one of the board's own ports.

The steps, in order: the lab's tools are there (postgres_bin), the board's files
(lava.LavaBoard), the plug, the database, LAVA's settings, the lab's tables, device type,
worker, devices and user (Lab.set_up), the server and the worker (Lab.start_server), lavacli's
identity, the jobs submitted, the scheduler, and each job's checks."""

import glob
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import lava, lava_jobs, lava_rest, lava_settings, process, tap  # noqa: E402
from harness.facts import run_test  # noqa: E402
from harness.wait import wait_until  # noqa: E402

WORKER = "loopback-worker"
USER = "loopback"
# The lab user's API token, new for each run (the lab listens on 127.0.0.1 only).
TOKEN = secrets.token_hex(16)
# How long the database, the server and the worker may take to come up.
DATABASE_LIMIT_S = 30
SERVER_LIMIT_S = 60
# How often a job's state is asked for; the lines of a job's log shown for a failed check.
POLL_S = 1
LOG_TAIL = 40


def postgres_bin():
    """PostgreSQL's programs (the newest installed); skips the test unless LAVA's server,
    worker and lavacli, setpriv and PostgreSQL are installed."""
    for tool in ("lava-server", "gunicorn3", "lava-worker", "lavacli", "setpriv"):
        if shutil.which(tool) is None:
            tap.skip(f"{tool} is not installed (.ci/install-deps)")
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                   key=lambda path: [int(part) if part.isdigit() else 0
                                     for part in path.split("/")[-2].split(".")])
    try:
        pwd.getpwnam("postgres")
    except KeyError:
        found = []
    if not found or not os.access(os.path.join(found[-1], "postgres"), os.X_OK):
        tap.skip("PostgreSQL is not installed (.ci/install-deps)")
    return found[-1]


def as_postgres(*command):
    """COMMAND run as postgres (PostgreSQL refuses to run as root)."""
    return ["setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", *command]


def free_port():
    """A TCP port of 127.0.0.1 that is free now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Lab:
    """The lab: the board as a LAVA device (lab.board, a lava.LavaBoard), its server's state in
    WORK/server, its database in a temporary directory, its services."""

    def __init__(self, checks, board, pg_bin):
        """A lab for BOARD with PostgreSQL's programs in PG_BIN; nothing set up yet."""
        self.checks, self.board, self.pg_bin = checks, board, pg_bin
        self.limit = board.facts.number("SERVICE_LIMIT_S")
        self.server = os.path.join(board.work, "server")
        shutil.rmtree(self.server, ignore_errors=True)
        for name in ("devices", "health-checks", "media", "dispatcher.d", "config"):
            os.makedirs(os.path.join(self.server, name))
        self.database = None
        self.worker = None
        self.api = None
        self.env = dict(os.environ)

    def run(self, name, command, log, env=None):
        """The check NAME that COMMAND succeeds, its output appended to the server's LOG;
        required. Returns its output. The lab user's token is shown as TOKEN, in the check's
        name and wherever the command is shown."""
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, env=env)
        output = done.stdout + done.stderr
        shown = " ".join(command).replace(TOKEN, "TOKEN")
        with open(os.path.join(self.server, log), "a", encoding="utf-8") as file:
            file.write(f"$ {shown}\n{output}")
        self.checks.require(name.replace(TOKEN, "TOKEN"), done.returncode == 0,
                            f"status {done.returncode}\n{output.strip()}", command=shown)
        return output

    def start_database(self):
        """A cluster of our own, listening on a socket in its own directory only (no TCP port),
        with the database lava owned by the role lava."""
        self.database = tempfile.mkdtemp(prefix="loopback-lava.", dir="/tmp")
        shutil.chown(self.database, "postgres", "postgres")
        data = os.path.join(self.database, "data")
        self.run("initdb", as_postgres(f"{self.pg_bin}/initdb", "-D", data, "-U", "lava",
                                       "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8"),
                 "initdb.log")
        self.board.service("postgres", self.limit, as_postgres(
            f"{self.pg_bin}/postgres", "-D", data, "-k", self.database,
            "-c", "listen_addresses="))
        ready = [f"{self.pg_bin}/pg_isready", "-q", "-h", self.database, "-U", "lava",
                 "-d", "postgres"]
        self.checks.require("PostgreSQL comes up", wait_until(
            lambda: subprocess.run(ready, capture_output=True).returncode == 0,
            DATABASE_LIMIT_S, every=0.2), f"not within its {DATABASE_LIMIT_S} s",
            command=" ".join(ready))
        self.run("createdb lava", [f"{self.pg_bin}/createdb", "-h", self.database, "-U", "lava",
                                   "lava"], "initdb.log")

    def settings(self):
        """LAVA's settings for this server alone, in the environment of what the lab runs."""
        self.env["DJANGO_SETTINGS_MODULE"] = "lava_server.settings.prod"
        self.env["LAVA_JSON_SETTINGS"] = lava_settings.json_settings(self.database, self.server,
                                                                     self.board.device_types)

    def manage(self, *args):
        """lava-server manage ARGS, its output in the server's manage.log; required. Returns its
        output."""
        return self.run(f"lava-server manage {' '.join(args)}",
                        ["lava-server", "manage", *args], "manage.log", self.env)

    def set_up(self):
        """The tables, the device type, the worker, the board's devices by tag, a user with a
        token for lavacli. The dispatcher keeps a job's files under its number (in
        /var/lib/lava/dispatcher/tmp and /srv/tftp): the numbers start from this test's process
        number times 10, so that they are not those of another lab's jobs on this machine."""
        self.manage("migrate", "--noinput")
        first = os.getpid() * 10
        self.run("the jobs' first number", [
            f"{self.pg_bin}/psql", "-q", "-h", self.database, "-U", "lava", "-d", "lava", "-c",
            "SELECT setval(pg_get_serial_sequence('lava_scheduler_app_testjob', 'id'), "
            f"{first})"], "initdb.log")
        self.manage("device-types", "add", self.board.device_type)
        tokens = [line.split("Token: ", 1)[1].strip()
                  for line in self.manage("workers", "add", WORKER).splitlines()
                  if line.startswith("Token: ")]
        self.checks.require("lava-server manage workers add gives the worker's token",
                            len(tokens) == 1)
        with open(os.path.join(self.server, "worker-token"), "w", encoding="utf-8") as file:
            file.write(tokens[0] + "\n")
        for job in lab_jobs(self.board):
            name = self.board.device_dictionary(job.line, os.path.join(self.server, "devices"))
            self.manage("devices", "add", "--device-type", self.board.device_type, "--worker",
                        WORKER, "--tags", job.tag, "--", name)
        self.manage("users", "add", "--staff", "--superuser", USER)
        self.manage("tokens", "add", "--user", USER, "--secret", TOKEN)

    def answers(self, path, text=""):
        """Whether the server answers PATH of its REST API (with TEXT in the answer)."""
        try:
            return text in lava_rest.fetch(f"{self.api}{path}", limit=5)
        except OSError:
            return False

    def start_server(self):
        """gunicorn on a free port of 127.0.0.1, and the worker, which must be online."""
        port = free_port()
        url = f"http://127.0.0.1:{port}/"
        self.api, self.rpc = f"{url}api/v0.2/", f"{url}RPC2"
        self.board.service("gunicorn", self.limit, [
            "gunicorn3", "lava_server.wsgi", "--bind", f"127.0.0.1:{port}", "--workers", "4",
            "--timeout", "120", "--log-file", os.path.join(self.server, "gunicorn.log")],
            env=self.env)
        self.checks.require("LAVA's server answers", wait_until(
            lambda: self.answers("system/version/"), SERVER_LIMIT_S, every=0.2),
            f"no answer within {SERVER_LIMIT_S} s", command=f"GET {self.api}system/version/")
        self.worker = self.board.service("worker", self.limit, [
            "lava-worker", "--name", WORKER, "--url", url, "--token-file",
            os.path.join(self.server, "worker-token"), "--ping-interval", "1",
            "--worker-dir", os.path.join(self.server, "worker"),
            "--log-file", os.path.join(self.server, "worker.log")], env=self.env)
        self.checks.require("the worker is online", wait_until(
            lambda: self.answers(f"workers/{WORKER}/", '"state":"Online"'), SERVER_LIMIT_S,
            every=0.2), f"not online within {SERVER_LIMIT_S} s",
            command=f"GET {self.api}workers/{WORKER}/")

    def lavacli(self, *args):
        """lavacli ARGS with an identity of this lab's own (in the server's directory, not the
        user's configuration), whose calls wait up to 120 s for the server, which a busy machine
        slows; returns its status and output."""
        config = os.path.join(self.server, "config")
        path = os.path.join(config, "lavacli.yaml")
        if not os.path.exists(path):
            with open(path, "w", encoding="utf-8") as file:
                file.write(f"lab:\n  uri: {self.rpc}\n  username: {USER}\n  token: {TOKEN}\n"
                           "  timeout: 120\n")
        done = subprocess.run(["lavacli", "--identity", "lab", *args], capture_output=True,
                              text=True, env={**os.environ, "XDG_CONFIG_HOME": config})
        return done.returncode, (done.stdout + done.stderr).strip()

    def submit(self, job):
        """JOB (a job of the table with a tag) submitted with lavacli, for its tag's device;
        returns its number."""
        definition = self.board.job(job, name=job.tag, tags=[job.tag])
        status, output = self.lavacli("jobs", "submit", definition)
        self.checks.require(f"{job.tag}: lavacli jobs submit gives the job's number",
                            status == 0 and output.isdigit(), output,
                            command=f"lavacli jobs submit {definition}")
        return output

    def start_scheduler(self):
        """The scheduler: its first round, at its start, schedules what was submitted; then it
        looks again every 20 s."""
        self.board.service("scheduler-run", self.limit, [
            "lava-server", "manage", "lava-scheduler", "--user", "root", "--group", "root",
            "--event-url", f"ipc://{self.server}/events",
            "--log-file", os.path.join(self.server, "scheduler.log")], env=self.env)

    def job_state(self, job_id):
        """Job JOB_ID as the REST API gives it (a dict; {} when it does not answer)."""
        try:
            return json.loads(lava_rest.fetch(f"{self.api}jobs/{job_id}/", TOKEN, limit=30))
        except (OSError, ValueError):
            return {}

    def logs(self, ids):
        """Each job's log (IDS: tag -> number) and the scheduler's and worker's, for a failed
        check."""
        for tag, job_id in ids.items():
            self.checks.note(f"----- job {job_id} ({tag}) -----")
            self.checks.note("\n".join(self.lavacli("jobs", "logs", job_id)[1]
                                       .splitlines()[-LOG_TAIL:]))
        for log in ("scheduler", "worker"):
            self.checks.note(f"----- {log}'s log -----")
            try:
                with open(os.path.join(self.server, f"{log}.log"), encoding="utf-8",
                          errors="replace") as file:
                    self.checks.note("".join(file.readlines()[-30:]))
            except OSError as error:
                self.checks.note(str(error))

    def stop(self):
        """What the lab started is stopped, each job that the worker still runs (lava-run, in a
        process group of its own with its QEMU) before the worker; the database removed."""
        if self.worker is not None and self.worker.running():
            for child in process.children(self.worker.pid()):
                for job in process.children(child):
                    process.signal_group(job, signal.SIGTERM)
        self.board.stop()
        if self.database:
            shutil.rmtree(self.database, ignore_errors=True)


def lab_jobs(board):
    """The jobs of the table that a lab runs: those with a tag, one device each."""
    return [job for job in lava_jobs.jobs(board.device) if job.tag]


def job_checks(checks, lab, ids, submitted, started):
    """Each job finishes within the jobs' limit of their SUBMITTED time, on its device, with
    its results."""
    limit = lab.board.facts.number("JOBS_LIMIT_S")
    for job in lab_jobs(lab.board):
        job_id, device = ids[job.tag], f"{lab.board.name}-{job.line}"
        left = max(1, submitted + limit - time.monotonic())
        state = {}

        def finished():
            """Whether the job has finished (its state kept)."""
            state.update(lab.job_state(job_id))
            return state.get("state") == "Finished"

        checks.check(f"{job.tag}: job {job_id} finishes within {limit} s",
                     wait_until(finished, left, every=POLL_S),
                     f"state {state.get('state')} after {limit} s",
                     command=f"GET {lab.api}jobs/{job_id}/")
        checks.same(f"{job.tag}: job {job_id} ran on {device}", state.get("actual_device"),
                    device, command=f"GET {lab.api}jobs/{job_id}/")
        try:
            got = "\n".join(lava_rest.rest_results(lab.api, TOKEN, job_id))
        except (OSError, ValueError) as error:
            got = f"no results: {error}"
        checks.same(f"{job.tag}: job {job_id}'s results through the REST API", got,
                    "\n".join(job.results), command=f"GET {lab.api}jobs/{job_id}/junit/")
        checks.note(f"{job.tag}: job {job_id} finished {time.monotonic() - started:.0f} s "
                    "from the start")


def main(checks, facts):
    """The lab set up and started, the jobs submitted and checked, everything stopped."""
    pg_bin = postgres_bin()
    board = lava.LavaBoard(facts, checks)
    lab = Lab(checks, board, pg_bin)
    ids = {}
    try:
        started = time.monotonic()
        board.plug(os.path.join(board.work, "plug"))
        lab.start_database()
        lab.settings()
        lab.set_up()
        lab.start_server()
        checks.note(f"lab up in {time.monotonic() - started:.0f} s")
        for job in lab_jobs(board):
            ids[job.tag] = lab.submit(job)
        submitted = time.monotonic()
        lab.start_scheduler()
        job_checks(checks, lab, ids, submitted, started)
    finally:
        if checks.failed():
            lab.logs(ids)
        lab.stop()


if __name__ == "__main__":
    run_test(main)
