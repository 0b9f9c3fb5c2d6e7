"""A LAVA server's REST API, as the lab test asks it: a page of it, and a job's results as
lava_log gives them (one line each), from the job's JUnit XML and its tests' measurements."""

import json
import urllib.request

from . import junit
from .lava_jobs import JOB_SUITE, SUITE
from .lava_log import result_line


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
