# Sourced by the board and package tests: what a run of loopback_test should print and how long
# it may take, a way to run it, and the count of failed checks. The run's timings come from the
# build, through CTest's environment: LOOPBACK_PAUSE_MS, LOOPBACK_ECHO_WAIT_MS,
# LOOPBACK_SEND_LIMIT_S and LOOPBACK_CLOSE_LIMIT_S.

failures=0

# fail MESSAGE: reports a failed check and counts it.
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# run_hex COMMAND...: runs COMMAND with a 60 s limit; sets out to its standard output in hex and
# status to its exit status.
run_hex() {
    out=$(timeout 60 "$@" | hex)
    status=${PIPESTATUS[0]}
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

# What stty -a shows of a port that loopback_test left at 9600 8N1 raw.
raw_stty_words=("speed 9600 baud" -parenb -parodd -cmspar -cstopb cs8 cread clocal -crtscts
    ignbrk -brkint -icrnl -ixon -ixoff -istrip -inpck -parmrk -igncr -opost -isig -icanon -echo
    "min = 1" "time = 1")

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
    awk -v passes="$1" -v failing="$failing" -v pause="${LOOPBACK_PAUSE_MS:?}" \
        -v echo_wait="${LOOPBACK_ECHO_WAIT_MS:?}" -v send="${LOOPBACK_SEND_LIMIT_S:?}" \
        -v close_limit="${LOOPBACK_CLOSE_LIMIT_S:?}" \
        'BEGIN { printf "%.1f", passes * (pause + echo_wait) / 1000 + failing * send + close_limit }'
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
    printf '%b' "$(sed 's/../\\x&/g' <<<"$1")"
}
