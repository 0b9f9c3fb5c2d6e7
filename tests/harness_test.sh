#!/usr/bin/env bash
# usage: harness_test.sh WORK_DIR
#
# The shared shell library (tests/lib) that every shell test stands on, each part against what
# a fault in it would let through:
# - check, require and test_end print TAP ("ok N - NAME", "not ok N - NAME" with what the
#   command printed after "# ", the plan) and the test's status: a failed check fails the test,
#   as does a test that made none, and require stops it;
# - the console protocol's reader (the harness's, tests/lib/harness/console.py, asked through
#   python3) refuses a key that tests/board/console_keys does not name and reads one that it
#   does; each row of the table names files that print and read its key, and every key that the
#   init, acm_setup and kernel_filter.c print is a row;
# - the descriptors' reader (the harness's descriptor.py) keeps a field's last value and every
#   item of a list field, and refuses a field that the defaults do not name and a required field
#   that is not given;
# - the README's section reader gives a section's lines without their indent, and fails for a
#   section that is not there.
# Scratch files go to WORK_DIR.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(realpath -m "$1")
# shellcheck source=tests/lib/lib.sh
source "$here/lib/lib.sh"
rm -rf "$work"
mkdir -p "$work"

# harness PYTHON: what the Python lines PYTHON print (standard error too), with the harness
# (tests/lib/harness) importable, and then their exit status on a line of its own.
harness() {
    local status=0 out
    out=$(PYTHONPATH=$here/lib python3 -B -c "$1" 2>&1) || status=$?
    printf '%s\nstatus %s' "$out" "$status"
}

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

# The console protocol's reader, on a console file of its own.
printf 'STATUS 254\r\nOUTPUT 31\r\nNO_SUCH_KEY 1\r\n' >"$work/one.console"
console="from harness import console, tap; one = console.Console('$work/one.console')"
check "the console's reader reads a key of the table" \
    same "$(harness "$console; print(one.field('STATUS'))")" "254
status 0"
said=$(harness "$console; tap.run(lambda checks: one.field('NO_SUCH_KEY'))")
check "the console's reader refuses a key the table does not name (status 2)" \
    same "${said##*$'\n'}" "status 2"
check "the console's reader names the key it refuses" starts_with "$said" \
    "Bail out! NO_SUCH_KEY is no key of the console protocol"
check "a check that reads a key the table does not name fails" same "$(harness "$console
tap.run(lambda checks: checks.same('refused', one.field('NO_SUCH_KEY'), '1'))" | head -n 1)" \
    "Bail out! NO_SUCH_KEY is no key of the console protocol (tests/board/console_keys)"

# names_key FILE KEY: FILE (a file of tests/board or tests/lib) has KEY as a word.
names_key() {
    local file=$here/board/$1
    [ -f "$file" ] || file=$here/lib/$1
    grep -qw -- "$2" "$file" && return 0
    echo "no $2 in $file"
    return 1
}

while read -r key printers readers _; do
    case $key in "" | "#"*) continue ;; esac
    IFS=, read -ra files <<<"$printers,$readers"
    for file in "${files[@]}"; do
        [ "$file" = - ] || check "console_keys: $file has $key" names_key "$file" "$key"
    done
done <"$here/board/console_keys"
# The keys that the init and acm_setup echo and kernel_filter.c prints to standard error.
printed=$({
    sed -n 's/.*echo "\([A-Z][A-Z0-9_]\{2,\}\)[ "].*/\1/p; s/.*echo \([A-Z][A-Z0-9_]\{2,\}\)$/\1/p' \
        "$here/board/init" "$here/board/acm_setup"
    sed -n 's/.*fprintf(stderr, "\([A-Z][A-Z0-9_]*\) .*/\1/p' "$here/board/kernel_filter.c"
    grep -o 'uart_counts [A-Z_]*$' "$here/board/init" | cut -d ' ' -f 2
} | sort -u)
keys=$(harness "from harness import console; print(' '.join(console.KEYS))")
while read -r key; do
    check "console_keys has $key, which the board prints" has_words "${keys%$'\n'status 0}" "$key"
done <<<"$printed"

# The descriptors' reader, on descriptors of its own.
mkdir -p "$work/boards"
printf 'about required\nmachine virt\nmodule\nkinds board\n' >"$work/boards/defaults"
printf 'about one\nmachine first\nmachine second\nmodule a\nmodule b\n' >"$work/boards/one.board"
printf 'machine virt\n' >"$work/boards/no_about.board"
printf 'about x\nno_such_field 1\n' >"$work/boards/unknown.board"
# load NAME: descriptor NAME of $work/boards, as the harness's reader gives it (its fields a
# line each, a list field's items after it) or refuses it.
load() {
    harness "from harness import descriptor
try:
    fields = descriptor.load('$1', '$work/boards')
except descriptor.DescriptorError as error:
    raise SystemExit(str(error))
for key in ('about', 'machine', 'module', 'kinds'):
    print(key, *fields[key]) if isinstance(fields[key], list) else print(key, fields[key])"
}
check "the descriptors' reader: each field once, the last value, every item of a list" \
    same "$(load one)" "about one
machine second
module a b
kinds board
status 0"
check "board_load: a field's value" has_words "$(load one | tr '\n' ';')" "machine second"
check "board_load: a list field's items" has_words "$(load one | tr '\n' ';')" "module a b"
check "board_load: a default" has_words "$(load one | tr '\n' ';')" "kinds board"
check "the descriptors' reader refuses a field the defaults do not name" \
    same "$(load unknown)" "$work/boards/unknown.board: no such field: no_such_field
status 1"
check "board_load refuses a descriptor without a required field" \
    same "$(load no_about)" "board no_about: its descriptor gives no about
status 1"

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
