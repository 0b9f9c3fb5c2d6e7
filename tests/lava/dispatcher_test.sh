#!/usr/bin/env bash
# usage: dispatcher_test.sh BOARD PACKAGE DEVICE PASSES PLUG CACHE_DIR WORK_DIR
#
# The loopback test definition through LAVA's dispatcher alone: lava-run with a device file
# rendered from the board's device dictionaries and a job from job.jinja2, on the emulated BOARD
# (tests/board/boards/BOARD.board) that boots the loopback_test of PACKAGE (the .deb; built to
# open DEVICE for PASSES passes). PLUG is a loopback_plug for this machine. Each job's results,
# read from its log (lava-run exits 0 whatever the verdict), must be those of its row below, and
# its log must say what they mean; lava-run is stopped at the test's fact JOB_LIMIT_S. Kernel and
# busybox are cached in CACHE_DIR (tests/lib/board.sh). Skipped (77) when this is not root,
# LAVA's dispatcher, qemu-system-arm or the packages are not to be had, for an endless build, or
# when DEVICE is one of the board's own ports.
set -euo pipefail

# shellcheck source=tests/lava/lava.sh
source "$(dirname "$0")/lava.sh"

# job_table: each job: its name, the device dictionary (plug, open), the node the board's init links to the
# UART, the results it must give ("|" for a line break) and what its log must say ("" for
# nothing). plug_missing is the plug-fitted board with no plug process on the worker: QEMU
# cannot open its line, so the job ends incomplete as an infrastructure error, with no verdict.
# The armmp kernel makes /dev/ttyS0 to /dev/ttyS3 itself (the 8250 driver's legacy ports, none of
# them a UART on a board without one): a build for one of those finds its node, which cannot be
# opened.
job_table() {
    local device=${lava[device]} missing
    case $device in
    /dev/ttyS[0-3]) missing="status 255: $device is there but could not be opened" ;;
    *) missing="status 255: $device, the node loopback_test opens, is missing on the board" ;;
    esac
    cat <<EOF
plug_fitted	plug	$device	job pass|loopback-verdict pass|loopback-exit-status pass 0|loopback-status-digit pass 0	passed: every byte came back unchanged
line_open	open	$device	job pass|loopback-verdict fail|loopback-exit-status pass 254|loopback-status-digit pass 1	not passed: 
no_device_node	open	/dev/ttyLOOPBACK_ELSEWHERE	job pass|loopback-verdict fail|loopback-exit-status fail 255|loopback-status-digit skip	$missing
plug_missing	plug	$device	job fail Infrastructure	
EOF
}

# run_job NAME LINE NODE: one job through lava-run, its log in WORK/NAME.log.
run_job() {
    local name=$1 line=$2 node=$3 link=${lava[work]}/plug started status=0
    [ "$name" = plug_missing ] && link=${lava[work]}/no-plug
    lava_device "$line" "${lava[work]}/devices" "$link"
    "$lava_here/../lib/render.py" \
        "${lava[work]}/devices:${lava[work]}/device-types:/usr/share/lava-server/device-types" \
        "${lava[device_name]}.jinja2" >"${lava[work]}/$name.device.yaml"
    lava_job "$name" "$node"
    rm -rf "${lava[work]}/$name.output"
    started=$(date +%s)
    timeout -k 30 "${facts[JOB_LIMIT_S]}" lava-run --job-id "loopback-$$-$name" \
        --output-dir "${lava[work]}/$name.output" --device "${lava[work]}/$name.device.yaml" \
        "${lava[work]}/$name.yaml" >"${lava[work]}/$name.log" 2>&1 || status=$?
    note "$name: lava-run ended with status $status in $(($(date +%s) - started)) s"
}

# says NAME TEXT: a line of the board's console that the test definition printed, in job NAME's
# log, says "loopback: TEXT".
says() {
    grep -q "\"lvl\": \"target\", \"msg\": \"loopback: $2" "${lava[work]}/$1.log" && return 0
    echo "no line 'loopback: $2'"
    return 1
}

# job_logs: the end of each job's log, for a failed check.
job_logs() {
    local name
    while IFS=$'\t' read -r name _; do
        echo "----- lava-run's log, $name -----"
        sed -n 's/.*"lvl": "\(target\|error\|results\)", "msg": \(.*\)}$/\1: \2/p' \
            "${lava[work]}/$name.log" | tail -n 60
    done < <(job_table)
}

lava_arguments "$@"
lava_setup
lava_plug "${lava[work]}/plug"
while IFS=$'\t' read -r name line node want log_says; do
    run_job "$name" "$line" "$node"
    check "$name: the job's results" \
        results_are "$("$lava_here/results.py" log "${lava[work]}/$name.log")" "$want"
    [ -z "$log_says" ] || check "$name: the log says '$log_says'" says "$name" "$log_says"
done < <(job_table)
[ "$failures" -eq 0 ] || job_logs
test_end
