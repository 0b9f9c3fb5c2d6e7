"""The README's marked sections, for the tests that run or check what the README says: a section
is the lines after the README's line that starts with "<!-- MARKER", up to the first blank line
or the next "<!--" line, each without the four spaces that indent a code block."""

import os

from . import descriptor

README = os.path.join(os.path.dirname(descriptor.TESTS), "README.md")
INDENT = "    "


def section(marker, path=README):
    """The section of the file at PATH (the top README.md unless given) under its line
    "<!-- MARKER", as text (its lines joined by line breaks); None if it has no such section or
    the section has no line."""
    with open(path, encoding="utf-8") as file:
        lines = file.read().split("\n")
    start = f"<!-- {marker}"
    found = []
    for number, line in enumerate(lines):
        if line.startswith(start):
            for line in lines[number + 1:]:
                if not line or line.startswith("<!--"):
                    break
                found.append(line[len(INDENT):] if line.startswith(INDENT) else line)
            break
    return "\n".join(found) if found else None
