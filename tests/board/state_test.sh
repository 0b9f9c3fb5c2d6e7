#!/usr/bin/env bash
# usage: state_test.sh MACHINE LOOPBACK_TEST DEVICE PASSES PORT_STATE CACHE_DIR WORK_DIR
#
# Boots LOOPBACK_TEST (a static ARM build that opens DEVICE for PASSES passes, or the .deb that
# holds it) on an emulated board (its descriptor, tests/board/boards/MACHINE.board) with the UART
# looped back, and runs it once for each row of port_states: first an earlier program leaves the
# port in some state (stty, or PORT_STATE built for the board), or another program holds it,
# then the program runs as a user without privileges. Each run must end by itself within its
# bound and give the row's pattern, and the README's holder check, run after it, must show
# port_state where it holds the port; a run that passes leaves the port at 9600 8N1 raw. One boot
# runs the main rows; a second boot, with the kernel console on the port, the console row.
# The test's facts (tests/lib/facts.cmake) give each boot's limit (BOOT_LIMIT_MAIN_S,
# BOOT_LIMIT_CONSOLE_S), the limit after which the init ends a row's run (ROW_LIMIT_S) and the
# bound of a row's run (ROW_BOUND_S). Skipped (77) when qemu-system-arm or the packages are not
# to be had.
set -euo pipefail
machine=$1 program=$2 device=$3 passes=$4 port_state=$5 cache=$6 work=$7
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/board.sh
source "$here/../lib/board.sh"

# holders_script: the README's holder check (who has the port open), for the init to run after
# each row's run with the port for NODE as its $1.
holders_script() {
    # shellcheck disable=SC2016 # the holder check's own $1, the port
    readme_section "The holder check" | sed 's/NODE/"$1"/g'
}

# row_checks BOOT NAME PATTERN SETUP: the results of row NAME on boot BOOT's console against its
# PATTERN (rows.sh's board_row_checks); the holder check must name port_state where the row's
# SETUP has it hold the port, and only there.
row_checks() {
    local which=$1 name=$2 out status seconds log holders
    out=$(board_field "$which" "STATE_OUTPUT $name")
    status=$(board_field "$which" "STATE_STATUS $name")
    seconds=$(board_field "$which" "STATE_SECONDS $name")
    log=$(unhex "$out" | tr -d '\r' | tr '\n' '|')
    note "$name: status $status in $seconds s: ${log: -60}"
    check "$name: a result" test -n "$status"
    [ -n "$status" ] || return 0
    holders=$(board_field "$which" "STATE_HOLDERS $name")
    case $4 in
    *"port_state \$dev hold"*)
        check "$name: the holder check names port_state, which holds the port" \
            has_words "$holders" port_state
        ;;
    *) check "$name: the holder check names no port_state" lacks_word "$holders" port_state ;;
    esac
    check "$name: the run ends within ${facts[ROW_BOUND_S]} s" at_most "$seconds" "${facts[ROW_BOUND_S]}"
    board_row_checks "$which" "$name" "$3" "$passes" "$device"
}

# state_boot BOOT: the boot that runs the rows of port_states for BOOT (main, or console: with
# the kernel console on the port under test), and each row's checks. A UART driver has one
# kernel console: with it on the port under test, the init's own lines go to the board's console
# UART as a plain port. The kernel prints nothing there but the row's messages (loglevel 1):
# QEMU's PL011 can stop receiving for good when its FIFO fills while the port is closed.
state_boot() {
    local which=$1 limit words name row_boot pattern setup
    words=(loopback_dev="$device" loopback_run=states loopback_rows="$which"
        loopback_row_limit="${facts[ROW_LIMIT_S]}")
    limit=${facts[BOOT_LIMIT_MAIN_S]}
    if [ "$which" = console ]; then
        words=(--console "${board[uart]}" "${words[@]}" loglevel=1
            loopback_out="${board[console]%%,*}")
        limit=${facts[BOOT_LIMIT_CONSOLE_S]}
    fi
    # A board that skips every row of this boot has no boot of it.
    awk -v boot="$which" '$2 == boot { found = 1 } END { exit !found }' "$work/port_states" ||
        return 0
    board_line "$work/loop"
    board_boot "$which" "$limit" "${boot[line]}" "${words[@]}"
    while read -r name row_boot pattern setup; do
        if [ "$row_boot" = "$which" ]; then
            row_checks "$which" "$name" "$pattern" "$setup"
        fi
    done <"$work/port_states"
}

board_setup "$machine" "$program" "$cache" "$work"
board_modules slip # the line discipline of the ldisc row (N_SLIP, 1)
# The table as this board gives it (its descriptor's state_row).
board_state_rows >"$work/port_states"
holders_script >"$work/holders"
require "the README has a holder check" test -s "$work/holders"
board_initramfs "$here/init" "${boot[program]}=/bin/loopback_test" "$port_state=/bin/port_state" \
    "$work/port_states=/port_states" "$work/holders=/holders"
state_boot main
state_boot console
test_end
