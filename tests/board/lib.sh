# Sourced by the board and package tests: what a run of loopback_test should print, a way to
# run it, and the count of failed checks.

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

# pass_log PASSES: the "-l" lines of PASSES passes whose sends all succeed.
pass_log() {
    local pass letters=ABCD
    for ((pass = 0; pass < $1; pass++)); do
        printf '\r\nSend char'"'"'%s'"'"'...\r\nErrors 0' "${letters:pass%4:1}"
    done
}

# run_log PASSES COMPARE_ERRORS: the whole "-l" log of such a run.
run_log() {
    printf '\r\nSerial Port Loopback Test.'
    pass_log "$1"
    if [ "$2" -eq 0 ]; then printf '\r\nTest is passed'; else printf '\r\nTest is NOT passed'; fi
    printf '\r\nCommunication errors: 0\r\nCompare errors: %d' "$2"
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
