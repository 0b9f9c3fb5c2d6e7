"""usage: python3 -m harness.debian CACHE_DIR PACKAGE...

Debian packages downloaded once and unpacked into a cache that tests side by side share (the
board tests' busybox and kernels, the sysroot test's libc). As a command: unpack, exit status 1
if the packages cannot be had."""

import contextlib
import fcntl
import glob
import os
import shutil
import subprocess
import sys


@contextlib.contextmanager
def locked(path):
    """Holds the lock file at PATH (one test at a time) while the block runs."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def unpack(cache_dir, *packages):
    """Unless CACHE_DIR/root is complete, downloads each of PACKAGES (name:arch) with apt-get
    download into CACHE_DIR/debs and unpacks them all into CACHE_DIR/root, one test at a time.
    Returns False (nothing half done left behind) if apt-get cannot download them or dpkg-deb
    cannot unpack them."""
    root = os.path.join(cache_dir, "root")
    debs = os.path.join(cache_dir, "debs")
    with locked(os.path.join(cache_dir, ".lock")):
        if os.path.isfile(os.path.join(root, ".complete")):
            return True
        for path in (debs, root):
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(path)
        if subprocess.run(["apt-get", "download", "-q", *packages], cwd=debs).returncode != 0:
            return False
        for deb in sorted(glob.glob(os.path.join(debs, "*.deb"))):
            if subprocess.run(["dpkg-deb", "-x", deb, root]).returncode != 0:
                return False
        with open(os.path.join(root, ".complete"), "w", encoding="utf-8"):
            pass
    return True


if __name__ == "__main__":
    sys.exit(0 if len(sys.argv) > 2 and unpack(sys.argv[1], *sys.argv[2:]) else 1)
