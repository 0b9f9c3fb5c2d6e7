#!/usr/bin/python3
"""usage: render.py [--board NAME] TEMPLATE_DIR[:TEMPLATE_DIR...] TEMPLATE [KEY=VALUE...]

Renders the jinja2 template TEMPLATE, looked up in each TEMPLATE_DIR in turn, as LAVA renders a
device dictionary (trim_blocks, no autoescape), with each KEY as a variable: VALUE as YAML (so
"tags=[plug]" is a list). With --board, the variable board holds board NAME's descriptor
(tests/board/boards/NAME.board, read by harness.descriptor): each field as a string ("none" empty), the
list fields (dtb_edit, module, file, state_row) as lists, and board.name. Prints the result."""

import sys

import jinja2
import jinja2.sandbox
import yaml

sys.dont_write_bytecode = True  # nothing written into the source tree
from harness.descriptor import load as board  # noqa: E402 (after the line above)


def main(args):
    """Renders the template that args name with their values (and a board's fields)."""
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
