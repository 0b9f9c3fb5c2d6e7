#!/usr/bin/env bash
# usage: core_test.sh PLUG LINK PROGRAM PASSES QEMU_ARM CPU
#
# Runs the board binary PROGRAM (a build that opens LINK for PASSES passes) behind the loopback
# plug PLUG under qemu-arm -cpu CPU: a clean line gives the exact "-l" log and status 0, an open
# (silent) line gives "1" and status 254.
set -uo pipefail
plug=$1 link=$2 program=$3 passes=$4 qemu=$5 cpu=$6
source "$(dirname "$0")/../lib/lib.sh"

# check NAME EXPECTED_OUT EXPECTED_STATUS PLUG_OPTION... -- ARG...
check() {
    local name=$1 want_out=$2 want_status=$3
    shift 3
    local options=()
    while [ "$1" != "--" ]; do options+=("$1"); shift; done
    shift
    run_hex "$passes" "$plug" "${options[@]}" "$link" "$qemu" -cpu "$cpu" "$program" "$@"
    local before=$failures
    [ "$status" -eq "$want_status" ] || fail "$cpu, $name: status $status (expected $want_status)"
    expect_log "$cpu, $name" "$out" "$want_out"
    [ "$failures" -eq "$before" ] && echo "ok: $cpu, $name"
}

check "clean line, -l" "$(run_log "$passes" 0)" 0 -- -l
check "silent line, -s" 1 254 --silent -- -s
[ "$failures" -eq 0 ]
