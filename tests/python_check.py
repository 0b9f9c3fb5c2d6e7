#!/usr/bin/env python3
"""usage: python_check.py [PYFLAKES]

Every Python file of the tree (tracked, or new and not ignored: *.py and scripts whose first
line names python), held as the shell scripts are: pyflakes (PYFLAKES, default Debian's
pyflakes3) finds nothing, and the module, each class and each function, nested ones and methods
among them, has a docstring that says what it is for; a script (a file whose first line is #!)
is executable, so that it runs as its docs write it, and a harness test's script (one that starts
with harness.facts.run_test) names Debian's /usr/bin/python3, which has the modules the
harness needs. Prints each finding; exits 1 if there is one, 2 if there is no Python file or no
pyflakes."""

import ast
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def tree_files():
    """The tree's files, relative to ROOT: git's list where there is one, else every file outside
    the build directories."""
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard", "-z"],
                            capture_output=True, check=False)
    if listed.returncode == 0:
        return [name for name in listed.stdout.decode().split("\0") if name]
    found = []
    for directory, subdirectories, files in os.walk(ROOT):
        subdirectories[:] = [d for d in subdirectories if not d.startswith(("build", ".git"))]
        found += [os.path.relpath(os.path.join(directory, f), ROOT) for f in files]
    return found


def is_python(name):
    """Whether the file name (relative to ROOT) is Python: by its ending or its first line."""
    if name.endswith(".py"):
        return True
    try:
        with open(os.path.join(ROOT, name), "rb") as file:
            first = file.readline(200)
    except OSError:
        return False
    return first.startswith(b"#!") and b"python" in first


def undocumented(name):
    """The findings for file name: the module, classes and functions without a docstring."""
    with open(os.path.join(ROOT, name), encoding="utf-8") as file:
        tree = ast.parse(file.read(), name)
    findings = [] if ast.get_docstring(tree) else [f"{name}: the module has no docstring"]
    for node in ast.walk(tree):
        kinds = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)
        if isinstance(node, kinds) and not ast.get_docstring(node):
            findings.append(f"{name}:{node.lineno}: {node.name} has no docstring")
    return findings


def unrunnable(name):
    """The findings for file name: a script that is not executable, a harness test's script
    that does not name /usr/bin/python3."""
    path = os.path.join(ROOT, name)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    first = text.split("\n", 1)[0]
    findings = []
    if first.startswith("#!") and not os.access(path, os.X_OK):
        findings.append(f"{name}: a script ({first}) that is not executable")
    harness_test = re.search(r"^\s+facts\.run_test\(", text, re.MULTILINE)
    if harness_test and first != "#!/usr/bin/python3":
        findings.append(f"{name}: a harness test's script whose first line is not "
                        "#!/usr/bin/python3")
    return findings


def main(pyflakes):
    """Checks every Python file; returns the exit status."""
    names = sorted(name for name in tree_files() if is_python(name))
    checker = shutil.which(pyflakes)
    if not names or not checker:
        print("no Python files" if not names else f"no {pyflakes} (Debian: apt-get install pyflakes3)")
        return 2
    found = subprocess.run([checker] + names, cwd=ROOT, capture_output=True, text=True,
                           check=False)
    findings = found.stdout.splitlines() + found.stderr.splitlines()
    for name in names:
        findings += undocumented(name) + unrunnable(name)
    for finding in findings:
        print(finding)
    print(f"{len(names)} Python files, {len(findings)} findings")
    return 1 if findings or found.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "pyflakes3"))
