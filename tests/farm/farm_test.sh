#!/usr/bin/env bash
# usage: farm_test.sh emulated|real BOARD PACKAGE DEVICE PASSES CACHE_DIR WORK_DIR JUNIT_XML
#
# Runs test_loopback.py through labgrid's pytest plugin, in its local mode, against the emulated
# BOARD (tests/board/boards/BOARD.board) booting the loopback_test of PACKAGE (the .deb; built
# to open DEVICE for PASSES passes) at /usr/bin/loopback_test, and writes pytest's JUnit XML to
# JUNIT_XML:
# - emulated: labgrid's QEMUDriver boots the board (ShellStrategy), with the environment file
#   that emulated-board.yaml.jinja2 makes from the board's descriptor (WORK_DIR/BOARD.yaml);
#   the board's first three serial ports are the port under test, looped back, a port with
#   nothing attached, and the console;
# - real: real-board.yaml, the environment of a board that is up already, its console through
#   RawSerialPort: here BOARD stands in, booted by this script, with its first four serial ports
#   unused (board.sh's console file), looped back through a FIFO, with nothing attached, and
#   its shell's console on a pseudo-terminal.
# Kernel and busybox are cached in CACHE_DIR (board.sh). Exits 77 (skipped) when
# qemu-system-arm, the packages or Debian's python3-labgrid (for /usr/bin/python3) are not to be
# had, or when DEVICE is one of the board's ports here.
set -euo pipefail

kind=$1 board=$2 device=$4 passes=$5
package=$(realpath "$3") cache=$(realpath -m "$6") work=$(realpath -m "$7")
junit=$(realpath -m "$8")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/board.sh"

/usr/bin/python3 -c 'import labgrid, pytest' 2>/dev/null ||
    board_skip "python3-labgrid is not installed for /usr/bin/python3"
[ "$passes" -gt 0 ] || board_skip "an endless build (LOOPBACK_PASSES 0) gives no verdict"

board_setup "$board" "$package" "$cache" "$work"
read -ra ports <<<"$board_serial_ports"
case $kind in
emulated)
    [ ${#ports[@]} -ge 3 ] && [ -n "$board_cpu" ] ||
        board_skip "board $board has fewer than three serial ports or no cpu for labgrid"
    loopback_port=/dev/${ports[0]} open_port=/dev/${ports[1]} console=/dev/${ports[2]}
    environment=$work/$board.yaml
    ;;
real)
    [ ${#ports[@]} -ge 4 ] || board_skip "board $board has fewer than four serial ports"
    loopback_port=/dev/${ports[1]} open_port=/dev/${ports[2]} console=/dev/${ports[3]}
    environment=$here/real-board.yaml
    ;;
*)
    echo "unknown kind $kind"
    exit 2
    ;;
esac
# The init would make such a node a link to the port under test.
case " $loopback_port $open_port $console " in *" $device "*)
    board_skip "the build's node $device is a port of the board here"
    ;;
esac
board_initramfs "$here/../board/init" "$board_program=/usr/bin/loopback_test"

# pytest ends within this many seconds: the board's boot, and its runs (with the plug fitted,
# and with nothing attached, every echo missing), three times at their longest; a run on the
# board within run_limit. The real board's boot lives a little longer.
limit=$(boot_limit "$passes" 0 3)
run_limit=$(stage_limit "$(run_seconds "$passes" 1)")

# start_real_board: boots the real board's stand-in in the background (board_pid) and exports
# the real-board environment's template values; LG_CONSOLE is the pseudo-terminal QEMU names.
start_real_board() {
    local pty=
    board_console=${console#/dev/}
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
    export LG_CONSOLE=$pty LG_BOARD_CONSOLE=$console
    export LG_LOOPBACK_PORT=$loopback_port LG_OPEN_PORT=$open_port
    export LG_LOOPBACK_DEVICE=$device LG_LOOPBACK_PASSES=$passes LG_LOOPBACK_RUN_LIMIT=$run_limit
}

if [ "$kind" = emulated ]; then
    "$here/../lib/render.py" --board "$board" "$here" emulated-board.yaml.jinja2 \
        kernel="$board_kernel_file" dtb="$board_dtb_file" initrd="$board_initrd" \
        device="$device" passes="$passes" run_limit="$run_limit" >"$environment"
else
    start_real_board
fi

# SIGINT first, so that pytest ends the session (and labgrid its QEMU) and writes its XML.
rm -rf "$work/log"
status=0
PYTHONDONTWRITEBYTECODE=1 timeout -s INT -k 15 "$limit" /usr/bin/python3 -m pytest \
    -p no:cacheprovider --rootdir "$here" -v --lg-env "$environment" \
    --lg-log "$work/log" --junitxml "$junit" -o junit_suite_name="$kind-$board" "$here" ||
    status=$?

if [ "$kind" = real ]; then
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
