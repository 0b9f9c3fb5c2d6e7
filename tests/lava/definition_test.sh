#!/usr/bin/env bash
# usage: definition_test.sh QEMU_ARM CACHE_DIR WORK_DIR
#
# The test definition's run step (loopback.sh) under the emulated boards' busybox sh (armhf,
# from CACHE_DIR, under QEMU_ARM: its applets, not this machine's tools), outside LAVA, with a
# stand-in loopback_test on PATH for each row below: what it prints with -s and its status, and
# what the program's node is. Each row's results (loopback.sh's RESULT lines) and the line of
# the log that explains them must be the row's. The emulated boards run the real program with
# the plug fitted, the line open and no node (dispatcher_test.sh); these rows are the rest.
# Skipped (77) when busybox cannot be fetched.
set -euo pipefail

qemu_arm=$1 cache=$(realpath -m "$2") work=$(realpath -m "$3")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/board.sh
source "$here/../lib/board.sh"
board_dirs "$cache" "$work"
board_fetch_busybox armhf
busybox=${boot[busybox]}

# program: "STATUS DIGIT" prints DIGIT ("-": nothing) with -s and exits STATUS; "kill -" dies
# of SIGKILL; "none -" is not on PATH. node: tty (a character device, /dev/null), missing, file (a
# regular file), dangling (a link to nothing). Results: loopback-verdict, loopback-exit-status
# and loopback-status-digit ("/" for a space; the units follow a measurement).
rows=$(
    cat <<'EOF'
# case             program  node      verdict exit      digit   the log says
passed             0 0      tty       pass    pass/0    pass/0  passed: every byte came back
not_passed         254 1    tty       fail    pass/254  pass/1  not passed: bytes missing
node_missing       255 -    missing   fail    fail/255  skip    is missing on the board
node_a_file        255 -    file      fail    fail/255  skip    is not a character device
node_link_dangles  255 -    dangling  fail    fail/255  skip    which is missing
node_not_opened    255 -    tty       fail    fail/255  skip    is there but could not be opened
no_program         none -   tty       fail    skip      skip    is not on the board
digit_disagrees    0 1      tty       fail    pass/0    fail/1  the digit 1 does not go with status 0
verdict_no_digit   254 -    tty       fail    pass/254  fail    printed no digit, yet status 254
not_one_digit      0 00     tty       fail    pass/0    fail    printed '00', not one digit
killed             kill -   tty       fail    fail/137  skip    status 137 is none that
EOF
)

# stand_in STATUS DIGIT: the stand-in loopback_test in WORK/bin.
stand_in() {
    rm -rf "${work:?}/bin"
    mkdir -p "$work/bin"
    [ "$2" = - ] && set -- "$1" ""
    case $1 in
    none) return ;;
    kill) printf '#!/bin/sh\nkill -KILL $$\n' ;;
    *) printf '#!/bin/sh\nprintf %%s "%s"\nexit %s\n' "$2" "$1" ;;
    esac >"$work/bin/loopback_test"
    chmod +x "$work/bin/loopback_test"
}

# node KIND: a path that is such a node.
node() {
    case $1 in
    tty) echo /dev/null ;;
    missing) echo "$work/ttyMISSING" ;;
    file)
        : >"$work/ttyFILE"
        echo "$work/ttyFILE"
        ;;
    dangling)
        ln -sfn "$work/ttyMISSING" "$work/ttyLINK"
        echo "$work/ttyLINK"
        ;;
    esac
}

# measured RESULT UNITS: a row's result as loopback.sh prints it.
measured() {
    case $1 in */*) echo "${1/\// } $2" ;; *) echo "$1" ;; esac
}

# says TEXT OUT: OUT (what loopback.sh printed) has a line "loopback: ...TEXT...".
says() {
    grep -q "^loopback: .*$1" <<<"$2" && return 0
    echo "$2"
    return 1
}

while read -r name program_status digit kind verdict exit digit_result log_says; do
    case $name in "#"* | "") continue ;; esac
    stand_in "$program_status" "$digit"
    status=0
    out=$(PATH="$work/bin:/usr/bin:/bin" timeout 30 "$qemu_arm" "$busybox" sh \
        "$here/loopback.sh" loopback_test "$(node "$kind")" 2>&1) || status=$?
    check "$name: loopback.sh exits 0" same "$status" 0
    check "$name: the results" same "$(grep '^RESULT ' <<<"$out" || true)" \
        "RESULT loopback-verdict $verdict
RESULT loopback-exit-status $(measured "$exit" status)
RESULT loopback-status-digit $(measured "$digit_result" digit)"
    check "$name: the log says '$log_says'" says "$log_says" "$out"
done <<<"$rows"
test_end
