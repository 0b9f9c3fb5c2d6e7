# Sourced by the board and package tests: what a run of loopback_test should print and how long
# it may take, a way to run it, the count of failed checks, and a check of a refused configure
# step. The run's facts (its passes, timings and line format, and the tests' time limits) come
# from the build, in the file that CTest's environment names in LOOPBACK_RUN_FACTS.

# shellcheck shell=bash
# shellcheck source=/dev/null # made by the build
source "${LOOPBACK_RUN_FACTS:?names run_facts.sh of the build (CTest sets it)}"

failures=0

# fail MESSAGE: reports a failed check and counts it.
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# expect_refused NAME SAYS CMAKE_ARG...: a check that cmake with CMAKE_ARGs (a scratch build's
# -S and -B among them) fails to configure with one error, which says SAYS (white space as one
# space).
expect_refused() {
    local name=$1 says=$2 out
    shift 2
    if out=$(cmake "$@" 2>&1); then
        fail "$name: configured"
    elif [[ $(tr -s ' \n' '  ' <<<"$out") != *"$says"* ]]; then
        fail "$name: no '$says' in: $out"
    elif [ "$(grep -c 'CMake Error' <<<"$out")" -ne 1 ]; then
        fail "$name: more than one error: $out"
    else
        echo "ok: $name refused: $says"
    fi
}

# run_hex PASSES COMMAND...: runs COMMAND, a run of PASSES passes, within its time limit; sets out
# to its standard output in hex and status to its exit status (124 if the limit was hit).
run_hex() {
    local limit
    limit=$(stage_limit "$(run_seconds "$1" 1)")
    shift
    out=$(timeout "$limit" "$@" | hex)
    status=${PIPESTATUS[0]}
    [ "$status" -ne 124 ] || echo "the run did not end within its limit of $limit s: $*"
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

# What stty -a shows of a port that loopback_test left raw in the run's line format.
raw_stty_words=("speed $LOOPBACK_BAUD baud" "cs$LOOPBACK_DATA_BITS" -cmspar cread clocal -crtscts
    ignbrk -brkint -icrnl -ixon -ixoff -istrip -inpck -parmrk -igncr -opost -isig -icanon -echo
    "min = 1" "time = 1")
case $LOOPBACK_PARITY in
NONE) raw_stty_words+=(-parenb -parodd) ;;
ODD) raw_stty_words+=(parenb parodd) ;;
EVEN) raw_stty_words+=(parenb -parodd) ;;
esac
if [ "$LOOPBACK_STOP_BITS" -eq 2 ]; then raw_stty_words+=(cstopb); else raw_stty_words+=(-cstopb); fi

# expect_log NAME HEX EXPECTED: a check that HEX (the program's output, as hex prints it) is the
# log EXPECTED; if not, both decoded as a diff -u, with each "\r" shown.
expect_log() {
    [ "$2" = "$(printf '%s' "$3" | hex)" ] && return 0
    fail "$1: the log differs from the expected one"
    diff -u --label expected --label got <(printf '%s\n' "$3" | sed 's/\r/\\r/g') \
        <(unhex "$2" | sed 's/\r/\\r/g'; echo) || true
}

# run_seconds PASSES [SENDS_FAIL_FROM]: the longest a run of PASSES passes takes (in seconds)
# when no echo comes back, its sends failing from pass SENDS_FAIL_FROM on, each at its limit,
# and its close taking its limit.
run_seconds() {
    local from=${2:-0} failing=0
    [ "$from" -gt 0 ] && failing=$(($1 - from + 1))
    awk -v passes="$1" -v failing="$failing" -v pause="$LOOPBACK_PAUSE_MS" \
        -v echo_wait="$LOOPBACK_ECHO_WAIT_MS" -v send="$LOOPBACK_SEND_LIMIT_S" \
        -v close_limit="$LOOPBACK_CLOSE_LIMIT_S" \
        'BEGIN { printf "%.1f", passes * (pause + echo_wait) / 1000 + failing * send + close_limit }'
}

# stage_limit SECONDS: the time limit, in whole seconds, for a stage of a test that takes SECONDS
# on a quiet machine at the board's speed (board_slow; 1 without a board): slow times that,
# LOOPBACK_LIMIT_FACTOR times over for a loaded 2-core machine, and LOOPBACK_LIMIT_SLACK_S more
# (tests/CMakeLists.txt's loopback_limit, which the CTest time limits take).
stage_limit() {
    awk -v s="$1" -v slow="${board_slow:-1}" -v factor="$LOOPBACK_LIMIT_FACTOR" \
        -v slack="$LOOPBACK_LIMIT_SLACK_S" 'BEGIN { printf "%d", slack + factor * slow * s + 0.999 }'
}

# boot_limit PASSES [SENDS_FAIL_FROM] [RUNS]: the limit for one boot of the board that runs RUNS
# (1) runs of PASSES passes: the boot, and each run at its longest (run_seconds).
boot_limit() {
    local runs=${3:-1}
    stage_limit "$(awk -v boot="$LOOPBACK_BOOT_S" -v run="$(run_seconds "$1" "${2:-0}")" \
        -v runs="$runs" 'BEGIN { print boot + runs * run }')"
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
