#!/usr/bin/env bash
# usage: first_command_test.sh SOURCE_DIR WORK_DIR
#
# The README's first command, as a newcomer runs it on a machine with CMake and a C++ compiler
# only: in a copy of the tree's files (git's list, or every file outside build directories), the
# command as the README gives it, with GoogleTest out of CMake's sight
# (-DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE after its "cmake -S . -B build"). It must configure,
# say that it builds no suites, build loopback_plug and loopback_test_pty, and print the exact
# "-l" log of a passing run, within the test's fact RUN_LIMIT_S.
set -euo pipefail
source_dir=$(realpath "$1") work=$(realpath -m "$2")
# shellcheck source=tests/lib/lib.sh
source "$source_dir/tests/lib/lib.sh"

# tree_copy: the tree's files, in WORK_DIR/tree.
tree_copy() {
    rm -rf "$work"
    mkdir -p "$work/tree"
    (cd "$source_dir" && { git ls-files 2>/dev/null || find . -path './build*' -prune -o -type f -print; } |
        tar -cf - -T -) | tar -xf - -C "$work/tree"
}

# build_first: the first command's steps before the last, in the copy (the last runs the
# program, whose output is the log).
build_first() {
    cd "$work/tree" && timeout 600 bash -c "${command% && *}"
}

# says TEXT: the build's log says TEXT (white space as one space).
says() {
    [[ $(tr -s ' \n' '  ' <"$work/build.log") == *"$1"* ]] && return 0
    grep -A2 'GoogleTest not found' "$work/build.log"
    return 1
}

first=$(readme_section "The first command")
require "the README's first command starts with 'cmake -S . -B build && '" \
    starts_with "$first" "cmake -S . -B build && "
command=${first/cmake -S . -B build/cmake -S . -B build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE}
note "running: $command"
tree_copy
check "the first command builds" logged "$work/build.log" build_first
check "the build finds no GoogleTest" grep -q "GoogleTest not found" "$work/build.log"
check "the build says what it builds" \
    says "loopback_plug and loopback_test_pty are built, to try the program without a board"
status=0
out=$(cd "$work/tree" && run_hex "${facts[RUN_LIMIT_S]}" bash -c "${command##* && }" \
    2>"$work/stderr") || status=$?
check "the first command's run: status 0" same "$status" 0
check "the first command's run: the exact -l log" \
    log_is "$out" "$(run_log "${facts[LOOPBACK_DEFAULT_PASSES]}" 0)"
test_end
