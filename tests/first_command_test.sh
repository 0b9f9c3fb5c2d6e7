#!/usr/bin/env bash
# usage: first_command_test.sh SOURCE_DIR WORK_DIR
#
# The README's first command, as a newcomer runs it on a machine with CMake and a C++ compiler
# only: in a copy of the tree's files (git's list, or every file outside build directories), the
# command as the README gives it, with GoogleTest out of CMake's sight
# (-DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE after its "cmake -S . -B build"). It must configure,
# say that it builds no suites, build loopback_plug and loopback_test_pty, and print the exact
# "-l" log of a passing run.
set -euo pipefail
source_dir=$(realpath "$1") work=$(realpath -m "$2")
# shellcheck source-path=SCRIPTDIR source=lib/lib.sh
source "$source_dir/tests/lib/lib.sh"

first=$(sed -n '/^    cmake -S \. -B build /{s/^    //p;q}' "$source_dir/README.md")
case $first in
"cmake -S . -B build && "*) ;;
*)
    echo "FAILED: the README's first command does not start with 'cmake -S . -B build && ': $first"
    exit 1
    ;;
esac
command=${first/cmake -S . -B build/cmake -S . -B build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE}
echo "running: $command"

rm -rf "$work"
mkdir -p "$work/tree"
(cd "$source_dir" && { git ls-files 2>/dev/null || find . -path './build*' -prune -o -type f -print; } |
    tar -cf - -T -) | tar -xf - -C "$work/tree"
# The steps before the last build; the last runs the program, whose output is the log.
status=0
(cd "$work/tree" && timeout 600 bash -c "${command% && *}") >"$work/build.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 30 "$work/build.log"
    fail "the first command's build ended with status $status"
fi
limit=$(stage_limit "$(run_seconds "$LOOPBACK_DEFAULT_PASSES" 1)")
out=$(cd "$work/tree" && timeout "$limit" bash -c "${command##* && }" 2>"$work/stderr" | hex) ||
    status=$?
[ "$status" -eq 0 ] || fail "the first command ended with status $status: $(cat "$work/stderr")"
said="loopback_plug and loopback_test_pty are built, to try the program without a board"
grep -q "GoogleTest not found" "$work/build.log" || fail "the build found GoogleTest"
tr -s ' \n' '  ' <"$work/build.log" | grep -qF "$said" ||
    fail "the build did not say \"$said\": $(grep -A2 'GoogleTest not found' "$work/build.log")"
expect_log "the first command" "$out" "$(run_log "$LOOPBACK_DEFAULT_PASSES" 0)"
[ "$failures" -eq 0 ] && echo "ok: the first command works without GoogleTest"
[ "$failures" -eq 0 ]
