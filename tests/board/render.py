#!/usr/bin/python3
"""usage: render.py [--board NAME] TEMPLATE_DIR[:TEMPLATE_DIR...] TEMPLATE [KEY=VALUE...]

Renders the jinja2 template TEMPLATE, looked up in each TEMPLATE_DIR in turn, as LAVA renders a
device dictionary (trim_blocks, no autoescape), with each KEY as a variable: VALUE as YAML (so
"tags=[plug]" is a list). With --board, the variable board holds board NAME's descriptor
(tests/board/boards/NAME.board, read by board_fields.sh): each field as a string ("none" empty),
the list fields (dtb_edit, module, file) as lists, and board.name. Prints the result."""

import os
import subprocess
import sys

import jinja2
import jinja2.sandbox
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
LIST_FIELDS = ("dtb_edit", "module", "file")


def board(name):
    """Board NAME's descriptor fields."""
    lines = subprocess.run([os.path.join(HERE, "board_fields.sh"), name], check=True,
                           capture_output=True, text=True).stdout.splitlines()
    fields = {"name": name, **{key: [] for key in LIST_FIELDS}}
    for line in lines:
        key, _, value = line.partition(" ")
        value = "" if value == "none" else value
        if key in LIST_FIELDS:
            fields[key].append(value)
        else:
            fields[key] = value
    return fields


def main(args):
    values = {}
    if args[0] == "--board":
        values["board"] = board(args[1])
        args = args[2:]
    dirs, name, *pairs = args
    environment = jinja2.sandbox.SandboxedEnvironment(
        loader=jinja2.FileSystemLoader(dirs.split(":")),
        trim_blocks=True,
        autoescape=False,
    )
    for pair in pairs:
        key, _, value = pair.partition("=")
        values[key] = yaml.safe_load(value)
    print(environment.get_template(name).render(**values))


if __name__ == "__main__":
    main(sys.argv[1:])
