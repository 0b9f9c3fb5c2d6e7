"""The board descriptors (tests/board/boards/NAME.board) for the docs' test and the templates'
renderer, as their one reader, the harness's descriptor.py, reads them."""

from harness import descriptor


def names():
    """The boards' names."""
    return descriptor.names()


def board(name):
    """Board NAME's fields: each a string ("none" empty), the list fields as lists, and name."""
    return descriptor.load(name)
