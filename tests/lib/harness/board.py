"""An emulated board made ready to boot under qemu-system-arm with busybox and tests/board/init
(prepare, a step at a time: its descriptor, tests/board/boards/NAME.board, its downloads,
busybox and Debian's kernel or the kernel built here, its device tree, its modules and the
program it runs), and what every boot of it is made of, each in one place: its QEMU words
(qemu_words: the machine, core, memory and serial wiring, for the board tests' boots, the farm's
labgrid environment and LAVA's device type alike), its kernel command line (cmdline) and the
init's settings (settings). The board, farm and LAVA tests prepare a Board, then boot it
(qemu.Boot)."""

import glob
import os
import shutil
import subprocess

from . import console, debian, descriptor, initramfs, kernel, limits, tap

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


# QEMU's words of every boot: no network, no display, no reboot (the init's end ends QEMU).
FIXED_WORDS = ["-nic", "none", "-display", "none", "-no-reboot"]


class QemuWords:
    """A board's QEMU words, made in one place (qemu_words) for its boots, the farm's labgrid
    environment and LAVA's device type: the system emulator (binary), the machine, core and
    memory (machine, cpu, memory: strings, as labgrid takes them; cpu "" for the machine's own),
    the descriptor's more arguments (args), the -serial options of its wiring (serial) and the
    line's chardev with what attaches it (line)."""

    def __init__(self, board, serial, line):
        """BOARD's words with SERIAL and LINE (qemu_words)."""
        self.binary, self.machine = board["qemu"], board["machine"]
        self.cpu, self.memory = board["cpu"], board["memory"]
        self.args, self.serial, self.line = board["qemu_args"].split(), serial, line

    def machine_words(self):
        """-M, -cpu (where given) and -m, then the descriptor's more arguments."""
        cpu = ["-cpu", self.cpu] if self.cpu else []
        return ["-M", self.machine, *cpu, "-m", self.memory, *self.args]

    def words(self):
        """Every word but the kernel's, the monitor's and the binary: the machine's, the fixed
        ones, the serial wiring and the line (as a boot and LAVA's device type give them)."""
        return self.machine_words() + FIXED_WORDS + self.serial + self.line


def options(words):
    """QEMU's WORDS as options, each with its value: ["-M virt", "-no-reboot", ...] (as LAVA's
    device type lists them)."""
    found = []
    for word in words:
        if found and not word.startswith("-") and " " not in found[-1]:
            found[-1] += f" {word}"
        else:
            found.append(word)
    return found


def serial_words(wiring):
    """QEMU's -serial options for WIRING (a QEMU serial port's place -> its chardev): null on
    each place before the last that WIRING gives."""
    words = []
    for place in range(max(wiring) + 1 if wiring else 0):
        words += ["-serial", wiring.get(place, "null")]
    return words


def wiring(board, console_chardev, line_chardev):
    """BOARD's own wiring: CONSOLE_CHARDEV on its console's QEMU serial port, LINE_CHARDEV on
    its UART under test's (none where that is no QEMU serial port)."""
    console_place, line_place = descriptor.serial_places(board)
    found = {console_place: console_chardev}
    if line_place >= 0:
        found[line_place] = line_chardev
    return found


def qemu_words(board, serial, line):
    """BOARD's QEMU words (QemuWords) with the serial wiring SERIAL (a place -> a chardev, as
    wiring gives a board's own) and the line's chardev LINE (the FIFO, null, a file, or a
    template's variable), which the descriptor's attach words put on a UART that is no QEMU
    serial port."""
    return QemuWords(board, serial_words(serial),
                     ["-chardev", f"{line},id=line", *board["attach"].split()])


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
    the bounds of the guest's own waits (limits.guest_settings), then each of MORE (dev, arg,
    run, format, rows, row_limit, out, echo_burst, wrap, endless_s; a board's /setup's own, such
    as line and pull_ms)."""
    return {"uart": board["uart"], "end": board["halt"], "before": board["before"],
            **limits.guest_settings(), **more}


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
    """A board made ready to boot (prepare makes one): its descriptor's FIELDS, the test's WORK
    directory and CHECKS, its KERNEL, its device tree (DTB, "" for QEMU's own), its initramfs's
    parts (RAMFS: busybox, the init, the modules), the PROGRAM it boots, and the FILES a boot
    takes (source -> path in the initramfs)."""

    def __init__(self, fields, work, checks, kernel, dtb, ramfs, program):
        """The board, ready."""
        self.fields, self.name, self.work, self.checks = fields, fields["name"], work, checks
        self.kernel, self.dtb, self.ramfs, self.program = kernel, dtb, ramfs, program
        self.init = initramfs.INIT
        self.files = {}

    def qemu_words(self, serial, line):
        """This board's QEMU words (qemu_words)."""
        return qemu_words(self.fields, serial, line)

    def wiring(self, console_chardev, line_chardev):
        """This board's own serial wiring (wiring)."""
        return wiring(self.fields, console_chardev, line_chardev)

    def cmdline(self, console=None, loud=False, extra=()):
        """The kernel command line of a boot of this board (cmdline)."""
        return cmdline(self.fields, console, loud, extra)

    def settings(self, **more):
        """The init's settings of a boot of this board (settings)."""
        return settings(self.fields, **more)

    def words(self, field):
        """The descriptor's FIELD (stuck_words, say) as (settings, kernel words)."""
        return split_words(self.fields[field])

    def modules(self, *names):
        """Each kernel module of NAMES and its dependencies into the initramfs (Initramfs)."""
        self.ramfs.modules(*names)

    def initramfs(self, name, boot_settings, files=None, init=None):
        """WORK/NAME.initramfs.gz for a boot with BOOT_SETTINGS: busybox, the init (INIT, or
        this board's init), the files (FILES, or this board's files: source -> path in the
        initramfs), the board's own files and modules. Returns its path."""
        return self.ramfs.build(name, init or self.init, self.files if files is None else files,
                                boot_settings)


def load(name):
    """Board NAME's descriptor (descriptor.load); one that cannot be read bails out."""
    try:
        return descriptor.load(name)
    except descriptor.DescriptorError as error:
        tap.bail_out(str(error))


def fresh_work(facts, checks):
    """The test's work directory and the download cache, made; an earlier run's consoles
    removed (a failure here must not print them), this run's printed at the test's end if a
    check failed."""
    work = facts["WORK"]
    os.makedirs(work, exist_ok=True)
    os.makedirs(facts["CACHE"], exist_ok=True)
    for old in glob.glob(os.path.join(work, "*.console")):
        os.unlink(old)
    checks.at_end.append(lambda done: console.show_consoles(done, work))
    return work


def fetch_kernel(fields, facts):
    """The board's kernel, its device trees' directory and its modules' directory: Debian's
    armmp kernel or the one built here. Skips the test if it cannot be had."""
    if fields["kernel"] == "debian":
        return fetch_debian_kernel(facts["CACHE"])
    if fields["kernel"] == "built":
        return fetch_built_kernel(fields, facts["KERNEL_CACHE"])
    return tap.skip(f"board {fields['name']}: unknown kernel {fields['kernel']}")


def edited_dtb(fields, dtb_dir, work):
    """The board's device tree, a copy in WORK with the descriptor's edits made (fdtput); ""
    for QEMU's own. An edit that fails bails out."""
    if not fields["dtb"]:
        return ""
    dtb = os.path.join(work, "board.dtb")
    shutil.copy(os.path.join(dtb_dir, fields["dtb"]), dtb)
    for edit in fields["dtb_edit"]:
        done = subprocess.run(["fdtput", dtb, *edit.split()], stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            tap.bail_out(f"board {fields['name']}: fdtput {edit} failed: {done.stderr.strip()}")
    return dtb


def unpack(program, work):
    """The board binary PROGRAM: a static ARM build, or the .deb that holds it as
    usr/bin/loopback_test (what ships), unpacked into WORK/package."""
    if not program or not program.endswith(".deb"):
        return program
    package = os.path.join(work, "package")
    shutil.rmtree(package, ignore_errors=True)
    if subprocess.run(["dpkg-deb", "-x", program, package]).returncode != 0:
        tap.bail_out(f"dpkg-deb -x {program} failed")
    return os.path.join(package, "usr", "bin", "loopback_test")


def prepare(facts, checks):
    """The board of the test's FACTS (BOARD) made ready to boot, one step at a time: the
    build's files it boots there (PROGRAM, HELPER), the test's priority, the descriptor, the
    work directory, the tools, the downloads (busybox, the kernel), the device tree, the
    descriptor's modules, the program unpacked. Skips the test without QEMU or the packages."""
    facts.built(*[key for key in ("PROGRAM", "HELPER") if facts.get(key)])
    priority(checks)
    fields = load(facts["BOARD"])
    work = fresh_work(facts, checks)
    need(fields["qemu"], "dpkg-deb", "apt-get", *(["fdtput"] if fields["dtb_edit"] else []))
    busybox = fetch_busybox(facts["CACHE"], fields["busybox"])
    kernel_file, dtb_dir, modules = fetch_kernel(fields, facts)
    dtb = edited_dtb(fields, dtb_dir, work)
    ramfs = initramfs.Initramfs(fields, work, busybox, modules)
    ramfs.modules(*fields["module"])
    return Board(fields, work, checks, kernel_file, dtb, ramfs,
                 unpack(facts.get("PROGRAM"), work))
