"""Named checks printed as TAP: "ok N - NAME" or "not ok N - NAME" with what the check ran (its
command, and the boot it is about), what it got and what it expected after "# ", then the plan
"1..N". A test that made no check fails; a
skipped test prints "1..0 # SKIP REASON" and exits 77; an error outside a check prints
"Bail out! WHY" and exits 2."""

import difflib
import sys
import traceback

SKIPPED = 77
BAILED_OUT = 2


class Skip(Exception):
    """The test cannot run here (a tool or a download missing): its reason."""


class BailOut(Exception):
    """An error outside a check (a file that cannot be read, a descriptor that names no row):
    the test cannot go on."""


class Stop(Exception):
    """A required check failed: what follows needs it."""


def shown(value):
    """A value as a failed check prints it: text with each \\r shown, or its repr."""
    if isinstance(value, bytes):
        value = value.decode("latin-1")
    if isinstance(value, str):
        return value.replace("\r", "\\r")
    return repr(value)


class Checks:
    """The checks of one test, printed as they are made."""

    def __init__(self, out=None):
        """Checks printed to OUT (standard output unless given)."""
        self.out = out or sys.stdout
        self.count = 0
        self.failures = 0
        self.at_end = []
        self.ran = None

    def say(self, line):
        """Prints LINE at once."""
        print(line, file=self.out, flush=True)

    def note(self, text):
        """A line for the reader, after "# " (TAP's comment)."""
        for line in str(text).splitlines() or [""]:
            self.say(f"# {line}")

    def running(self, what):
        """What the checks that follow are about (WHAT: a boot's QEMU command and the init's
        settings), until the next running; each check that fails prints it."""
        self.ran = what

    def check(self, name, ok, why="", command=None):
        """The check NAME, passed if OK; a failed one prints COMMAND (what it ran), what the
        checks are about (running) and WHY. Returns OK."""
        self.count += 1
        if ok:
            self.say(f"ok {self.count} - {name}")
            return True
        self.failures += 1
        self.say(f"not ok {self.count} - {name}")
        if command is not None:
            self.note(f"command: {command}")
        if self.ran:
            self.note(self.ran)
        if why:
            self.note(why)
        return False

    def require(self, name, ok, why="", command=None):
        """check, and if it failed the test's end: what follows needs it."""
        if not self.check(name, ok, why, command):
            raise Stop(name)

    def same(self, name, got, expected, command=None):
        """The check that GOT is EXPECTED: a failed one prints both, or for lines a diff."""
        why = ""
        if got != expected:
            if "\n" in shown(got) + shown(expected):
                why = "\n".join(difflib.unified_diff(
                    shown(expected).split("\n"), shown(got).split("\n"), "expected", "got",
                    lineterm=""))
            else:
                why = f"got:      {shown(got)}\nexpected: {shown(expected)}"
        return self.check(name, got == expected, why, command)

    def compare(self, name, got, relation, bound, command=None):
        """The check that the number GOT (None: none came) stands in RELATION (">=", "<=", "<")
        to BOUND."""
        words = {">=": "at least", "<=": "at most", "<": "less than"}
        tests = {">=": lambda a, b: a >= b, "<=": lambda a, b: a <= b, "<": lambda a, b: a < b}
        ok = got is not None and tests[relation](got, bound)
        return self.check(name, ok, f"got:      {got if got is not None else 'no number'}\n"
                          f"expected: {words[relation]} {bound}", command)

    def within(self, name, got, low, high, command=None):
        """The check that the number GOT (None: none) is LOW, HIGH or between."""
        ok = got is not None and low <= got <= high
        return self.check(name, ok, f"got:      {got if got is not None else 'no number'}\n"
                          f"expected: {low} to {high}", command)

    def has_words(self, name, text, words, command=None):
        """The check that each of WORDS is a word of TEXT (";" counts as a space, as in stty
        -a)."""
        padded = " " + (text or "").replace(";", " ") + " "
        missing = [word for word in words if f" {word} " not in padded]
        return self.check(name, not missing,
                          f"missing:  {' '.join(repr(w) for w in missing)}\ngot:      {text}",
                          command)

    def starts_with(self, name, text, prefix, command=None):
        """The check that TEXT starts with PREFIX."""
        return self.check(name, (text or "").startswith(prefix),
                          f"got:      {shown(text)}\nexpected: {shown(prefix)}...", command)

    def failed(self):
        """Whether a check has failed."""
        return self.failures > 0

    def end(self):
        """The plan, and the test's status: 1 if a check failed or none was made, else 0. Runs
        each at_end first (printing what a failure needs, say)."""
        for hook in self.at_end:
            hook(self)
        self.say(f"1..{self.count}")
        if self.count == 0:
            self.note("no check was made")
            return 1
        if self.failures:
            self.note(f"{self.failures} of {self.count} checks failed")
            return 1
        return 0


def skip(reason):
    """The test is skipped for REASON."""
    raise Skip(reason)


def bail_out(why):
    """The test stops for an error outside a check."""
    raise BailOut(why)


def run(test, *args):
    """Runs TEST(checks, *ARGS) and exits with the test's status: its checks' (Checks.end), 77 if
    it was skipped, 2 with "Bail out!" for an error outside a check (with its traceback, for an
    error of the harness itself)."""
    checks = Checks()
    try:
        test(checks, *args)
    except Skip as reason:
        checks.say(f"1..0 # SKIP {reason}")
        sys.exit(SKIPPED)
    except Stop:
        pass
    except BailOut as why:
        checks.say(f"Bail out! {why}")
        sys.exit(BAILED_OUT)
    except Exception as error:  # the harness's own fault: said as TAP, with where it was
        checks.note(traceback.format_exc().rstrip())
        checks.say(f"Bail out! {type(error).__name__}: {error}")
        sys.exit(BAILED_OUT)
    sys.exit(checks.end())
