#!/usr/bin/env bash
# usage: farm_test.sh emulated|real BOARD PACKAGE DEVICE PASSES CACHE_DIR WORK_DIR JUNIT_XML
#
# Runs test_loopback.py through labgrid's pytest plugin, in its local mode, against the emulated
# BOARD (tests/board/boards/BOARD.board) booting the loopback_test of PACKAGE (the .deb; built
# to open DEVICE for PASSES passes) at /usr/bin/loopback_test, writes pytest's JUnit XML to
# JUNIT_XML, and checks each of its cases by name:
# - emulated: labgrid's QEMUDriver boots the board (ShellStrategy), with the environment file
#   that emulated-board.yaml.jinja2 makes from the board's descriptor (WORK_DIR/BOARD.yaml);
#   the board's first three serial ports are the port under test, looped back, a port with
#   nothing attached, and the console;
# - real: real-board.yaml, the environment of a board that is up already, its console through
#   RawSerialPort: here BOARD stands in, booted by this script, with its first four serial ports
#   unused (the boot library's console file), looped back through a FIFO, with nothing
#   attached, and its shell's console on a pseudo-terminal.
# pytest is stopped at the test's fact SESSION_LIMIT_S, the stand-in at STAND_IN_LIMIT_S, and a
# run on the board counts as hung after RUN_LIMIT_S (tests/farm/CMakeLists.txt). Kernel and
# busybox are cached in CACHE_DIR (tests/lib/board.sh). Skipped (77) when qemu-system-arm, the
# packages or Debian's python3-labgrid (for /usr/bin/python3) are not to be had, or when DEVICE
# is one of the board's ports here.
set -euo pipefail

kind=$1 name=$2 device=$4 passes=$5
package=$(realpath "$3") cache=$(realpath -m "$6") work=$(realpath -m "$7")
junit=$(realpath -m "$8")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/board.sh
source "$here/../lib/board.sh"
run_limit=${facts[RUN_LIMIT_S]} limit=${facts[SESSION_LIMIT_S]}

# board_ports: the ports the environment names, from the board's serial ports: sets
# loopback_port, open_port, console and environment; skips the test for a board that has too
# few, or whose ports one is the build's node.
board_ports() {
    local ports
    read -ra ports <<<"${board[serial_ports]}"
    if [ "$kind" = emulated ]; then
        if [ ${#ports[@]} -lt 3 ] || [ -z "${board[cpu]}" ]; then
            board_skip "board $name has fewer than three serial ports or no cpu for labgrid"
        fi
        loopback_port=/dev/${ports[0]} open_port=/dev/${ports[1]} console=/dev/${ports[2]}
        environment=$work/$name.yaml
    else
        [ ${#ports[@]} -ge 4 ] || board_skip "board $name has fewer than four serial ports"
        loopback_port=/dev/${ports[1]} open_port=/dev/${ports[2]} console=/dev/${ports[3]}
        environment=$here/real-board.yaml
    fi
    # The init would make such a node a link to the port under test.
    case " $loopback_port $open_port $console " in *" $device "*)
        board_skip "the build's node $device is a port of the board here"
        ;;
    esac
}

# emulated_environment: the emulated board's environment file, from its descriptor, with the
# kernel command line of the boot library (board_cmdline) for labgrid's console and the port
# under test.
emulated_environment() {
    local options=
    [[ ${board[console]} != *,* ]] || options=,${board[console]#*,}
    "$here/../lib/render.py" --board "$name" "$here" emulated-board.yaml.jinja2 \
        kernel="${boot[kernel]}" dtb="${boot[dtb]}" initrd="${boot[initrd]}" \
        device="$device" passes="$passes" run_limit="$run_limit" \
        cmdline="$(board_cmdline --console "${console#/dev/}$options" \
            --uart "${loopback_port#/dev/}" loopback_run=shell loopback_dev="$device")" \
        >"$environment"
}

# qemu_pty: the pseudo-terminal that QEMU named for the stand-in's console (label serial3), once
# it has (at most 10 s).
qemu_pty() {
    local pty='' tries
    for tries in $(seq 100); do
        pty=$(sed -n 's/^char device redirected to \(\/dev\/pts\/[0-9]*\) (label serial3)$/\1/p' \
            "$work/qemu.log")
        [ -n "$pty" ] && break
        kill -0 "${boot[pid]}" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$pty" ] && echo "$pty" && return 0
    echo "no pseudo-terminal after $tries tries: $(cat "$work/qemu.log")"
    return 1
}

# start_real_board: boots the real board's stand-in in the background (boot[pid]) and exports
# the real-board environment's template values; LG_CONSOLE is the pseudo-terminal QEMU names.
start_real_board() {
    board_line "$work/loop"
    board_start real-board "${facts[STAND_IN_LIMIT_S]}" "${boot[line]}" \
        --console "${console#/dev/}" loopback_run=shell loopback_dev="$device" \
        -- -serial null -serial pty >"$work/qemu.log" 2>&1
    check "real-board: QEMU names the console's pseudo-terminal" qemu_pty
    if checks_failed; then
        stop_real_board
        test_end
        exit 1
    fi
    LG_CONSOLE=$(qemu_pty)
    export LG_CONSOLE LG_BOARD_CONSOLE=$console
    export LG_LOOPBACK_PORT=$loopback_port LG_OPEN_PORT=$open_port
    export LG_LOOPBACK_DEVICE=$device LG_LOOPBACK_PASSES=$passes LG_LOOPBACK_RUN_LIMIT=$run_limit
}

# stop_real_board: the stand-in's end.
stop_real_board() {
    kill "${boot[pid]}" 2>/dev/null || true
    wait "${boot[pid]}" 2>/dev/null || true
}

# run_pytest: the labgrid tests, stopped with SIGINT at their limit, so that pytest ends the
# session (and labgrid its QEMU) and writes its XML; sets status to pytest's.
run_pytest() {
    rm -rf "$work/log" "$junit"
    status=0
    PYTHONDONTWRITEBYTECODE=1 timeout -s INT -k 15 "$limit" /usr/bin/python3 -m pytest \
        -p no:cacheprovider --rootdir "$here" -v --lg-env "$environment" \
        --lg-log "$work/log" --junitxml "$junit" -o junit_suite_name="$kind-$name" "$here" ||
        status=$?
    note "JUnit XML: $junit"
}

# junit_cases: each case of pytest's JUnit XML, "NAME RESULT" a line (passed, failed, skipped).
junit_cases() {
    python3 - "$junit" <<'EOF'
import sys
import xml.etree.ElementTree as ElementTree
for case in ElementTree.parse(sys.argv[1]).iter("testcase"):
    result = "passed"
    for child, name in (("failure", "failed"), ("error", "failed"), ("skipped", "skipped")):
        if case.find(child) is not None:
            result = name
    print(case.get("name"), result)
EOF
}

# console_logs: labgrid's console logs, for a failed check.
console_logs() {
    local log
    for log in "$work"/log/console_*; do
        [ -f "$log" ] || continue
        echo "----- labgrid's console log, $(basename "$log") -----"
        tr -d '\r' <"$log"
    done
}

/usr/bin/python3 -c 'import labgrid, pytest' 2>/dev/null ||
    board_skip "python3-labgrid is not installed for /usr/bin/python3"
[ "$passes" -gt 0 ] || board_skip "an endless build (LOOPBACK_PASSES 0) gives no verdict"
board_setup "$name" "$package" "$cache" "$work"
board_ports
board_initramfs "$here/../board/init" "${boot[program]}=/usr/bin/loopback_test"
if [ "$kind" = emulated ]; then
    emulated_environment
else
    start_real_board
fi
run_pytest
[ "$kind" = emulated ] || stop_real_board
check "pytest ends within $limit s" test "$status" -ne 124
check "pytest wrote its JUnit XML" test -s "$junit"
while read -r case result; do
    check "$case" same "$result" passed
done < <(junit_cases 2>/dev/null)
check "pytest passed" same "$status" 0
[ "$failures" -eq 0 ] || console_logs
test_end
