"""The board descriptors (tests/board/boards/NAME.board) for Python, as their one reader,
descriptor.sh, reads them: board_fields.sh prints them."""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
BOARD_FIELDS = os.path.join(HERE, "board_fields.sh")


def fields_of(*args):
    """What board_fields.sh prints for ARGS, one line each."""
    return subprocess.run([BOARD_FIELDS, *args], check=True, capture_output=True,
                          text=True).stdout.splitlines()


def names():
    """The boards' names."""
    return fields_of()


def board(name):
    """Board NAME's fields: each a string ("none" empty), the list fields as lists, and name."""
    lists = fields_of("--lists")
    fields = {"name": name, **{key: [] for key in lists}}
    for line in fields_of(name):
        key, _, value = line.partition(" ")
        value = "" if value == "none" else value
        if key in lists:
            fields[key].append(value)
        else:
            fields[key] = value
    return fields
