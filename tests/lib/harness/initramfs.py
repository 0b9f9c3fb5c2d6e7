"""A boot's initramfs, written here as a cpio archive (newc) compressed with gzip: busybox, the
init, the test's files, the board's own files (its descriptor's file), the kernel modules that
the board needs (listed in /modules, dependencies first) and the boot's settings (/settings,
one KEY=VALUE a line, which the init and a board's /setup read)."""

import gzip
import lzma
import os
import re
import stat
import subprocess

from . import descriptor, tap

# The init of the emulated boards.
INIT = os.path.join(descriptor.BOARD_DIR, "init")
# The newc header's magic and its thirteen numbers' order.
MAGIC = b"070701"


def entry(name, mode, data=b""):
    """The cpio newc entry of NAME (a path without its leading /) of MODE holding DATA, padded
    to four bytes."""
    encoded = name.encode() + b"\0"
    numbers = (0, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0)
    head = MAGIC + b"".join(b"%08X" % number for number in numbers) + encoded
    head += b"\0" * (-len(head) % 4)
    return head + data + b"\0" * (-len(data) % 4)


def archive(files):
    """The cpio newc archive of FILES (path -> (mode, bytes)), with a directory entry for each
    directory above them, then the trailer."""
    dirs = set()
    for path in files:
        parent = os.path.dirname(path.strip("/"))
        while parent:
            dirs.add(parent)
            parent = os.path.dirname(parent)
    out = [entry(path, stat.S_IFDIR | 0o755) for path in sorted(dirs)]
    out += [entry(path.strip("/"), stat.S_IFREG | mode, data)
            for path, (mode, data) in sorted(files.items())]
    out.append(entry("TRAILER!!!", 0))
    return b"".join(out)


def module_bytes(path):
    """The kernel module file at PATH, uncompressed (.xz, .zst or none)."""
    if path.endswith(".xz"):
        with lzma.open(path) as file:
            return file.read()
    if path.endswith(".zst"):
        try:
            return subprocess.run(["zstd", "-dc", path], check=True,
                                  stdout=subprocess.PIPE).stdout
        except (OSError, subprocess.CalledProcessError) as error:
            tap.skip(f"zstd cannot decompress {path} ({error})")
    with open(path, "rb") as file:
        return file.read()


def depends(data):
    """The modules that the module DATA (its bytes) depends on: its .modinfo's depends=."""
    found = re.search(rb"\0depends=([^\0]*)", data)
    return [name for name in found.group(1).decode().split(",") if name] if found else []


def settings_text(settings):
    """The SETTINGS (a dict) as /settings has them: one KEY=VALUE a line."""
    for key, value in settings.items():
        if "\n" in str(value) or "=" in key or "\n" in key:
            tap.bail_out(f"a setting of the init cannot be {key}={value!r}")
    return "".join(f"{key}={value}\n" for key, value in settings.items())


class Initramfs:
    """The initramfs of the boots of BOARD (its descriptor's fields), written in WORK, with
    BUSYBOX, and the kernel's modules found under MODULES_DIR."""

    def __init__(self, board, work, busybox, modules_dir):
        """No module yet."""
        self.fields, self.work, self.busybox, self.modules_dir = board, work, busybox, modules_dir
        self.loaded = {}  # the modules' names in the initramfs -> their bytes, in load order
        self.index = None  # each module's name (_ for -) -> its file, once looked for

    def module_file(self, name):
        """The file of kernel module NAME (- and _ alike) under the kernel's modules, or None."""
        if self.index is None:
            self.index = {}
            for root, _, files in sorted(os.walk(self.modules_dir)):
                for file in sorted(files):
                    base, dot, _ = file.partition(".ko")
                    if dot:
                        self.index.setdefault(base.replace("-", "_"), os.path.join(root, file))
        return self.index.get(name.replace("-", "_"))

    def modules(self, *names):
        """Puts each kernel module of NAMES and what it depends on (its depends=), dependencies
        first, into the initramfs, listed in /modules for the init to insmod in order. Skips the
        test if the kernel has no such module."""
        for name in names:
            path = self.module_file(name)
            if path is None:
                tap.skip(f"the kernel has no module {name}")
            file = os.path.basename(path).partition(".ko")[0] + ".ko"
            if file in self.loaded:
                continue
            data = module_bytes(path)
            self.modules(*depends(data))
            self.loaded[file] = data

    def files(self, init, files, settings):
        """What the initramfs holds: path -> (mode, bytes)."""
        def read(path):
            """The file at PATH: its mode and bytes."""
            with open(path, "rb") as file:
                return stat.S_IMODE(os.stat(path).st_mode) | 0o444, file.read()

        held = {"/bin/busybox": read(self.busybox), "/init": (0o755, read(init)[1])}
        items = dict(files)
        for item in self.fields["file"]:
            source, _, dest = item.partition("=")
            items[os.path.join(descriptor.BOARD_DIR, source)] = dest
        for source, dest in items.items():
            held[dest] = read(source)
        if self.loaded:
            for file, data in self.loaded.items():
                held[f"/lib/modules/{file}"] = (0o644, data)
            held["/modules"] = (0o644, "".join(f"/lib/modules/{file}\n"
                                               for file in self.loaded).encode())
        held["/settings"] = (0o644, settings_text(settings).encode())
        return held

    def build(self, name, init=INIT, files=None, settings=None):
        """WORK/NAME.initramfs.gz: busybox, INIT as /init, each of FILES (source -> its path in
        the initramfs), the board's own files, the modules, and SETTINGS as /settings. Returns its
        path."""
        path = os.path.join(self.work, f"{name}.initramfs.gz")
        data = archive(self.files(init, files or {}, settings or {}))
        with open(path + ".part", "wb") as raw:
            with gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=1, mtime=0) as file:
                file.write(data)
        os.replace(path + ".part", path)
        return path
