#!/usr/bin/python3
"""usage: dispatcher_test.py FACTS

The loopback test definition through LAVA's dispatcher alone: lava-run with a device file
rendered from the board's device dictionaries and a job from job.jinja2, on the emulated board
of the test's facts (BOARD) that boots the loopback_test of the package (PROGRAM, the .deb;
built to open DEVICE for PASSES passes). PLUG is a loopback_plug for this machine. Each job of
harness.lava's table gives its row's results, read from its log (lava-run exits 0 whatever the
verdict), and its log says what they mean; lava-run is stopped at the fact JOB_LIMIT_S. Each job
is left in WORK with its device type, device file and log. Skipped (77) when this is not root,
LAVA's dispatcher, qemu-system-arm or the packages are not to be had, for an endless build, or
when DEVICE is one of the board's own ports."""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import lava, lava_jobs, lava_log, process, render  # noqa: E402 (after the path)
from harness.facts import run_test  # noqa: E402

# A job's log lines shown for a failed check; lava-run's grace after SIGTERM at its limit.
LOG_TAIL = 60
LAVA_RUN_GRACE_S = 30


def run_job(lab, job, job_id):
    """JOB through lava-run as job JOB_ID, its log in WORK/NAME.log; returns the log's entries.
    plug_missing's device names a plug link that nothing serves."""
    work, name = lab.work, job.name
    link = os.path.join(work, "no-plug" if name == "plug_missing" else "plug")
    device = lab.device_dictionary(job.line, os.path.join(work, "devices"), link)
    device_file = render.write(os.path.join(work, f"{name}.device.yaml"),
                               [os.path.join(work, "devices"), lab.device_types,
                                lava.SERVER_DEVICE_TYPES], f"{device}.jinja2")
    definition = lab.job(job)
    output = os.path.join(work, f"{name}.output")
    shutil.rmtree(output, ignore_errors=True)
    started = time.monotonic()
    run = process.Process(["lava-run", "--job-id", job_id, "--output-dir", output, "--device",
                           device_file, definition], lab.facts.number("JOB_LIMIT_S"),
                          output=os.path.join(work, f"{name}.log"), grace=LAVA_RUN_GRACE_S)
    run.start().wait()
    lab.checks.note(f"{name}: lava-run {run.ended()} in {time.monotonic() - started:.0f} s")
    return lava_log.read_log(os.path.join(work, f"{name}.log"))


def job_logs(logs):
    """The end of each job's log: its console, errors and results, for a failed check."""

    def show(checks):
        """Prints them."""
        if not checks.failed():
            return
        for name, entries in logs.items():
            checks.note(f"----- lava-run's log, {name} -----")
            lines = [f"{entry['lvl']}: {entry.get('msg')}" for entry in entries
                     if entry.get("lvl") in ("target", "error", "results")]
            checks.note("\n".join(lines[-LOG_TAIL:]))

    return show


def main(checks, facts):
    """Each job of the table through lava-run, and its checks."""
    lab = lava.LavaBoard(facts, checks)
    logs = {}
    checks.at_end.append(job_logs(logs))
    try:
        lab.plug(os.path.join(lab.work, "plug"))
        for job in lava_jobs.jobs(lab.device):
            entries = logs[job.name] = run_job(lab, job, f"loopback-{os.getpid()}-{job.name}")
            checks.same(f"{job.name}: the job's results", "\n".join(lava_log.log_results(entries)),
                        "\n".join(job.results), command=f"lava-run ... {job.name}.yaml")
            if job.says:
                checks.check(f"{job.name}: the log says '{job.says}'",
                             lava_log.says(entries, job.says), f"no line 'loopback: {job.says}'")
    finally:
        lab.stop()


if __name__ == "__main__":
    run_test(main)
