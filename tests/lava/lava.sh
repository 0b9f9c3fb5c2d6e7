# Sourced by the LAVA tests (dispatcher_test.sh, lab_test.sh): an emulated board of the suite
# as a LAVA device, with the boot library's kernel, device tree and initramfs (tests/lib/board.sh),
# its device type and dictionaries made from its descriptor (tests/board/boards/BOARD.board). A
# test calls lava_arguments, then lava_setup, then the others.
#
# Reads: the boot library's board and boot; the test's facts TEST_MINUTES, BOOT_MINUTES and
#        JOB_MINUTES (tests/lava/CMakeLists.txt: the job's time limits).
# Sets:  lava (the test's arguments and what lava_setup made: lava[package device passes cache
#        work] as absolute paths; lava[kernel dtb ramdisk] the board's files, the ramdisk named
#        ramdisk.cpio.gz, as LAVA's tftp deploy unpacks its overlay into a ramdisk of that name;
#        lava[device_type], the board's device type, qemu-BOARD, made into WORK/device-types;
#        lava[repository], a git repository of the test definition, loopback.yaml and
#        loopback.sh, as it is in this tree, for the jobs' "from: git"; lava[device_name], the
#        last device dictionary's), lava_here (this directory), lava_pids (what lava_stop ends)
#        and LOOPBACK_PLUG (exported: the plug for this machine).
# Every wait is bounded.
# shellcheck shell=bash

lava_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/lib/board.sh
source "$lava_here/../lib/board.sh"
declare -gA lava=()
lava_pids=()

# lava_arguments BOARD PACKAGE DEVICE PASSES PLUG CACHE WORK: the tests' arguments into lava;
# loads the board's descriptor; skips the test for an endless build, or when DEVICE is one of the
# board's serial ports.
lava_arguments() {
    lava=([package]="$(realpath "$2")" [device]="$3" [passes]="$4" [cache]="$(realpath -m "$6")"
        [work]="$(realpath -m "$7")")
    LOOPBACK_PLUG=$(realpath "$5")
    export LOOPBACK_PLUG
    [ "$4" -gt 0 ] || board_skip "an endless build (LOOPBACK_PASSES 0) gives no verdict"
    board_load "$1"
    case " ${board[serial_ports]} " in *" ${3#/dev/} "*)
        board_skip "the build's node $3 is one of the board's serial ports"
        ;;
    esac
}

# lava_setup: skips the test unless this is root and LAVA's dispatcher is installed (or what
# board_setup needs); the board's files for the package (the .deb, what ships; built to open
# DEVICE) in WORK, its device type, and the test definition's repository. Sets lava_stop as the
# EXIT trap.
lava_setup() {
    [ "$(id -u)" -eq 0 ] ||
        board_skip "LAVA's dispatcher runs as root (its files are under /var/lib/lava)"
    local tool
    for tool in lava-run in.tftpd git python3; do
        command -v "$tool" >/dev/null || board_skip "$tool is not installed (.ci/install-deps)"
    done
    trap lava_stop EXIT
    board_setup "${board[name]}" "${lava[package]}" "${lava[cache]}" "${lava[work]}"
    board_initramfs "$lava_here/../board/init" "${boot[program]}=/usr/bin/loopback_test"
    lava[ramdisk]=${lava[work]}/ramdisk.cpio.gz
    mv "${boot[initrd]}" "${lava[ramdisk]}"
    lava[kernel]=${boot[kernel]} lava[dtb]=${boot[dtb]}
    lava[device_type]=qemu-${board[name]}
    mkdir -p "${lava[work]}/device-types"
    "$lava_here/../lib/render.py" --board "${board[name]}" "$lava_here" device-type.jinja2 \
        serial="$(board_serials stdio chardev:line | tr '\n' ' ')" \
        >"${lava[work]}/device-types/${lava[device_type]}.jinja2"
    lava_definitions
}

# lava_definitions: the test definition as it is in this tree, committed to a repository of
# its own (the tree's files may not be committed yet).
lava_definitions() {
    lava[repository]=${lava[work]}/definitions
    rm -rf "${lava[repository]}"
    mkdir -p "${lava[repository]}/tests/lava"
    cp "$lava_here/loopback.yaml" "$lava_here/loopback.sh" "${lava[repository]}/tests/lava/"
    git -C "${lava[repository]}" init -q
    git -C "${lava[repository]}" add .
    git -C "${lava[repository]}" -c user.name=loopback -c user.email=loopback@localhost \
        commit -q -m "the test definition"
}

# lava_started PID: counts PID (a timeout around a service) among what lava_stop ends.
lava_started() {
    lava_pids+=("$1")
}

# lava_plug LINK: a loopback_plug (LOOPBACK_PLUG) serving the pseudo-terminal LINK, in the
# background until lava_stop; the test's end if it makes no LINK.
lava_plug() {
    rm -f "$1"
    timeout -s INT -k 5 600 "$LOOPBACK_PLUG" "$1" >/dev/null &
    lava_started $!
    require "loopback_plug makes $1" wait_for_link "$1"
}

# wait_for_link LINK: LINK appears within 5 s.
wait_for_link() {
    local tries
    for tries in $(seq 50); do
        [ -L "$1" ] && return 0
        sleep 0.1
    done
    echo "no $1 after $tries tries"
    return 1
}

# lava_device LINE DIR [LINK]: the board's device dictionary DIR/BOARD-LINE.jinja2 for LINE:
# plug, its line on the plug whose pseudo-terminal's link is LINK (WORK/plug), or open, nothing
# attached; sets lava[device_name] to BOARD-LINE.
lava_device() {
    local link=
    [ "$1" = plug ] && link=${3:-${lava[work]}/plug}
    lava[device_name]=${board[name]}-$1
    mkdir -p "$2"
    "$lava_here/../lib/render.py" "$lava_here" device.jinja2 board="${board[name]}" link="$link" \
        >"$2/${lava[device_name]}.jinja2"
}

# lava_job NAME NODE [TAG]: WORK/NAME.yaml, a job from job.jinja2 for the devices tagged TAG
# (none: any), whose board's init makes NODE the link to the UART under test (DEVICE, for the
# program to find it), with the kernel command line of the boot library's board_cmdline.
lava_job() {
    local name=$1 node=$2 tags=[]
    [ $# -gt 2 ] && tags=[$3]
    "$lava_here/../lib/render.py" "$lava_here" job.jinja2 name="$name" tags="$tags" \
        device_type="${lava[device_type]}" kernel="${lava[kernel]}" dtb="${lava[dtb]}" \
        ramdisk="${lava[ramdisk]}" device="${lava[device]}" repository="${lava[repository]}" \
        cmdline="$(board_cmdline --loud loopback_run=shell loopback_dev="$node")" \
        test_minutes="${facts[TEST_MINUTES]}" boot_minutes="${facts[BOOT_MINUTES]}" \
        job_minutes="${facts[JOB_MINUTES]}" >"${lava[work]}/$name.yaml"
}

# results_are GOT WANT: the results GOT (results.py's lines) are WANT ("|" for a line break).
results_are() {
    same "$1" "$(tr '|' '\n' <<<"$2")"
}

# lava_stop: ends each counted process, last first: SIGINT, which timeout passes on, then after
# 15 s SIGKILL to the timeout's process group.
lava_stop() {
    local i pid tries
    for ((i = ${#lava_pids[@]} - 1; i >= 0; i--)); do
        pid=${lava_pids[i]}
        kill -INT "$pid" 2>/dev/null || continue
        for tries in $(seq 150); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- -"$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    lava_pids=()
}
