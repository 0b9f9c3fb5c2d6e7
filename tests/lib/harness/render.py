"""The farm's and LAVA's jinja2 templates rendered as LAVA renders a device dictionary
(trim_blocks, no autoescape, sandboxed): the labgrid environment of an emulated board, a LAVA
device type, device dictionary, device file and job."""

import jinja2
import jinja2.sandbox

from . import descriptor


def render(dirs, template, board=None, /, **values):
    """TEMPLATE, looked up in each of DIRS in turn, rendered with VALUES as its variables, and
    with BOARD's descriptor (descriptor.load: its fields, and name) as the variable board when
    BOARD (a board's name) is given."""
    environment = jinja2.sandbox.SandboxedEnvironment(
        loader=jinja2.FileSystemLoader(list(dirs)), trim_blocks=True, autoescape=False)
    if board is not None:
        values["board"] = descriptor.load(board)
    return environment.get_template(template).render(**values) + "\n"


def write(path, dirs, template, board=None, /, **values):
    """render's text written to PATH; returns PATH."""
    with open(path, "w", encoding="utf-8") as out:
        out.write(render(dirs, template, board, **values))
    return path
