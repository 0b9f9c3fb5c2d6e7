#!/usr/bin/python3
"""usage: render.py TEMPLATE_DIR[:TEMPLATE_DIR...] NAME [KEY=VALUE...]

Renders the jinja2 template NAME, looked up in each TEMPLATE_DIR in turn, as LAVA renders a
device dictionary (trim_blocks, no autoescape), with each KEY as a variable: VALUE as YAML
(so "tags=[plug]" is a list). Prints the result."""

import sys

import jinja2
import jinja2.sandbox
import yaml


def main(dirs, name, *pairs):
    environment = jinja2.sandbox.SandboxedEnvironment(
        loader=jinja2.FileSystemLoader(dirs.split(":")),
        trim_blocks=True,
        autoescape=False,
    )
    values = {}
    for pair in pairs:
        key, _, value = pair.partition("=")
        values[key] = yaml.safe_load(value)
    print(environment.get_template(name).render(**values))


if __name__ == "__main__":
    main(*sys.argv[1:])
