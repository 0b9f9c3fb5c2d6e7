#!/usr/bin/env bash
# usage: stuck_test.sh MACHINE LOOPBACK_TEST DEVICE PASSES CACHE_DIR WORK_DIR
#
# A port whose output cannot leave (the board's descriptor: the SABRE Lite's UART, whose
# transmitter never sends, or a CDC-ACM adapter whose far end nobody reads). Boots MACHINE so (its
# stuck_words) with LOOPBACK_TEST, a static ARM build that opens DEVICE for PASSES passes (or the
# .deb that holds it), and runs it with "-l". The run must end by itself with status 254 and the
# exact log: every pass a compare error, the sends succeeding until the driver has taken as many
# bytes as it holds (its stuck_sends: all, or a number) and failing from then on, from the test's
# fact SENDS_FAIL_FROM (tests/lib/facts.cmake). It must end within its bound (the fact
# RUN_BOUND_MS: the time its passes take, late as the board's timers are), and its report must
# come right after its last pass: the close does not wait for the output that cannot leave.
# Skipped (77) when qemu-system-arm or the packages are not to be had.
set -euo pipefail
machine=$1 program=$2 device=$3 passes=$4 cache=$5 work=$6
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/board.sh
source "$here/../lib/board.sh"

board_setup "$machine" "$program" "$cache" "$work"
board_initramfs "$here/init" "${boot[program]}=/bin/loopback_test"

from=${facts[SENDS_FAIL_FROM]} bound_ms=${facts[RUN_BOUND_MS]}
# The report comes before the close's limit where the driver discards what cannot leave
# (serial_close does), and within a second after it where the driver cannot (the run's end stops
# the close's wait then).
report_limit=${facts[LOOPBACK_CLOSE_LIMIT_S]}
[ "${board[keeps_output]}" = yes ] && report_limit=$((report_limit + 1))

read -ra stuck_words <<<"${board[stuck_words]}"
board_boot stuck "${facts[BOOT_LIMIT_S]}" null \
    loopback_dev="$device" loopback_arg=-l loopback_run=timed "${stuck_words[@]}"
seconds=$(board_field stuck SECONDS)
report_after=$(board_field stuck REPORT_AFTER)
note "the run took ${seconds:-?} s, its report came ${report_after:-?} s after its last pass"
check "stuck: status 254" console_is stuck STATUS 254
failing=
[ "$from" -eq 0 ] || failing=", every send from pass $from on failing"
check "stuck: the exact -l log, every pass a compare error$failing" \
    log_is "$(board_field stuck OUTPUT)" "$(run_log "$passes" "$passes" "$from")"
check "stuck: the run ends within $bound_ms ms" \
    at_most "$(awk -v s="${seconds:-1e9}" 'BEGIN { print s * 1000 }')" "$bound_ms"
check "stuck: the report comes less than $report_limit s after the last pass" \
    below "${report_after:-}" "$report_limit"
test_end
