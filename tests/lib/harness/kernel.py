"""A board's kernel built here from Debian's Linux source (linux-source-6.1), out of tree:
allnoconfig with the board's fragment (tests/board/boards/NAME.config), then its image, its
device tree (where it has one) and its modules. Each build is cached under a key made of the
source's version, the fragment's settings, the compiler and the targets, in the kernel cache (a
directory of this machine's: the fact KERNEL_CACHE), so that a machine builds each kernel once.
The board tests take a kernel that their fixture test (board_kernel_NAME, kernel_test.py) has
built."""

import hashlib
import os
import re
import shutil
import subprocess

from . import debian, descriptor

SOURCE_PACKAGE = "linux-source-6.1"
CROSS = "arm-linux-gnueabi-"
# The tools of a kernel build.
TOOLS = ("make", "gcc", f"{CROSS}gcc", "flex", "bison", "bc", "xz", "tar", "perl")
# A fragment's settings: the options it sets and those it says are not set.
SETTING = re.compile(r"^(CONFIG_|# CONFIG_[A-Za-z0-9_]+ is not set$)")


def source_tarball():
    """Where Debian's Linux source package puts its tarball."""
    return f"/usr/src/{SOURCE_PACKAGE}.tar.xz"


def source_version():
    """The installed source package's version ("unknown" without it)."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", SOURCE_PACKAGE],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return done.stdout if done.returncode == 0 and done.stdout else "unknown"


def fragment(board, boards_dir=descriptor.BOARDS_DIR):
    """The settings of BOARD's fragment (boards/NAME.config), one a line, without its comments
    and blank lines."""
    with open(os.path.join(boards_dir, f"{board['name']}.config"), encoding="utf-8") as file:
        return [line.rstrip("\n") for line in file if SETTING.match(line)]


def compiler_version():
    """The first line of the cross compiler's --version ("" without it)."""
    try:
        done = subprocess.run([f"{CROSS}gcc", "--version"], stdout=subprocess.PIPE, text=True)
    except OSError:
        return ""
    return done.stdout.split("\n")[0]


def key(board, boards_dir=descriptor.BOARDS_DIR):
    """The cache key of BOARD's kernel: the source package's version, the fragment's settings,
    the compiler's version and the targets, hashed (its first 16 hex digits)."""
    text = f"{SOURCE_PACKAGE} {source_version()}\n"
    text += "".join(f"{line}\n" for line in fragment(board, boards_dir))
    text += f"{compiler_version()}\n{board['kernel_image']} {board['dtb']}\n"
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def kernel_dir(board, cache, boards_dir=descriptor.BOARDS_DIR):
    """The directory in the kernel cache CACHE of BOARD's kernel."""
    return os.path.join(cache, f"{board['name']}-{key(board, boards_dir)}")


def unpack_source(cache):
    """Debian's Linux source, unpacked once into CACHE (one test at a time): its tree, or None
    (and why, printed) if it cannot be unpacked."""
    top = os.path.join(cache, f"source-{source_version()}")
    tree = os.path.join(top, SOURCE_PACKAGE)
    with debian.locked(os.path.join(cache, ".lock")):
        if not os.path.isfile(os.path.join(tree, ".complete")):
            shutil.rmtree(top, ignore_errors=True)
            os.makedirs(top)
            if subprocess.run(["tar", "-xJf", source_tarball(), "-C", top]).returncode != 0:
                print(f"unpacking {source_tarball()} failed")
                return None
            with open(os.path.join(tree, ".complete"), "w", encoding="utf-8"):
                pass
    return tree


def build(board, cache, jobs, boards_dir=descriptor.BOARDS_DIR):
    """Builds BOARD's kernel into the kernel cache CACHE with make -jJOBS, unless the cache
    holds it; one test at a time builds a kernel. A build that fails prints why (the make step
    and the end of its log) and returns False. A board without a device tree (dtb none, booted
    on ATAGS) builds and keeps none."""
    where = kernel_dir(board, cache, boards_dir)
    os.makedirs(where, exist_ok=True)
    with debian.locked(where + ".lock"):
        if os.path.isfile(os.path.join(where, ".complete")):
            return True
        tree = unpack_source(cache)
        if tree is None:
            return False
        objects = where + ".build"
        for path in (objects, where):
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(path)
        make = ["make", "-C", tree, f"O={objects}", "ARCH=arm", f"CROSS_COMPILE={CROSS}"]
        config = os.path.join(boards_dir, f"{board['name']}.config")
        targets = [board["kernel_image"]] + ([board["dtb"]] if board["dtb"] else [])
        steps = [("config", make + ["allnoconfig"], {"KCONFIG_ALLCONFIG": config}),
                 ("image", make + [f"-j{jobs}", *targets, "modules"], {}),
                 ("install", make + ["modules_install", f"INSTALL_MOD_PATH={where}"], {})]
        for step, command, env in steps:
            log = os.path.join(where, f"{step}.log")
            with open(log, "w", encoding="utf-8") as out:
                done = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT,
                                      env={**os.environ, **env})
            if done.returncode != 0:
                print(f"the {board['name']} kernel's {step} step failed (make in {objects}):")
                with open(log, encoding="utf-8", errors="replace") as file:
                    print("".join(file.readlines()[-40:]), end="")
                return False
        boot = os.path.join(objects, "arch", "arm", "boot")
        keep = [os.path.join(boot, board["kernel_image"]), os.path.join(objects, ".config")]
        if board["dtb"]:
            keep.append(os.path.join(boot, "dts", board["dtb"]))
        for path in keep:
            shutil.copy(path, where)
        shutil.rmtree(objects)
        with open(os.path.join(where, ".complete"), "w", encoding="utf-8"):
            pass
    return True
