#!/usr/bin/python3
"""usage: results.py log FILE
       results.py rest URL TOKEN JOB

A LAVA job's results, one a line, "CASE RESULT [MEASUREMENT]" (a measurement as an integer
when it is one): first the job's own ("job pass"; "job fail" when it ended incomplete, with
the error type after it from lava-run's log), then each test case of the loopback test definition (suite 0_loopback), as the
job recorded them. Read from
  log    lava-run's log (its standard output: one YAML mapping a line);
  rest   the server at URL through its REST API: each result from the job's JUnit XML
         (/api/v0.2/jobs/JOB/junit/), each measurement from /api/v0.2/jobs/JOB/tests/, with
         the API token TOKEN.
"""

import json
import sys
import urllib.request
import xml.etree.ElementTree as ElementTree

import yaml

SUITE = "0_loopback"


def number(value):
    """A measurement as LAVA keeps it ("254.0", "254.0000000000") in its plainest form."""
    value = float(value)
    return str(int(value)) if value.is_integer() else str(value)


def line(case, result, measurement=None):
    """One result as this file prints it: CASE RESULT [MEASUREMENT]."""
    return f"{case} {result}" + ("" if measurement is None else f" {number(measurement)}")


def from_log(path):
    """The job's result and the suite's results, from a dispatcher's results log."""
    job, cases = [], []
    with open(path, encoding="utf-8") as log:
        for text in log:
            entry = yaml.safe_load(text)
            if not isinstance(entry, dict) or entry.get("lvl") != "results":
                continue
            result = entry["msg"]
            if result.get("definition") == "lava" and result.get("case") == "job":
                error = result.get("error_type")
                job = [f"job {result['result']}" + (f" {error}" if error else "")]
            elif result.get("definition") == SUITE:
                cases.append(line(result["case"], result["result"], result.get("measurement")))
    return job + cases


def fetch(url, token):
    """The text at url, from the server's REST API with token."""
    request = urllib.request.Request(url, headers={"Authorization": f"Token {token}"})
    with urllib.request.urlopen(request, timeout=120) as response:
        return response.read().decode("utf-8")


def junit_result(case):
    """pass, fail or skip, for a JUnit test case."""
    for child, result in (("failure", "fail"), ("error", "fail"), ("skipped", "skip")):
        if case.find(child) is not None:
            return result
    return "pass"


def from_rest(url, token, job_id):
    """The job's result and the suite's results, from the server's REST API."""
    api = f"{url.rstrip('/')}/api/v0.2/jobs/{job_id}"
    measurements, page = {}, f"{api}/tests/"
    while page:
        data = json.loads(fetch(page, token))
        for test in data["results"]:
            if f"definition: {SUITE}\n" in test["metadata"]:
                measurements[test["name"]] = test["measurement"]
        page = data["next"]
    junit = ElementTree.fromstring(fetch(f"{api}/junit/", token))
    lines = []
    for suite in junit.iter("testsuite"):
        for case in suite.iter("testcase"):
            name = case.get("name")
            if suite.get("name") == "lava" and name == "job":
                lines.insert(0, f"job {junit_result(case)}")
            elif suite.get("name") == SUITE:
                lines.append(line(name, junit_result(case), measurements.get(name)))
    return lines


def main(mode, *args):
    """Prints the results, one line each: mode log reads a log, rest the server."""
    lines = from_log(*args) if mode == "log" else from_rest(*args)
    print("\n".join(lines))


if __name__ == "__main__":
    main(*sys.argv[1:])
