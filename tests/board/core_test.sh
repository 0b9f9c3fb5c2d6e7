#!/usr/bin/env bash
# usage: core_test.sh PLUG LINK PROGRAM PASSES QEMU_ARM CPU
#
# Runs the board binary PROGRAM (a build that opens LINK for PASSES passes) behind the loopback
# plug PLUG under qemu-arm -cpu CPU: a clean line gives the exact "-l" log and status 0, an open
# (silent) line gives "1" and status 254. Each run is stopped at the test's fact RUN_LIMIT_S.
set -uo pipefail
plug=$1 link=$2 program=$3 passes=$4 qemu=$5 cpu=$6
# shellcheck source=tests/lib/lib.sh
source "$(dirname "$0")/../lib/lib.sh"

# run_case NAME EXPECTED_OUT EXPECTED_STATUS PLUG_OPTION... -- ARG...: one run, PROGRAM with
# ARGs behind the plug with PLUG_OPTIONs, and the checks of its status and output.
run_case() {
    local name="$cpu, $1" want_out=$2 want_status=$3 options=() out status=0
    shift 3
    while [ "$1" != "--" ]; do options+=("$1") && shift; done
    shift
    out=$(run_hex "${facts[RUN_LIMIT_S]}" "$plug" "${options[@]}" "$link" "$qemu" -cpu "$cpu" \
        "$program" "$@") || status=$?
    check "$name: status $want_status" same "$status" "$want_status"
    check "$name: the output" log_is "$out" "$want_out"
}

run_case "clean line, -l" "$(run_log "$passes" 0)" 0 -- -l
run_case "silent line, -s" 1 254 --silent -- -s
test_end
