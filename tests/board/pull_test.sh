#!/usr/bin/env bash
# usage: pull_test.sh MACHINE LOOPBACK_TEST DEVICE PASSES CACHE_DIR WORK_DIR
#
# A USB serial adapter pulled during a run. Boots MACHINE (its descriptor says how: pull) with
# LOOPBACK_TEST, a static ARM build that opens DEVICE for PASSES passes (or the .deb that holds
# it), looped back through the adapter, and unplugs the adapter 1 s into the run (half-way
# through a run shorter than 2 s): device_del ser0 on QEMU's monitor, or the guest disconnects
# its gadget. The run must end by itself in its normal time (the test's fact RUN_BOUND_MS: its
# passes' pauses, half as much again and 2 s more), "-l" must give status 254 and a log of
# exactly this pattern, read from the log: the passes before the pull clean ("Errors 0"), every
# pass after it a communication error ("Errors 1", "Errors 2", ...), and as many compare errors
# or one more (the pass that the pull cut between the send and the echo).
# Skipped (77) without qemu-system-arm, the packages, or a run of at least 4 passes.
set -euo pipefail
machine=$1 program=$2 device=$3 passes=$4 cache=$5 work=$6
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/board.sh
source "$here/../lib/board.sh"

[ "$passes" -ge 4 ] || board_skip "a run of $passes passes is too short to pull the adapter in"
board_setup "$machine" "$program" "$cache" "$work"
board_initramfs "$here/init" "${boot[program]}=/bin/loopback_test"
limit=${facts[BOOT_LIMIT_S]} bound_ms=${facts[RUN_BOUND_MS]}

# ms_since NANOSECONDS: the milliseconds since then.
ms_since() {
    echo $((($(date +%s%N) - $1) / 1000000))
}

# pull_in_run: waits for the run's start, pulls the adapter pull_ms into it and waits for the
# run's end; sets pulled_ms and took_ms, the milliseconds from its start to the pull and to its
# end (empty if it did not come).
pull_in_run() {
    local started
    pulled_ms='' took_ms=
    board_await RUNNING "$limit" || return 0
    started=$(date +%s%N)
    if [ "${board[pull]}" = guest ]; then
        board_await PULLED "$limit" || return 0
        pulled_ms=$(ms_since "$started")
    else
        sleep "$(printf '%d.%03d' $((pull_ms / 1000)) $((pull_ms % 1000)))"
        pulled_ms=$(ms_since "$started")
        board_monitor_command "device_del ser0"
    fi
    board_await STATUS "$limit" || return 0
    took_ms=$(ms_since "$started")
}

pull_ms=$(pauses_ms "$passes")
pull_ms=$((pull_ms / 2 < 1000 ? pull_ms / 2 : 1000))
words=(loopback_dev="$device" loopback_arg=-l)
[ "${board[pull]}" = guest ] && words+=(loopback_pull_ms="$pull_ms")
board_monitor "$work/monitor"
board_line "$work/loop"
board_start pulled "$limit" "${boot[line]}" "${words[@]}"
pull_in_run
note "pulled ${pulled_ms:-?} ms into the run, which took ${took_ms:-?} ms (at most $bound_ms ms)"
check "pulled: the run starts and the adapter is pulled" test -n "$pulled_ms"
check "pulled: the run ends within $bound_ms ms" at_most "$took_ms" "$bound_ms"
board_wait

check "pulled: status 254" console_is pulled STATUS 254
out=$(board_field pulled OUTPUT)
log=$(unhex "$out" | tr -d '\r')
clean=$(grep -c '^Errors 0$' <<<"$log" || true)
compare=$(sed -n 's/^Compare errors: //p' <<<"$log")
compare=${compare:-0}
note "passes clean before the pull: $clean of $passes; compare errors: $compare"
check "pulled: the exact -l log: $clean clean passes, then a communication error on every pass" \
    log_is "$out" "$(run_log "$passes" "$compare" $((clean + 1)))"
check "pulled: the pull comes within the run (1 to $((passes - 1)) clean passes)" \
    within_range "$clean" 1 $((passes - 1))
# The program sees the pull within a pass or two: the passes that began after it are not clean.
latest=$((${pulled_ms:-0} / facts[LOOPBACK_PAUSE_MS] + 2))
check "pulled: no clean pass begins after the pull (at most $latest)" at_most "$clean" "$latest"
errors=$((passes - clean))
check "pulled: as many compare errors as communication errors ($errors), or one more" \
    within_range "$compare" "$errors" $((errors + 1))
test_end
