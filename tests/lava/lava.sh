# Sourced by the LAVA tests (dispatcher_test.sh, lab_test.sh): an emulated board of the suite
# as a LAVA device, with board.sh's kernel, device tree and initramfs, its device type and
# dictionaries made from its descriptor (tests/board/boards/BOARD.board). A test calls, in this
# order:
#
#   lava_arguments BOARD PACKAGE DEVICE PASSES PLUG CACHE WORK
#       the tests' arguments: sets board, package, device, passes, cache and work (as absolute
#       paths) and exports LOOPBACK_PLUG; loads the board's descriptor; exits 77 (skipped) for
#       an endless build, or when DEVICE is one of the board's serial ports.
#   lava_setup
#       exits 77 (skipped) unless this is root and LAVA's dispatcher is installed (or what
#       board_setup needs); the board's files for PACKAGE (the .deb, what ships; built to open
#       DEVICE) in WORK:
#       lava_kernel, lava_dtb and lava_ramdisk (WORK/ramdisk.cpio.gz: LAVA's tftp deploy
#       unpacks its overlay into a ramdisk of that name), lava_console and lava_uart (the
#       board's console and UART under test); lava_device_type, the board's device type
#       (qemu-BOARD), made into WORK/device-types; lava_repository, a git repository of the test
#       definition (loopback.yaml, loopback.sh) as it is in this tree, for the jobs' "from:
#       git"; and the time limits: lava_test_minutes for the test action, lava_job_minutes for
#       the whole job.
#   lava_plug LINK
#       a loopback_plug (LOOPBACK_PLUG) serving the pseudo-terminal LINK, in the background
#       until lava_stop.
#   lava_device LINE DIR [LINK]
#       the board's device dictionary DIR/BOARD-LINE.jinja2 for LINE: plug, its line on the
#       plug whose pseudo-terminal's link is LINK (WORK/plug), or open, nothing attached; sets
#       lava_device_name to BOARD-LINE.
#   lava_job NAME NODE [TAG]
#       WORK/NAME.yaml, a job from job.jinja2 for the devices tagged TAG (none: any), whose
#       board's init makes NODE the link to the UART under test (DEVICE, for the program to
#       find it).
#   lava_expect NAME GOT WANT
#       a check that the results GOT (results.py's lines) are WANT.
#   lava_started PID
#       counts PID (a timeout around a service) among what lava_stop ends.
#   lava_end
#       the test's end: exits 1 if a check failed, else 0.
#   lava_stop
#       ends each counted process, last first: SIGINT, which timeout passes on, then after 15 s
#       SIGKILL to the timeout's process group; set as the EXIT trap by lava_setup.
#
# Every wait is bounded. fail and board_skip come from board.sh.

lava_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$lava_here/../lib/board.sh"
lava_pids=()

lava_arguments() {
    board=$1 package=$(realpath "$2") device=$3 passes=$4
    LOOPBACK_PLUG=$(realpath "$5")
    export LOOPBACK_PLUG
    cache=$(realpath -m "$6") work=$(realpath -m "$7")
    [ "$passes" -gt 0 ] || board_skip "an endless build (LOOPBACK_PASSES 0) gives no verdict"
    board_load "$board"
    case " $board_serial_ports " in *" ${device#/dev/} "*)
        board_skip "the build's node $device is one of the board's serial ports"
        ;;
    esac
}

lava_setup() {
    [ "$(id -u)" -eq 0 ] ||
        board_skip "LAVA's dispatcher runs as root (its files are under /var/lib/lava)"
    local tool
    for tool in lava-run in.tftpd git python3; do
        command -v "$tool" >/dev/null || board_skip "$tool is not installed (.ci/install-deps)"
    done
    trap lava_stop EXIT
    board_setup "$board" "$package" "$cache" "$work"
    board_initramfs "$lava_here/../board/init" "$board_program=/usr/bin/loopback_test"
    lava_ramdisk=$board_work/ramdisk.cpio.gz
    mv "$board_initrd" "$lava_ramdisk"
    lava_kernel=$board_kernel_file lava_dtb=$board_dtb_file
    lava_console=$board_console lava_uart=$board_uart
    lava_device_type=qemu-$board
    mkdir -p "$work/device-types"
    "$lava_here/../lib/render.py" --board "$board" "$lava_here" device-type.jinja2 \
        >"$work/device-types/$lava_device_type.jinja2"
    # The test action runs the program once (with -s), at its longest with every send failing;
    # the job deploys, boots (lib.sh's boot_limit) and runs the test.
    lava_test_minutes=$(minutes "$(stage_limit "$(run_seconds "$passes" 1)")")
    lava_boot_minutes=$(minutes "$(stage_limit "$LOOPBACK_BOOT_S")")
    lava_job_minutes=$((lava_test_minutes + 2 * lava_boot_minutes + 1))
    lava_definitions
}

# minutes SECONDS: SECONDS in whole minutes, rounded up.
minutes() {
    echo $((($1 + 59) / 60))
}

# lava_definitions: the test definition as it is in this tree, committed to a repository of
# its own (the tree's files may not be committed yet).
lava_definitions() {
    lava_repository=$board_work/definitions
    rm -rf "$lava_repository"
    mkdir -p "$lava_repository/tests/lava"
    cp "$lava_here/loopback.yaml" "$lava_here/loopback.sh" "$lava_repository/tests/lava/"
    git -C "$lava_repository" init -q
    git -C "$lava_repository" add .
    git -C "$lava_repository" -c user.name=loopback -c user.email=loopback@localhost \
        commit -q -m "the test definition"
}

lava_started() {
    lava_pids+=("$1")
}

lava_plug() {
    rm -f "$1"
    timeout -s INT -k 5 600 "$LOOPBACK_PLUG" "$1" >/dev/null &
    lava_started $!
    local tries
    for tries in $(seq 50); do
        [ -L "$1" ] && return 0
        sleep 0.1
    done
    fail "loopback_plug made no link $1"
    lava_end
}

lava_device() {
    local link=
    [ "$1" = plug ] && link=${3:-$work/plug}
    lava_device_name=$board-$1
    mkdir -p "$2"
    "$lava_here/../lib/render.py" "$lava_here" device.jinja2 board="$board" link="$link" \
        >"$2/$lava_device_name.jinja2"
}

lava_job() {
    local name=$1 node=$2 tags=[]
    [ $# -gt 2 ] && tags=[$3]
    "$lava_here/../lib/render.py" "$lava_here" job.jinja2 name="$name" tags="$tags" \
        device_type="$lava_device_type" kernel="$lava_kernel" dtb="$lava_dtb" \
        ramdisk="$lava_ramdisk" console="$lava_console" uart="$lava_uart" node="$node" \
        device="$device" repository="$lava_repository" test_minutes="$lava_test_minutes" \
        boot_minutes="$lava_boot_minutes" job_minutes="$lava_job_minutes" >"$board_work/$name.yaml"
}

lava_expect() {
    [ "$2" = "$3" ] || fail "$1: the results are
$2
expected
$3"
}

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

lava_end() {
    [ "$failures" -eq 0 ] || exit 1
    echo "LAVA test passed"
    exit 0
}
