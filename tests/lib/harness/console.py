"""What a boot's console says. The init and the programs it runs speak the console protocol:
lines "KEY VALUE", each KEY a row of the table tests/board/console_keys (who prints it, what it
means, who reads it). This is the table's one reader, and it refuses a key that the table does
not name."""

import glob
import os
import re

from . import descriptor, tap


KEYS_FILE = os.path.join(descriptor.BOARD_DIR, "console_keys")


def read_keys(path=KEYS_FILE):
    """The keys of the console protocol's table at PATH, in its order."""
    with open(path, encoding="utf-8") as file:
        return [line.split()[0] for line in file if line.strip() and not line.startswith("#")]


KEYS = read_keys()


def known(key):
    """KEY is a key of the console protocol; if not, the test bails out."""
    if key not in KEYS:
        tap.bail_out(f"{key} is no key of the console protocol (tests/board/console_keys)")


def key_at(line):
    """Where the line's key starts (None: it has none): a key stands anywhere in a line (a
    console UART may put a stray byte before it), followed by a space or the line's end, and the
    one that starts first is the line's (a key that ends another, as STATUS ends STATE_STATUS,
    starts later)."""
    best = None
    for key in KEYS:
        at = line.find(key + " ")
        if at < 0 and line.endswith(key):
            at = len(line) - len(key)
        if at >= 0 and (best is None or at < best):
            best = at
    return best


def lines(text):
    """The console TEXT's lines, each from its key on; NUL bytes and carriage returns dropped,
    a line without a key left out."""
    found = []
    for line in text.replace("\0", "").replace("\r", "").split("\n"):
        at = key_at(line)
        if at is not None:
            found.append(line[at:])
    return found


def unhex(text):
    """The bytes that TEXT (hex digits, as the init prints a program's output) stands for, as
    text; None for none, or for what is no hex."""
    try:
        return bytes.fromhex(text).decode("latin-1") if text is not None else None
    except ValueError:
        return None


def number(text):
    """TEXT (a value of the console, such as SECONDS) as a number; None for none, or for what is
    no number."""
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


class Console:
    """The console file of a boot (read anew at each question: a running boot's grows)."""

    def __init__(self, path):
        """The console at PATH."""
        self.path = path

    def text(self):
        """The console's bytes as text (latin-1: every byte one character); "" before it
        exists."""
        try:
            with open(self.path, "rb") as file:
                return file.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def lines(self):
        """The console's lines, each from its key on."""
        return lines(self.text())

    def field(self, start):
        """The rest of the first line that starts with START ("KEY [SUBJECT]": a row's name,
        say), after a space ("" for a line that is START alone); None if no line has it."""
        known(start.split(" ")[0])
        for line in self.lines():
            if line == start:
                return ""
            if line.startswith(start + " "):
                return line[len(start) + 1:]
        return None

    def has(self, key):
        """Whether a line of the console has KEY."""
        known(key)
        return any(line.split(" ")[0] == key for line in self.lines())

    def stage(self):
        """How far the boot got, from the init's lines on its console."""
        last = ""
        for line in self.lines():
            key = line.split(" ")[0]
            if re.fullmatch("RUNNING|STATUS|STATE_[A-Z0-9]+|ROW|ECHO", key):
                last = line
        key, _, rest = last.partition(" ")
        if not last:
            return "booting: the init had not started a run"
        if key == "RUNNING":
            return "in the run"
        if key == "STATUS":
            return "after the run"
        if key == "STATE_RS485":
            return f"in the states, after row {rest.split(' ')[0]}"
        if key.startswith("STATE_"):
            return f"in the states, in row {rest.split(' ')[0]}"
        return f"in the format table, after: {last}"


def show_consoles(checks, work):
    """With a failed check, prints each boot's console in WORK (its .console files), for the
    test's end (a Checks.at_end hook)."""
    if not checks.failed():
        return
    for path in sorted(glob.glob(os.path.join(work, "*.console"))):
        checks.say(f"----- guest console, {os.path.basename(path)[:-len('.console')]} -----")
        with open(path, "rb") as file:
            checks.say(file.read().decode("latin-1").replace("\r", "").rstrip("\n"))
