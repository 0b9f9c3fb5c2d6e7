"""The board descriptors (boards/NAME.board) for Python, as board_fields.sh prints them."""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
BOARD_FIELDS = os.path.join(HERE, "board_fields.sh")
LIST_FIELDS = ("dtb_edit", "module", "file")


def names():
    """The boards' names."""
    return subprocess.run([BOARD_FIELDS], check=True, capture_output=True,
                          text=True).stdout.split()


def board(name):
    """Board NAME's fields: each a string ("none" empty), the list fields as lists, and name."""
    lines = subprocess.run([BOARD_FIELDS, name], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    fields = {"name": name, **{key: [] for key in LIST_FIELDS}}
    for line in lines:
        key, _, value = line.partition(" ")
        value = "" if value == "none" else value
        if key in LIST_FIELDS:
            fields[key].append(value)
        else:
            fields[key] = value
    return fields
