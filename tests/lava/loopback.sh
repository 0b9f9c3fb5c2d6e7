#!/bin/sh
# usage: loopback.sh PROGRAM DEVICE
#
# The run step of loopback.yaml, on the board under test: runs PROGRAM -s (loopback_test, found
# on PATH unless PROGRAM has a slash) once and reports, through LAVA's lava-test-case:
#   loopback-verdict       pass: status 0 and the digit 0; fail otherwise
#   loopback-exit-status   the exit status as its measurement; pass when the program reached a
#                          verdict (0 or 254), fail otherwise; skip when there is no program
#   loopback-status-digit  the digit -s printed as its measurement; pass when it agrees with the
#                          status (0 with 0, 1 with 254); fail when it does not, or when a
#                          verdict came without a digit; skip when none was printed and none
#                          was due (status 255 prints none) or there is no program
# and says on the log, in a line that starts with "loopback:", what the result means: with
# status 255, whether DEVICE (the node PROGRAM was built to open) is missing, is not a
# character device, or is one that could not be opened or set up.
#
# Busybox sh and applets suffice. Outside LAVA (no lava-test-case on PATH) each result is a
# line "RESULT NAME RESULT [MEASUREMENT UNITS]". Always exits 0, as lava-test-case does: the
# results are the verdict.

program=${1:-loopback_test} device=${2:-/dev/ttySC0}

# say TEXT...: a line of the log, "loopback: TEXT".
say() {
    echo "loopback: $*"
}

# result NAME RESULT [MEASUREMENT UNITS]: one result, through lava-test-case (outside LAVA, a
# line "RESULT NAME RESULT [MEASUREMENT UNITS]").
result() {
    if command -v lava-test-case >/dev/null 2>&1; then
        if [ $# -gt 2 ]; then
            lava-test-case "$1" --result "$2" --measurement "$3" --units "$4"
        else
            lava-test-case "$1" --result "$2"
        fi
    else
        echo "RESULT $*"
    fi
}

# explain_255: why the program could not open its node.
explain_255() {
    if [ ! -e "$device" ] && [ ! -L "$device" ]; then
        say "status 255: $device, the node $program opens, is missing on the board" \
            "(driver not loaded, UART disabled in the device tree, another node name:" \
            "the build's LOOPBACK_DEVICE)"
    elif [ ! -e "$device" ]; then
        say "status 255: $device is a link to $(readlink "$device"), which is missing"
    elif [ ! -c "$device" ]; then
        say "status 255: $device is not a character device: $(ls -lL "$device")"
    else
        say "status 255: $device is there but could not be opened and set to 9600 8N1 raw:" \
            "the user not in dialout, another program holding it (exclusive access, its own" \
            "line discipline), or a driver that refuses these settings: $(ls -lL "$device")"
    fi
}

if ! path=$(command -v "$program" 2>/dev/null) || [ ! -x "$path" ]; then
    say "$program is not on the board (PATH=$PATH): install loopback-test's .deb or" \
        "unpack its tarball into the board's root file system"
    result loopback-verdict fail
    result loopback-exit-status skip
    result loopback-status-digit skip
    exit 0
fi

digit=$("$path" -s)
status=$?
say "$path -s: status $status, printed '$digit'"

case $status:$digit in
0:0) verdict=pass expected=yes ;;
254:1) verdict=fail expected=yes ;;
*) verdict=fail expected=no ;;
esac
result loopback-verdict "$verdict"

case $status in
0) say "passed: every byte came back unchanged" ;;
254) say "not passed: bytes missing, changed or joined by others (run loopback_test -l and" \
    "read its log with the reading table: man loopback_test, or the README's Reading a result)" ;;
255) explain_255 ;;
*) say "status $status is none that $program gives: killed by a signal, or not $program" ;;
esac
case $status in
0 | 254) result loopback-exit-status pass "$status" status ;;
*) result loopback-exit-status fail "$status" status ;;
esac

case $digit:$status in
[0-9]:*)
    if [ "$expected" = yes ]; then
        result loopback-status-digit pass "$digit" digit
    else
        say "the digit $digit does not go with status $status"
        result loopback-status-digit fail "$digit" digit
    fi
    ;;
:0 | :254)
    say "-s printed no digit, yet status $status"
    result loopback-status-digit fail
    ;;
:*) result loopback-status-digit skip ;;
*)
    say "-s printed '$digit', not one digit"
    result loopback-status-digit fail
    ;;
esac
exit 0
