#!/usr/bin/env bash
# usage: harness_test.sh WORK_DIR
#
# The shared shell library (tests/lib/lib.sh) that the shell tests stand on, each part against
# what a fault in it would let through:
# - check, require and test_end print TAP ("ok N - NAME", "not ok N - NAME" with what the
#   command printed after "# ", the plan) and the test's status: a failed check fails the test,
#   as does a test that made none, and require stops it;
# - the README's section reader gives a section's lines without their indent, and fails for a
#   section that is not there.
# (The harness's readers, of the console protocol and the descriptors, are board_harness's:
# tests/board/harness_test.py.) Scratch files go to WORK_DIR.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(realpath -m "$1")
# shellcheck source=tests/lib/lib.sh
source "$here/lib/lib.sh"
rm -rf "$work"
mkdir -p "$work"

# run_checks SCRIPT: what a test whose body is the bash SCRIPT (after lib.sh) prints, and then
# its exit status on a line of its own.
run_checks() {
    local status=0 out
    out=$(bash -c "source '$here/lib/lib.sh'; $1" 2>&1) || status=$?
    printf '%s\nstatus %s' "$out" "$status"
}

# tap_case NAME BODY WANT: the check that a test whose body is BODY prints WANT, its status
# last.
tap_case() {
    check "check helper, $1: its TAP and status" same "$(run_checks "$2")" "$3"
}

# The check helper: each row a test's body and all it must print.
tap_case passing "check one true; check two true; test_end" "ok 1 - one
ok 2 - two
1..2
status 0"
tap_case failing "check one true; check two sh -c 'echo why; false'; check three true; test_end" \
    "ok 1 - one
not ok 2 - two
# why
ok 3 - three
1..3
# 1 of 3 checks failed
status 1"
tap_case "no check" "test_end" "1..0
# no check was made
status 1"
tap_case required "require one false; check two true" "not ok 1 - one
1..1
# 1 of 1 checks failed
status 1"
tap_case skipped "skip_all no such tool; check one true" "1..0 # SKIP no such tool
status 77"

# The README's section reader.
printf 'text\n<!-- The one: x -->\n    first\n    second\n\n    not it\n<!-- The two -->\n| a |\n<!-- end -->\n' \
    >"$work/README.md"
check "readme_section: a code block without its indent" \
    same "$(readme_section "The one" "$work/README.md")" "first
second"
check "readme_section: a section up to the next marker" \
    same "$(readme_section "The two" "$work/README.md")" "| a |"
check "readme_section: no such section fails" \
    same "$(readme_section "The three" "$work/README.md"; echo "status $?")" "status 1"
# The verdict rests on the count of failed checks too, not on test_end alone, which is under test.
test_end && ! checks_failed
