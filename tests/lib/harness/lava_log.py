"""A LAVA job's results as one line each ("loopback-exit-status pass 254"), read from lava-run's
log (its standard output, one YAML mapping a line), and the board's console lines in it."""

import yaml

from .lava_jobs import JOB_SUITE, SUITE

# The YAML loader of lava-run's log, libyaml's where it is built in (a log has thousands of
# lines).
LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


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
