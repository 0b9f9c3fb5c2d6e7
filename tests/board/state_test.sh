#!/usr/bin/env bash
# usage: state_test.sh MACHINE LOOPBACK_TEST DEVICE PASSES PORT_STATE CACHE_DIR WORK_DIR
#
# Boots LOOPBACK_TEST (a static ARM build that opens DEVICE for PASSES passes, or the .deb that
# holds it) on an emulated board (its descriptor, boards/MACHINE.board) with the UART looped back, and runs it once for each row of port_states: first an earlier program leaves the
# port in some state (stty, or PORT_STATE built for the board), or another program holds it,
# then the program runs as a user without privileges. Each run must end by itself within its
# bound and give the row's pattern, and the README's holder check, run after it, must show
# port_state where it holds the port; a run that passes leaves the port at 9600 8N1 raw. One boot
# runs the main rows; a second boot, with the kernel console on the port, the console row.
# Exits 77 (skipped) when qemu-system-arm or the packages are not to be had.
set -euo pipefail
machine=$1 program=$2 device=$3 passes=$4 port_state=$5 cache=$6 work=$7
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/board.sh"

board_setup "$machine" "$program" "$cache" "$work"

# A run that gives its verdict takes its passes' time (every echo missing), on a board whose
# timers fire late board_slow times that, and some seconds more.
run_bound=$(awk -v s="$(run_seconds "$passes")" -v f="$board_slow" 'BEGIN { printf "%d", s * f + 9 }')
# The init ends a row's run that goes on past its limit (lib.sh's stage_limit).
row_limit=$(stage_limit "$(run_seconds "$passes")")
# rows_limit ROWS: a boot of ROWS rows ends within this many seconds: the boot, and each row's
# setup and run.
rows_limit() {
    stage_limit "$(awk -v boot="$LOOPBACK_BOOT_S" -v rows="$1" -v run="$(run_seconds "$passes")" \
        'BEGIN { print boot + rows * (run + 2) }')"
}
board_modules slip # the line discipline of the ldisc row (N_SLIP, 1)

# The README's holder check (who has the port open), for the init to run after each row's setup
# with the port for NODE.
sed -n '/^<!-- The holder check/{n;s/^    //;s/NODE/"$1"/g;p}' "$here/../../README.md" >"$work/holders"
[ -s "$work/holders" ] || fail "the README has no holder check"

board_initramfs "$here/init" "$board_program=/bin/loopback_test" "$port_state=/bin/port_state" \
    "$here/port_states=/port_states" "$work/holders=/holders"

# check_row BOOT NAME EXPECT SETUP: the row's results on boot BOOT's console against EXPECT;
# the holder check must name port_state where the row's SETUP has it hold the port, and only
# there.
check_row() {
    local boot=$1 name=$2 expect=$3 setup=$4 out status seconds log compare holders
    [ "$expect" = rs485 ] && expect=$board_rs485
    [ "$expect" = console ] && expect=$board_console_row
    out=$(board_field "$boot" "STATE $name OUTPUT")
    status=$(board_field "$boot" "STATE $name STATUS")
    seconds=$(board_field "$boot" "STATE $name SECONDS")
    log=$(unhex "$out" | tr -d '\r' | tr '\n' '|')
    echo "$name: status $status in $seconds s: ${log: -60}"
    [ -n "$status" ] || { fail "$name: no result"; return; }
    holders=$(board_field "$boot" "STATE $name HOLDERS")
    case "$setup" in
    *"port_state \$dev hold"*)
        [[ " $holders " == *" port_state "* ]] ||
            fail "$name: the holder check shows '$holders', not port_state, which holds the port"
        ;;
    *)
        [[ " $holders " != *" port_state "* ]] ||
            fail "$name: the holder check shows '$holders', though nothing holds the port"
        ;;
    esac
    awk -v s="$seconds" -v b="$run_bound" 'BEGIN { exit !(s <= b) }' ||
        fail "$name: the run took $seconds s (bound $run_bound s)"
    case $expect in
    passed)
        [ "$status" = 0 ] || fail "$name: status $status, expected 0"
        expect_log "$name" "$out" "$(run_log "$passes" 0)"
        board_expect_settings "$boot" "STATE $name AFTER" "${raw_stty_words[@]}"
        ;;
    silent)
        [ "$status" = 254 ] || fail "$name: status $status, expected 254"
        expect_log "$name" "$out" "$(run_log "$passes" "$passes")"
        ;;
    some)
        compare=$(sed -n 's/.*|Compare errors: \([0-9]*\)$/\1/p' <<<"$log")
        [ "$status" = 254 ] && [[ $log == *"|Communication errors: 0|"* ]] &&
            [ "${compare:-0}" -ge 1 ] && [ "$compare" -lt "$passes" ] ||
            fail "$name: expected no communication error, 1 to $((passes - 1)) compare errors, status 254"
        ;;
    refused)
        [ "$status" = 255 ] || fail "$name: status $status, expected 255"
        expect_log "$name" "$out" "$(refused_log "$device")"
        ;;
    *) fail "$name: unknown pattern $expect" ;;
    esac
}

board_own_console=$board_console
for boot in main console; do
    words=(loopback_dev="$device" loopback_run=states loopback_rows=$boot
        loopback_row_limit="$row_limit")
    # A UART driver has one kernel console: with it on the port under test, the init's own
    # lines go to the board's console UART as a plain port. The kernel prints nothing there but
    # the row's messages (loglevel 1): QEMU's PL011 can stop receiving for good when its FIFO
    # fills while the port is closed.
    if [ "$boot" = console ]; then
        board_console=$board_uart
        words+=(loglevel=1 loopback_out="${board_own_console%%,*}")
    fi
    rows=$(awk -v boot="$boot" '!/^#/ && $2 == boot' "$here/port_states" | wc -l)
    board_line "$work/loop"
    board_boot "$boot" "$(rows_limit "$rows")" "$board_looped" "${words[@]}"
    while read -r name row_boot expect setup; do
        [ "$row_boot" = "$boot" ] && check_row "$boot" "$name" "$expect" "$setup"
    done < <(grep -v '^#' "$here/port_states")
done
board_end
