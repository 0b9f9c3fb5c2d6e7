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
    required field not given, a console that is the port under test."""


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
    list field a list of its items; and, worked out here once, "name", "file_path" (the
    descriptor's), "console_port" and "console_options" (the console's name and what follows its
    comma: ttyS0 and 115200 of ttyS0,115200)."""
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
    board["console_port"], _, board["console_options"] = board.get("console", "").partition(",")
    board["file_path"] = path
    check_ports(board, path)
    return board


def serial_places(board):
    """Where BOARD's console and UART under test are among its QEMU serial ports
    (serial_ports, counting from 0): the console's 0 and the UART's -1 where they are not among
    them."""
    ports = board["serial_ports"].split()
    console, uart = board["console_port"], board["uart"]
    return (ports.index(console) if console in ports else 0,
            ports.index(uart) if uart in ports else -1)


def check_ports(board, path):
    """Refuses the descriptor at PATH (DescriptorError, naming the fields) where the program
    would run on the board's own console: its console is its port under test (uart), by name
    or, on a UART board, on the same QEMU serial port; or a UART board's uart is not among its
    serial_ports."""
    console, uart = board["console_port"], board.get("uart", "")
    if console and console == uart:
        raise DescriptorError(f"{path}: console {board['console']} and uart {uart} are the same "
                              "port: the program would test the board's console")
    if board.get("bus") != "uart":
        return
    console_place, line_place = serial_places(board)
    if line_place < 0:
        raise DescriptorError(f"{path}: uart {uart} is not among serial_ports "
                              f"{board['serial_ports']}")
    if console_place == line_place:
        raise DescriptorError(f"{path}: console {board['console']} and uart {uart} are the same "
                              f"QEMU serial port, number {line_place} of serial_ports "
                              f"{board['serial_ports']}: the program would test the board's "
                              "console")


def all_boards(boards_dir=BOARDS_DIR):
    """Every board, name -> its fields, in order."""
    return {name: load(name, boards_dir) for name in names(boards_dir)}
