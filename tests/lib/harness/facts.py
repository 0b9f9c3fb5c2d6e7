"""The facts a test stands on, as the configure step wrote them: the build's (run_facts.sh: the
run's passes, node, pauses and limits, LOOPBACK_PASSES and the like) and the test's own
(facts/TEST: its board and kind, its time limits and bounds, the files it boots and its
directories). Both are KEY=VALUE lines, a value being the rest of its line; # starts a comment."""

import os

from . import tap


def read(path):
    """The KEY=VALUE lines of the facts file at PATH, as a dict of strings."""
    facts = {}
    with open(path, encoding="utf-8") as file:
        for line in file:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                facts[key] = value
    return facts


def write(path, title, facts):
    """The facts file at PATH: TITLE as its comment, then each of FACTS (a dict) as KEY=VALUE."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = f"# {title}\n" + "".join(f"{key}={value}\n" for key, value in facts.items())
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def build_facts():
    """The build's facts, from run_facts.sh, which LOOPBACK_RUN_FACTS names (CTest sets it)."""
    path = os.environ.get("LOOPBACK_RUN_FACTS")
    if not path or not os.path.isfile(path):
        tap.bail_out("LOOPBACK_RUN_FACTS names no run_facts.sh of a build (CTest sets it)")
    return read(path)


class Facts:
    """A test's facts and the build's: facts[KEY] is a string, number(KEY) a whole number."""

    def __init__(self, test, build):
        """The facts TEST (the test's own) over BUILD (the build's)."""
        self.values = {**build, **test}

    def __getitem__(self, key):
        """The fact KEY, as its string."""
        if key not in self.values:
            tap.bail_out(f"no fact {key} (made by the configure step: harness.cmake)")
        return self.values[key]

    def get(self, key, default=""):
        """The fact KEY, or DEFAULT."""
        return self.values.get(key, default)

    def number(self, key):
        """The fact KEY, a whole number."""
        return int(self[key])


def of_test(path):
    """The facts of the test whose facts file is at PATH, over the build's."""
    if not os.path.isfile(path):
        tap.bail_out(f"no facts file {path} (made by the build's configure step)")
    return Facts(read(path), build_facts())
