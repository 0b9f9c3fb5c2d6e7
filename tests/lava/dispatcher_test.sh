#!/usr/bin/env bash
# usage: dispatcher_test.sh BOARD PACKAGE DEVICE PASSES PLUG CACHE_DIR WORK_DIR
#
# The loopback test definition through LAVA's dispatcher alone: lava-run with a device file
# rendered from the board's device dictionaries and a job from job.jinja2, on the emulated BOARD
# (tests/board/boards/BOARD.board) that boots the loopback_test of PACKAGE (the .deb; built to
# open DEVICE for PASSES passes). PLUG is a loopback_plug for this machine. Each job's results,
# read from its log (lava-run exits 0 whatever the verdict), must be those of its row below.
# Kernel and busybox are cached in CACHE_DIR (board.sh). Exits 77 (skipped) when this is not
# root, LAVA's dispatcher, qemu-system-arm or the packages are not to be had, for an endless
# build, or when DEVICE is one of the board's own ports.
set -euo pipefail

source "$(dirname "$0")/lava.sh"
lava_arguments "$@"

lava_setup
# lava-run ends each job within its timeouts (job.jinja2); this bounds it too.
limit=$((lava_job_minutes * 60 + 30))

# Each job: its name, the device dictionary (plug, open), the node the board's init links to the
# UART and the results it must give ("|" for a line break). plug_missing is the plug-fitted
# board with no plug process on the worker: QEMU cannot open its line, so the job ends
# incomplete as an infrastructure error, with no verdict. The board without the program's node
# says so.
jobs=(
    "plug_fitted plug $device job pass|loopback-verdict pass|loopback-exit-status pass 0|loopback-status-digit pass 0"
    "line_open open $device job pass|loopback-verdict fail|loopback-exit-status pass 254|loopback-status-digit pass 1"
    "no_device_node open /dev/ttyLOOPBACK_ELSEWHERE job pass|loopback-verdict fail|loopback-exit-status fail 255|loopback-status-digit skip"
    "plug_missing plug $device job fail Infrastructure"
)

# run_job NAME LINE NODE WANT...: one job through lava-run and its results.
run_job() {
    local name=$1 line=$2 node=$3
    shift 3
    local link=$work/plug
    [ "$name" = plug_missing ] && link=$work/no-plug
    lava_device "$line" "$work/devices" "$link"
    "$lava_here/../lib/render.py" \
        "$work/devices:$work/device-types:/usr/share/lava-server/device-types" \
        "$lava_device_name.jinja2" >"$work/$name.device.yaml"
    lava_job "$name" "$node"
    rm -rf "$work/$name.output"
    local started status=0
    started=$(date +%s)
    timeout -k 30 "$limit" lava-run --job-id "loopback-$$-$name" --output-dir "$work/$name.output" \
        --device "$work/$name.device.yaml" "$work/$name.yaml" >"$work/$name.log" 2>&1 || status=$?
    echo "$name: lava-run ended with status $status in $(($(date +%s) - started)) s"
    lava_expect "$name" "$("$lava_here/results.py" log "$work/$name.log")" "$(tr '|' '\n' <<<"$*")"
}

# A line of the board's console that the test definition printed, in job NAME's log.
says() {
    grep -q "\"lvl\": \"target\", \"msg\": \"loopback: $2" "$work/$1.log" ||
        fail "$1: the log does not say 'loopback: $2'"
}

lava_plug "$work/plug"
for job in "${jobs[@]}"; do
    run_job $job
done
says plug_fitted "passed: every byte came back unchanged"
says line_open "not passed: "
# The armmp kernel makes /dev/ttyS0 to /dev/ttyS3 itself (the 8250 driver's legacy ports,
# none of them a UART on a board without one): a build for one of those finds its node, which
# cannot be opened.
case $device in
/dev/ttyS[0-3]) says no_device_node "status 255: $device is there but could not be opened" ;;
*) says no_device_node "status 255: $device, the node loopback_test opens, is missing on the board" ;;
esac

if [ "$failures" -gt 0 ]; then
    for job in "${jobs[@]}"; do
        echo "----- lava-run's log, ${job%% *} -----"
        sed -n 's/.*"lvl": "\(target\|error\|results\)", "msg": \(.*\)}$/\1: \2/p' \
            "$work/${job%% *}.log" | tail -n 60
    done
fi
lava_end
