#!/usr/bin/env bash
# usage: pull_test.sh MACHINE LOOPBACK_TEST DEVICE PASSES CACHE_DIR WORK_DIR
#
# A USB serial adapter pulled during a run. Boots MACHINE (its descriptor says how: pull) with
# LOOPBACK_TEST, a static ARM build that opens DEVICE for PASSES passes (or the .deb that holds
# it), looped back through the adapter, and unplugs the adapter 1 s into the run (half-way
# through a run shorter than 2 s): device_del ser0 on QEMU's monitor, or the guest disconnects
# its gadget. The run must end by itself in its normal time
# (its passes' pauses, half as much again and 2 s more), "-l" must give status 254 and a log of
# exactly this pattern, read from the log: the passes before the pull clean ("Errors 0"), every
# pass after it a communication error ("Errors 1", "Errors 2", ...), and as many compare errors
# or one more (the pass that the pull cut between the send and the echo).
# Exits 77 (skipped) without qemu-system-arm, the packages, or a run of at least 4 passes.
set -euo pipefail
machine=$1 program=$2 device=$3 passes=$4 cache=$5 work=$6
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/board.sh"

[ "$passes" -ge 4 ] || board_skip "a run of $passes passes is too short to pull the adapter in"
board_setup "$machine" "$program" "$cache" "$work"
# The boot ends within this many seconds: the boot, and a run whose sends all wait their limit.
limit=$(boot_limit "$passes" 1)
board_initramfs "$here/init" "$board_program=/bin/loopback_test"

# seconds_since NANOSECONDS: the time since then, to a hundredth of a second.
seconds_since() {
    echo "$(date +%s%N) $1" | awk '{ printf "%.2f", ($1 - $2) / 1e9 }'
}

pause_ms=${LOOPBACK_PAUSE_MS:?}
pull_ms=$((passes * pause_ms / 2 < 1000 ? passes * pause_ms / 2 : 1000))
longest=$(awk -v p="$passes" -v pause="$pause_ms" 'BEGIN { printf "%.1f", p * pause * 1.5 / 1000 + 2 }')
words=(loopback_dev="$device" loopback_arg=-l)
[ "$board_pull" = guest ] && words+=(loopback_pull_ms=$pull_ms)
board_monitor "$work/monitor"
board_line "$work/loop"
board_start pulled "$limit" "$board_looped" "${words[@]}"
if board_await RUNNING "$limit"; then
    started=$(date +%s%N)
    if [ "$board_pull" = guest ]; then
        board_await PULLED "$limit" || fail "pulled: the guest did not pull the adapter"
        pulled_at=$(seconds_since "$started")
    else
        sleep "$(printf '%d.%03d' $((pull_ms / 1000)) $((pull_ms % 1000)))"
        pulled_at=$(seconds_since "$started")
        board_monitor_command "device_del ser0"
    fi
    echo "pulled: $pulled_at s into the run"
    if board_await STATUS "$limit"; then
        took=$(seconds_since "$started")
        echo "the run took $took s (normal: at most $longest s)"
        awk -v t="$took" -v l="$longest" 'BEGIN { exit !(t <= l) }' ||
            fail "pulled: the run took $took s, longer than $longest s"
    else
        fail "pulled: the run did not end"
    fi
else
    fail "pulled: the run did not start"
fi
board_wait

board_expect pulled STATUS 254
out=$(board_field pulled OUTPUT)
log=$(unhex "$out" | tr -d '\r')
clean=$(grep -c '^Errors 0$' <<<"$log" || true)
compare=$(sed -n 's/^Compare errors: //p' <<<"$log")
compare=${compare:-0}
echo "passes clean before the pull: $clean of $passes; compare errors: $compare"
expect_log pulled "$out" "$(run_log "$passes" "$compare" $((clean + 1)))"
[ "$clean" -ge 1 ] && [ "$clean" -lt "$passes" ] ||
    fail "pulled: $clean clean passes: the pull did not come within the run"
# The program sees the pull within a pass or two: the passes that began after it are not clean.
latest=$(awk -v t="${pulled_at:-0}" -v pause="$LOOPBACK_PAUSE_MS" \
    'BEGIN { printf "%d", t * 1000 / pause + 2 }')
[ "$clean" -le "$latest" ] ||
    fail "pulled: $clean clean passes, but the adapter was gone after about $latest"
errors=$((passes - clean))
[ "$compare" -ge "$errors" ] && [ "$compare" -le $((errors + 1)) ] ||
    fail "pulled: $compare compare errors for $errors communication errors"
board_end
