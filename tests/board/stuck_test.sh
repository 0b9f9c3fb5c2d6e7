#!/usr/bin/env bash
# usage: stuck_test.sh MACHINE LOOPBACK_TEST DEVICE PASSES CACHE_DIR WORK_DIR
#
# A port whose output cannot leave (the board's descriptor: the SABRE Lite's UART, whose
# transmitter never sends, or a CDC-ACM adapter whose far end nobody reads). Boots MACHINE so
# (its stuck_words)
# with LOOPBACK_TEST, a static ARM build that opens DEVICE for PASSES passes (or the .deb that
# holds it), and runs it with "-l". The run must end by itself with status 254 and the exact log:
# every pass a compare error, the sends succeeding until the driver has taken as many bytes as
# it holds (its stuck_sends: all, or a number) and failing from then on. It must end within
# the time its passes take, and its report must come right after its last pass: the close does
# not wait for the output that cannot leave.
# Exits 77 (skipped) when qemu-system-arm or the packages are not to be had.
set -euo pipefail
machine=$1 program=$2 device=$3 passes=$4 cache=$5 work=$6
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/board.sh"

board_setup "$machine" "$program" "$cache" "$work"
board_initramfs "$here/init" "$board_program=/bin/loopback_test"

from=0
if [ "$board_stuck_sends" != all ] && [ "$board_stuck_sends" -lt "$passes" ]; then
    from=$((board_stuck_sends + 1))
fi
# The run's longest, its timers late by board_slow and each pass a little late. The report comes
# before the close's limit where the driver discards what cannot leave (serial_close does), and
# within a second after it where the driver cannot (the run's end stops the close's wait then).
longest=$(awk -v s="$(run_seconds "$passes" "$from")" -v f="$board_slow" \
    'BEGIN { print s * f * 1.1 + 2 }')
report_limit=$LOOPBACK_CLOSE_LIMIT_S
[ "$board_keeps_output" = yes ] && report_limit=$((LOOPBACK_CLOSE_LIMIT_S + 1))

read -ra stuck_words <<<"$board_stuck_words"
board_boot stuck "$(boot_limit "$passes" "$from")" null \
    loopback_dev="$device" loopback_arg=-l loopback_run=timed "${stuck_words[@]}"
seconds=$(board_field stuck SECONDS)
report_after=$(board_field stuck REPORT_AFTER)
echo "the run took ${seconds:-?} s (at most $longest s), its report came ${report_after:-?} s" \
    "after its last pass (less than $report_limit s)"
board_expect stuck STATUS 254
expect_log stuck "$(board_field stuck OUTPUT)" "$(run_log "$passes" "$passes" "$from")"
awk -v s="${seconds:-1e9}" -v l="$longest" 'BEGIN { exit !(s <= l) }' ||
    fail "stuck: the run took ${seconds:-?} s, longer than $longest s"
awk -v r="${report_after:-1e9}" -v l="$report_limit" 'BEGIN { exit !(r < l) }' ||
    fail "stuck: the report came ${report_after:-?} s after the last pass"
board_end
