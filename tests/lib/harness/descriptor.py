"""The board descriptors' one reader: a board's descriptor, tests/board/boards/NAME.board, over
tests/board/boards/defaults, which lists every field with its default. A line is "FIELD VALUE";
# starts a comment line. A list field may be given more than once, each line one item; any
other field given twice keeps its last value. "none" is empty; "required" means that every
descriptor gives the field."""

import os

TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The board suite's files (the init, its tables, the console protocol), and the descriptors.
BOARD_DIR = os.path.join(TESTS, "board")
BOARDS_DIR = os.path.join(BOARD_DIR, "boards")
# The fields that are lists (one item a line) rather than one value.
LIST_FIELDS = ("dtb_edit", "module", "file", "state_row")


class DescriptorError(Exception):
    """A descriptor that cannot be read: no such board, a field the defaults do not name, a
    required field not given."""


def lines(path):
    """The (FIELD, VALUE) lines of the descriptor file at PATH, without comments and blanks."""
    with open(path, encoding="utf-8") as file:
        for line in file:
            field, _, value = line.strip().partition(" ")
            if field and not field.startswith("#"):
                yield field, value.strip()


def names(boards_dir=BOARDS_DIR):
    """The boards' names, in order."""
    return sorted(name[:-len(".board")] for name in os.listdir(boards_dir)
                  if name.endswith(".board"))


def load(name, boards_dir=BOARDS_DIR):
    """Board NAME's fields by name, the defaults applied: each a string ("none" empty), each
    list field a list of its items; and "name"."""
    path = os.path.join(boards_dir, f"{name}.board")
    if not os.path.isfile(path):
        raise DescriptorError(f"no board {name}: there is no {path}")
    board = {field: [] for field in LIST_FIELDS}
    for field, value in lines(os.path.join(boards_dir, "defaults")):
        if field not in LIST_FIELDS:
            board[field] = value
    for field, value in lines(path):
        if field not in board:
            raise DescriptorError(f"{path}: no such field: {field}")
        if field in LIST_FIELDS:
            board[field].append(value)
        else:
            board[field] = value
    for field, value in board.items():
        if value == "required":
            raise DescriptorError(f"board {name}: its descriptor gives no {field}")
        if value == "none":
            board[field] = ""
    board["name"] = name
    return board


def all_boards(boards_dir=BOARDS_DIR):
    """Every board, name -> its fields, in order."""
    return {name: load(name, boards_dir) for name in names(boards_dir)}
