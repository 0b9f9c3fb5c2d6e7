"""JUnit XML, as pytest writes it for the farm and LAVA's server gives it for a job: its one
reader."""

import xml.etree.ElementTree as ElementTree

# A case's result from the first of these children it has; none: pass.
RESULTS = (("failure", "fail"), ("error", "fail"), ("skipped", "skip"))


def cases(text):
    """Each test case of the JUnit XML TEXT, in order, as (SUITE, CASE, RESULT): the names of its
    test suite and its own, and pass, fail or skip. Malformed XML is an ElementTree.ParseError."""
    found = []
    for suite in ElementTree.fromstring(text).iter("testsuite"):
        for case in suite.iter("testcase"):
            result = next((name for child, name in RESULTS if case.find(child) is not None),
                          "pass")
            found.append((suite.get("name"), case.get("name"), result))
    return found
