"""The README's marked sections, for the tests that run or check what the README says (and
tests/README.md's commands): a section is the lines after the file's line that starts with
"<!-- MARKER", up to the first blank line or the next "<!--" line, each without the four spaces
that indent a code block."""

import os

from . import descriptor

README = os.path.join(os.path.dirname(descriptor.TESTS), "README.md")
INDENT = "    "


def sections(marker, path=README):
    """Every section of the file at PATH under a line that starts with "<!-- MARKER": (the
    marker line's words after MARKER, up to "-->"; the section's text) pairs, in order."""
    with open(path, encoding="utf-8") as file:
        lines = file.read().split("\n")
    start = f"<!-- {marker}"
    found = []
    for number, line in enumerate(lines):
        if line.startswith(start):
            text = []
            for line_after in lines[number + 1:]:
                if not line_after or line_after.startswith("<!--"):
                    break
                text.append(line_after[len(INDENT):] if line_after.startswith(INDENT)
                            else line_after)
            if text:
                found.append((line[len(start):].split("-->")[0].strip(), "\n".join(text)))
    return found


def section(marker, path=README):
    """The first section of the file at PATH (the top README.md unless given) under its line
    "<!-- MARKER", as text (its lines joined by line breaks); None if it has no such section or
    the section has no line."""
    found = sections(marker, path)
    return found[0][1] if found else None
