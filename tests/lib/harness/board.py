"""An emulated board made ready to boot under qemu-system-arm with busybox and tests/board/init:
its descriptor (tests/board/boards/NAME.board), its downloads (busybox, Debian's kernel, or the
kernel built here), its serial ports, its device tree, its modules and the program it runs. The
board, farm and LAVA tests make a Board, then boot it (qemu.Boot)."""

import glob
import os
import shutil
import subprocess

from . import console, debian, descriptor, initramfs, kernel, tap

DEFAULT_NICE = -10
# The prefix of a descriptor's word that is a setting of the init (or of a board's /setup)
# rather than a kernel command line word: loopback_KEY=VALUE is KEY=VALUE in /settings.
SETTING_PREFIX = "loopback_"


def priority(checks):
    """As root, this test and what it starts (QEMU among them) run at the niceness
    LOOPBACK_BOARD_NICE (DEFAULT_NICE unless set), above the machine's other work; 0 leaves the
    priority as it is (on a shared machine, say). An emulated UART answers only when QEMU runs:
    on a machine whose cores are busy, QEMU waiting for a core made echoes come after the run's
    echo wait, where a real UART's would not. Where it is refused (root without CAP_SYS_NICE, as
    in a default container), this says so in one note and the test goes on."""
    nice = int(os.environ.get("LOOPBACK_BOARD_NICE", DEFAULT_NICE))
    if nice == 0 or os.geteuid() != 0:
        return
    try:
        os.setpriority(os.PRIO_PROCESS, 0, nice)
    except OSError as error:
        checks.note(f"priority: the priority was left as it was (niceness {nice} refused: "
                    f"{error.strerror})")


def need(*tools):
    """Skips the test unless each of TOOLS is installed."""
    for tool in tools:
        if shutil.which(tool) is None:
            tap.skip(f"{tool} is not installed")


def fetch_busybox(cache, arch):
    """Debian's busybox-static:ARCH in the cache CACHE (downloaded once): its busybox. Skips the
    test if it cannot be had."""
    if not debian.unpack(os.path.join(cache, f"busybox-{arch}"), f"busybox-static:{arch}"):
        tap.skip(f"apt-get download of busybox-static:{arch} failed (dpkg --add-architecture "
                 f"{arch}; apt-get update)")
    return os.path.join(cache, f"busybox-{arch}", "root", "bin", "busybox")


def debian_kernel_package():
    """The package of Debian's armmp kernel that linux-image-armmp:armhf depends on, or None."""
    done = subprocess.run(["apt-cache", "depends", "linux-image-armmp:armhf"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in done.stdout.split("\n"):
        words = line.split()
        if len(words) == 2 and words[0] == "Depends:" and words[1].startswith("linux-image-"):
            return words[1].split(":")[0]
    return None


def fetch_debian_kernel(cache):
    """Debian's armmp kernel package in the cache CACHE (downloaded once): its kernel, its
    device trees' directory and its modules' directory. Skips the test if it cannot be had."""
    root = os.path.join(cache, "kernel-debian", "root")
    if not os.path.isfile(os.path.join(root, ".complete")):
        package = debian_kernel_package()
        if package is None:
            tap.skip("apt knows no linux-image-armmp:armhf (dpkg --add-architecture armhf; "
                     "apt-get update)")
        if not debian.unpack(os.path.join(cache, "kernel-debian"), f"{package}:armhf"):
            tap.skip(f"apt-get download of {package}:armhf failed")
    kernels = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*-armmp")))
    trees = sorted(glob.glob(os.path.join(root, "usr", "lib", "linux-image-*-armmp")))
    if not kernels or not trees:
        tap.skip(f"Debian's armmp kernel package in {root} has no kernel or device trees")
    return kernels[0], trees[0], os.path.join(root, "lib", "modules")


def fetch_built_kernel(board, kernel_cache):
    """BOARD's kernel built here, from the kernel cache: its kernel, its device trees' directory
    and its modules' directory. Skips the test if it was not built."""
    where = kernel.kernel_dir(board, kernel_cache)
    if not os.path.isfile(os.path.join(where, ".complete")):
        tap.skip(f"the {board['name']} kernel was not built (board_kernel_{board['name']} "
                 "builds it)")
    return os.path.join(where, board["kernel_image"]), where, os.path.join(where, "lib",
                                                                            "modules")


def serials(board, console_chardev, line_chardev):
    """QEMU's -serial options for BOARD: CONSOLE_CHARDEV (file:PATH, stdio) on the console's
    serial port, LINE_CHARDEV on the UART under test's (none where it is no QEMU serial port),
    null on each port before the later of the two."""
    console_place, line_place = descriptor.serial_places(board)
    words = []
    for place in range(max(console_place, line_place) + 1):
        chardev = "null"
        if place == console_place:
            chardev = console_chardev
        elif place == line_place:
            chardev = line_chardev
        words += ["-serial", chardev]
    return words


def cmdline(board, console=None, loud=False, extra=()):
    """The kernel command line of a boot of BOARD: the console (the descriptor's, or CONSOLE),
    quiet (not if LOUD: LAVA waits for the kernel's "Linux version"; nor with
    LOOPBACK_BOARD_VERBOSE=1, so that a board that does not boot shows the kernel's messages),
    no reboot on a panic, the descriptor's kernel_args, then each of EXTRA. Kernel words only:
    the init's settings go to /settings (Board.settings)."""
    words = [f"console={console or board['console']}"]
    if not loud and os.environ.get("LOOPBACK_BOARD_VERBOSE", "0") != "1":
        words.append("quiet")
    words.append("panic=-1")
    words += board["kernel_args"].split() + list(extra)
    return " ".join(words)


def settings(board, **more):
    """The init's settings for a boot of BOARD: the UART under test (uart), how the boot ends
    (end: the descriptor's halt), the settings an earlier program left on the port (before),
    then each of MORE (dev, arg, run, format, rows, row_limit, out, echo_burst, wrap; a board's
    /setup's own, such as line and pull_ms)."""
    return {"uart": board["uart"], "end": board["halt"], "before": board["before"], **more}


def split_words(words):
    """A descriptor's words (stuck_words, say) as (settings, kernel words): each
    loopback_KEY=VALUE a setting KEY of the init or of a board's /setup, the rest kernel
    command line words."""
    found, kernel_words = {}, []
    for word in words.split():
        if word.startswith(SETTING_PREFIX) and "=" in word:
            key, _, value = word[len(SETTING_PREFIX):].partition("=")
            found[key] = value
        else:
            kernel_words.append(word)
    return found, kernel_words


class Board:
    """A board ready to boot, for a test with FACTS (BOARD, WORK, CACHE, KERNEL_CACHE, PROGRAM)
    and its CHECKS: the test's priority set, its descriptor loaded (board), its downloads
    fetched, its device tree edited (dtb), its modules found, and the program it boots
    unpacked (program). A failed check prints every boot's console at the test's end."""

    def __init__(self, facts, checks, name=None):
        """The board of FACTS (or NAME), fetched and prepared; skips the test without QEMU or
        the packages."""
        self.facts, self.checks = facts, checks
        built = [key for key in ("PROGRAM", "HELPER") if facts.get(key)]
        facts.built(*built)
        priority(checks)
        try:
            self.board = descriptor.load(name or facts["BOARD"])
        except descriptor.DescriptorError as error:
            tap.bail_out(str(error))
        self.name = self.board["name"]
        self.work, self.cache = facts["WORK"], facts["CACHE"]
        os.makedirs(self.work, exist_ok=True)
        os.makedirs(self.cache, exist_ok=True)
        for old in glob.glob(os.path.join(self.work, "*.console")):
            os.unlink(old)  # an earlier run's, which a failure here must not print
        checks.at_end.append(lambda done: console.show_consoles(done, self.work))
        need(self.board["qemu"], "dpkg-deb", "apt-get")
        if self.board["dtb_edit"]:
            need("fdtput")
        self.busybox = fetch_busybox(self.cache, self.board["busybox"])
        if self.board["kernel"] == "debian":
            self.kernel, self.dtb_dir, modules = fetch_debian_kernel(self.cache)
        elif self.board["kernel"] == "built":
            self.kernel, self.dtb_dir, modules = fetch_built_kernel(self.board,
                                                                    facts["KERNEL_CACHE"])
        else:
            tap.skip(f"board {self.name}: unknown kernel {self.board['kernel']}")
        self.console_place, self.line_place = descriptor.serial_places(self.board)
        self.dtb = self.edited_dtb()
        self.ramfs = initramfs.Initramfs(self.board, self.work, self.busybox, modules)
        if self.board["module"]:
            self.ramfs.modules(*self.board["module"])
        self.init = initramfs.INIT
        self.files = {}
        self.program = self.unpack(facts.get("PROGRAM"))

    def edited_dtb(self):
        """The board's device tree, a copy in WORK with the descriptor's edits made (fdtput);
        "" for QEMU's own. An edit that fails bails out."""
        if not self.board["dtb"]:
            return ""
        dtb = os.path.join(self.work, "board.dtb")
        shutil.copy(os.path.join(self.dtb_dir, self.board["dtb"]), dtb)
        for edit in self.board["dtb_edit"]:
            done = subprocess.run(["fdtput", dtb, *edit.split()], stderr=subprocess.PIPE,
                                  text=True)
            if done.returncode != 0:
                tap.bail_out(f"board {self.name}: fdtput {edit} failed: {done.stderr.strip()}")
        return dtb

    def unpack(self, program):
        """The board binary PROGRAM: a static ARM build, or the .deb that holds it as
        usr/bin/loopback_test (what ships), unpacked into WORK/package."""
        if not program or not program.endswith(".deb"):
            return program
        package = os.path.join(self.work, "package")
        shutil.rmtree(package, ignore_errors=True)
        if subprocess.run(["dpkg-deb", "-x", program, package]).returncode != 0:
            tap.bail_out(f"dpkg-deb -x {program} failed")
        return os.path.join(package, "usr", "bin", "loopback_test")

    def modules(self, *names):
        """Each kernel module of NAMES and its dependencies into the initramfs (Initramfs)."""
        self.ramfs.modules(*names)

    def serials(self, console_chardev, line_chardev):
        """QEMU's -serial options of this board (serials)."""
        return serials(self.board, console_chardev, line_chardev)

    def cmdline(self, console=None, loud=False, extra=()):
        """The kernel command line of a boot of this board (cmdline)."""
        return cmdline(self.board, console, loud, extra)

    def settings(self, **more):
        """The init's settings of a boot of this board (settings)."""
        return settings(self.board, **more)

    def words(self, field):
        """The descriptor's FIELD (stuck_words, say) as (settings, kernel words)."""
        return split_words(self.board[field])

    def initramfs(self, name, boot_settings, files=None, init=None):
        """WORK/NAME.initramfs.gz for a boot with BOOT_SETTINGS: busybox, the init (INIT, or
        this board's init), the files (FILES, or this board's files: source -> path in the
        initramfs), the board's own files and modules. Returns its path."""
        return self.ramfs.build(name, init or self.init, self.files if files is None else files,
                                boot_settings)
