# The shell tests' library, sourced by every shell test: the build's facts, named checks
# printed as TAP, what a run of loopback_test prints, and a way to run it.
#
# Reads: LOOPBACK_RUN_FACTS, from the environment: the build's run_facts.sh (CTest names it), its
#        run's facts (the top CMakeLists.txt) and the board tests' names; LOOPBACK_TEST_FACTS, if
#        set: this test's own facts (tests/lib/facts.cmake: its time limits and bounds).
# Sets:  facts (every fact of both files, by name), checks and failures (the checks so far and
#        those that failed), lib_here (this directory).
# shellcheck shell=bash

lib_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
declare -gA facts=()
checks=0 failures=0

# facts_read FILE: each KEY=VALUE line of FILE into facts (a line starting with # is a comment);
# a missing FILE stops the test (status 2).
facts_read() {
    local key value
    if [ ! -f "$1" ]; then
        echo "no facts file $1 (made by the build's configure step)" >&2
        exit 2
    fi
    while IFS='=' read -r key value; do
        case $key in "" | "#"*) continue ;; esac
        # shellcheck disable=SC2034 # facts is for the tests that source this library
        facts[$key]=$value
    done <"$1"
}

facts_read "${LOOPBACK_RUN_FACTS:?names run_facts.sh of the build (CTest sets it)}"
[ -z "${LOOPBACK_TEST_FACTS:-}" ] || facts_read "$LOOPBACK_TEST_FACTS"

# check NAME COMMAND [ARG...]: the check NAME, that COMMAND succeeds: prints "ok N - NAME", or
# "not ok N - NAME" and what COMMAND printed, each line after "# ", and counts the failure.
# Returns 0 either way: a failed check does not stop the test (require does).
check() {
    local name=$1 out line status=0
    shift
    checks=$((checks + 1))
    out=$("$@" 2>&1) || status=$?
    if [ "$status" -eq 0 ]; then
        echo "ok $checks - $name"
    else
        echo "not ok $checks - $name"
        failures=$((failures + 1))
        [ -z "$out" ] || while IFS= read -r line; do echo "# $line"; done <<<"$out"
    fi
    return 0
}

# require NAME COMMAND [ARG...]: check NAME, and if it failed the test's end (test_end) and exit:
# what follows needs it.
require() {
    local before=$failures
    check "$@"
    [ "$failures" -eq "$before" ] && return 0
    test_end
    exit 1
}

# checks_failed: a check has failed.
checks_failed() {
    [ "$failures" -gt 0 ]
}

# note TEXT...: a line for the reader, after "# " (TAP's comment).
note() {
    echo "# $*"
}

# skip_all REASON...: the test is skipped: prints TAP's "1..0 # SKIP REASON", exits 77.
skip_all() {
    echo "1..0 # SKIP $*"
    exit 77
}

# test_end: the test's end: prints the plan ("1..N"), then returns 1 if a check failed or none
# was made, else 0. A test's script ends with it, so that its status is the test's. (A test
# that boots is the harness's, in Python: tests/lib/harness, which prints the boots' consoles
# first.)
test_end() {
    checks_end
}

# checks_end: test_end's plan and status.
checks_end() {
    echo "1..$checks"
    if [ "$checks" -eq 0 ]; then
        echo "# no check was made"
        return 1
    elif [ "$failures" -gt 0 ]; then
        echo "# $failures of $checks checks failed"
        return 1
    fi
}

# same GOT WANT: GOT is WANT; if not, prints both, or for lines, their diff -u.
same() {
    [ "$1" = "$2" ] && return 0
    if [[ $1$2 == *$'\n'* ]]; then
        diff -u --label expected --label got <(printf '%s\n' "$2") <(printf '%s\n' "$1")
    else
        printf 'got:      %s\nexpected: %s\n' "$1" "$2"
    fi
    return 1
}

# starts_with TEXT PREFIX: TEXT starts with PREFIX.
starts_with() {
    [[ $1 == "$2"* ]] && return 0
    printf 'got:      %s\nexpected: %s...\n' "$1" "$2"
    return 1
}

# none_of PATTERN FILE: no line of FILE matches PATTERN (grep's); if one does, prints each.
none_of() {
    ! grep -- "$1" "$2"
}

# has_words TEXT WORD...: each WORD is a word of TEXT (";" counts as a space, as in stty -a).
has_words() {
    local text=" ${1//;/ } " word missing=()
    shift
    for word in "$@"; do
        [[ $text == *" $word "* ]] || missing+=("'$word'")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "no ${missing[*]} in: $text"
    return 1
}

# log_is HEX EXPECTED: HEX (a program's output, as hex prints it) is the log EXPECTED; if not,
# prints both decoded as a diff -u, with each "\r" shown.
log_is() {
    [ "$1" = "$(printf '%s' "$2" | hex)" ] && return 0
    diff -u --label expected --label got <(printf '%s\n' "$2" | sed 's/\r/\\r/g') \
        <(unhex "$1" | sed 's/\r/\\r/g'; echo)
    return 1
}

# logged LOG COMMAND...: COMMAND succeeds, its output appended to LOG; if not, prints LOG.
logged() {
    local log=$1
    shift
    "$@" >>"$log" 2>&1 && return 0
    cat "$log"
    return 1
}

# configure_refused SAYS CMAKE_ARG...: cmake with CMAKE_ARGs (a scratch build's -S and -B among
# them) fails to configure with one error, which says SAYS (white space as one space).
configure_refused() {
    local says=$1 out
    shift
    if out=$(cmake "$@" 2>&1); then
        echo "configured: $out"
        return 1
    elif [[ $(tr -s ' \n' '  ' <<<"$out") != *"$says"* ]]; then
        echo "no '$says' in: $out"
        return 1
    elif [ "$(grep -c 'CMake Error' <<<"$out")" -ne 1 ]; then
        echo "more than one error: $out"
        return 1
    fi
}

# run_hex LIMIT COMMAND...: runs COMMAND, stopped after LIMIT seconds; prints its standard
# output in hex and returns its exit status (124: stopped at its limit).
run_hex() {
    local limit=$1
    shift
    timeout "$limit" "$@" | hex
    return "${PIPESTATUS[0]}"
}

# pass_log PASSES [SENDS_FAIL_FROM]: the "-l" lines of PASSES passes whose sends fail from pass
# SENDS_FAIL_FROM on (counting from 1; 0 or none: every send succeeds).
pass_log() {
    local pass letters=ABCD errors=0 from=${2:-0}
    for ((pass = 1; pass <= $1; pass++)); do
        [ "$from" -gt 0 ] && [ "$pass" -ge "$from" ] && errors=$((errors + 1))
        printf '\r\nSend char'"'"'%s'"'"'...\r\nErrors %d' "${letters:(pass - 1) % 4:1}" "$errors"
    done
}

# run_log PASSES COMPARE_ERRORS [SENDS_FAIL_FROM]: the whole "-l" log of such a run.
run_log() {
    local from=${3:-0} errors=0
    [ "$from" -gt 0 ] && errors=$(($1 - from + 1))
    printf '\r\nSerial Port Loopback Test.'
    pass_log "$1" "$from"
    if [ "$2" -eq 0 ]; then printf '\r\nTest is passed'; else printf '\r\nTest is NOT passed'; fi
    printf '\r\nCommunication errors: %d\r\nCompare errors: %d' "$errors" "$2"
}

# refused_log DEVICE: the "-l" log of a run that could not open and configure DEVICE.
refused_log() {
    printf '\r\nSerial Port Loopback Test.Failed open serial port: '"'"'%s'"'" "$1"
}

# pattern BYTES: the first BYTES bytes a run puts on the line (A, B, C, D, A, ...).
pattern() {
    local i letters=ABCD
    for ((i = 0; i < $1; i++)); do printf '%s' "${letters:i%4:1}"; done
}

# hex: standard input as lower-case hex digits, one string.
hex() {
    od -An -v -tx1 | tr -d ' \n'
}

# unhex HEX: the bytes that HEX (as hex prints them) stands for.
unhex() {
    # shellcheck disable=SC2001 # each pair of digits, which ${HEX//} cannot name
    printf '%b' "$(sed 's/../\\x&/g' <<<"$1")"
}

# readme_section MARKER [FILE]: the section of FILE (the top README.md unless given) under its
# line "<!-- MARKER", as the harness's one reader of the README's sections gives it
# (harness.readme: the lines up to a blank line or the next marker, without a code block's
# indent); fails if FILE has no such section.
readme_section() {
    /usr/bin/python3 -B -c 'import sys
sys.path.insert(0, sys.argv[1])
from harness import readme
text = readme.section(sys.argv[2], sys.argv[3])
sys.exit(1) if text is None else print(text)' "$lib_here" "$1" "${2:-$lib_here/../../README.md}"
}
