#!/usr/bin/env bash
# usage: farm_test.sh ENVIRONMENT PACKAGE DEVICE PASSES CACHE_DIR WORK_DIR JUNIT_XML
#
# Runs test_loopback.py through labgrid's pytest plugin, in its local mode, with the environment
# file ENVIRONMENT.yaml beside this script, against an emulated board that boots the
# loopback_test of PACKAGE (the .deb; built to open DEVICE for PASSES passes) at
# /usr/bin/loopback_test, and writes pytest's JUnit XML to JUNIT_XML:
# - vexpress-a15, orangepi-pc: labgrid's QEMUDriver boots the board (ShellStrategy);
# - real-board: the environment of a board that is up already, its console through
#   RawSerialPort: here a vexpress-a15 that this script boots, its shell's console on a
#   pseudo-terminal and its port under test looped back through a FIFO.
# Kernel and busybox are cached in CACHE_DIR (board.sh). Exits 77 (skipped) when
# qemu-system-arm, the packages or Debian's python3-labgrid (for /usr/bin/python3) are not to be
# had, or when DEVICE is one of the board's own ports.
set -euo pipefail

environment=$1 device=$3 passes=$4
package=$(realpath "$2") cache=$(realpath -m "$5") work=$(realpath -m "$6")
junit=$(realpath -m "$7")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../board/board.sh"

# pytest ends within this many seconds (a session takes 20 to 40 with 40 passes): the board's
# boot, and its runs (with the plug fitted, and with nothing attached, every echo missing), a
# few times over. The real board's boot lives a little longer.
limit=$(awk -v s="$(run_seconds "$passes")" 'BEGIN { printf "%d", 60 + 4 * s }')

# The real board's UARTs here: ttyAMA0 unused (board.sh's console file), ttyAMA1 the looped-back
# line, ttyAMA2 nothing attached, ttyAMA3 the console, on a pseudo-terminal. The kernel takes
# one console per driver, so the shell's console is the only one.
real_loopback_port=/dev/ttyAMA1 real_open_port=/dev/ttyAMA2 real_console=/dev/ttyAMA3

# board_ports: the ports the environment names on the board, one a line.
board_ports() {
    if [ "$environment" = real-board ]; then
        printf '%s\n' "$real_loopback_port" "$real_open_port" "$real_console"
    else
        sed -n 's/^ *\(loopback_port\|open_port\|console\): \(\/dev\/.*\)$/\2/p' \
            "$here/$environment.yaml"
    fi
}

# start_real_board: boots the real board's stand-in in the background (board_pid) and exports
# the real-board environment's template values; LG_CONSOLE is the pseudo-terminal QEMU names.
start_real_board() {
    local pty=
    board_console=${real_console#/dev/}
    board_line "$work/loop"
    board_start real-board $((limit + 10)) "$board_looped" loopback_run=shell \
        loopback_dev="$device" -- -serial null -serial pty >"$work/qemu.log" 2>&1
    for _ in $(seq 100); do
        pty=$(sed -n 's/^char device redirected to \(\/dev\/pts\/[0-9]*\) (label serial3)$/\1/p' \
            "$work/qemu.log")
        [ -n "$pty" ] && break
        kill -0 "$board_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$pty" ]; then
        cat "$work/qemu.log"
        kill "$board_pid" 2>/dev/null || true
        fail "real-board: QEMU named no pseudo-terminal"
        board_end
    fi
    export LG_CONSOLE=$pty LG_BOARD_CONSOLE=$real_console
    export LG_LOOPBACK_PORT=$real_loopback_port LG_OPEN_PORT=$real_open_port
}

/usr/bin/python3 -c 'import labgrid, pytest' 2>/dev/null ||
    board_skip "python3-labgrid is not installed for /usr/bin/python3"
[ "$passes" -gt 0 ] || board_skip "an endless build (LOOPBACK_PASSES 0) gives no verdict"
case $environment in
vexpress-a15 | real-board) machine=vexpress ;;
orangepi-pc) machine=orangepi ;;
*)
    echo "unknown environment $environment"
    exit 2
    ;;
esac
# The init would make such a node a link to the port under test.
! board_ports | grep -qxF "$device" ||
    board_skip "the build's node $device is a port of the $environment environment"

board_setup "$machine" "$package" "$cache" "$work"
board_initramfs "$here/../board/init" "$board_program=/usr/bin/loopback_test"

export LG_KERNEL=$board_kernel LG_DTB=$board_dtb LG_INITRD=$board_initrd
export LG_LOOPBACK_DEVICE=$device LG_LOOPBACK_PASSES=$passes
[ "$environment" = real-board ] && start_real_board

# SIGINT first, so that pytest ends the session (and labgrid its QEMU) and writes its XML.
rm -rf "$work/log"
status=0
PYTHONDONTWRITEBYTECODE=1 timeout -s INT -k 15 "$limit" /usr/bin/python3 -m pytest \
    -p no:cacheprovider --rootdir "$here" -v --lg-env "$here/$environment.yaml" \
    --lg-log "$work/log" --junitxml "$junit" -o junit_suite_name="$environment" "$here" ||
    status=$?

if [ "$environment" = real-board ]; then
    kill "$board_pid" 2>/dev/null || true
    wait "$board_pid" 2>/dev/null || true
fi
echo "JUnit XML: $junit"
if [ "$status" -ne 0 ]; then
    for log in "$work"/log/console_*; do
        [ -f "$log" ] || continue
        echo "----- labgrid's console log, $(basename "$log") -----"
        tr -d '\r' <"$log"
    done
    echo "pytest ended with status $status (124: not within $limit s)"
fi
exit "$status"
