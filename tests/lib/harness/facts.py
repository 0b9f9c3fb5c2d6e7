"""The facts a test stands on, as the configure step wrote them: the build's (run_facts.sh: the
run's passes, node, pauses and limits, LOOPBACK_PASSES and the like) and the test's own
(facts/TEST: its board and kind, its time limits and bounds, the files it boots and its
directories). Both are KEY=VALUE lines, a value being the rest of its line; # starts a comment."""

import os
import sys

from . import tap


def read(path):
    """The KEY=VALUE lines of the facts file at PATH, as a dict of strings; a file that cannot
    be read stops the test (tap.bail_out) with why."""
    facts = {}
    try:
        with open(path, encoding="utf-8") as file:
            lines = file.read().splitlines()
    except (OSError, UnicodeDecodeError) as error:
        tap.bail_out(f"cannot read the facts file {path}: {getattr(error, 'strerror', error)}")
    for line in lines:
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


def build_facts(path):
    """The build's facts, from its run_facts.sh at PATH (a test's fact RUN_FACTS)."""
    if not path or not os.path.isfile(path):
        tap.bail_out(f"RUN_FACTS names no run_facts.sh of a build: '{path}' (the test's facts "
                     "file is made by the build's configure step, with its RUN_FACTS)")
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

    def built(self, *keys):
        """The paths that the facts KEYS name, files the build makes: a test run before the
        build has made one bails out, saying so, before it prepares anything."""
        paths = [self[key] for key in keys]
        for key, path in zip(keys, paths):
            if not os.path.exists(path):
                tap.bail_out(f"no {path} ({key}): the build has not made it yet (cmake --build "
                             f"{self.get('BUILD_DIR', 'BUILD')}, then run the test)")
        return paths[0] if len(paths) == 1 else paths


def of_test(path):
    """The facts of the test whose facts file is at PATH, over the build's (its RUN_FACTS): all a
    test needs, whatever its environment."""
    if not os.path.isfile(path):
        tap.bail_out(f"no facts file {path} (made by the build's configure step: "
                     "BUILD/tests/facts/TEST)")
    test = read(path)
    return Facts(test, build_facts(test.get("RUN_FACTS")))


def run_test(test):
    """A harness script's start: tap.run of TEST(checks, facts), the facts of the test whose
    facts file is the script's one argument (of_test). Every error before the first check (no
    argument, a facts file missing or unreadable, no build's facts) bails out with why; a test
    that the configure step disabled (its fact DISABLED, the reason) is skipped, saying why."""
    def on_facts(checks, *args):
        """TEST on the facts file ARGS names."""
        if len(args) != 1:
            tap.bail_out(f"usage: {os.path.basename(sys.argv[0])} FACTS (a test's facts file, "
                         "BUILD/tests/facts/TEST)")
        facts = of_test(args[0])
        if facts.get("DISABLED"):
            tap.skip(f"disabled in this build: {facts['DISABLED']}")
        test(checks, facts)

    tap.run(on_facts, *sys.argv[1:])
