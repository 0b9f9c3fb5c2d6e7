# Sourced by the LAVA tests (dispatcher_test.sh, lab_test.sh): the emulated vexpress-a15 as a
# LAVA device, with board.sh's kernel, device tree and initramfs. A test calls, in this order:
#
#   lava_arguments PACKAGE DEVICE PASSES PLUG CACHE WORK
#       the tests' arguments: sets package, device, passes, cache and work (as absolute paths)
#       and exports LOOPBACK_PLUG; exits 77 (skipped) for an endless build, or when DEVICE is one
#       of the board's UARTs.
#   lava_setup PACKAGE DEVICE CACHE WORK
#       exits 77 (skipped) unless this is root and LAVA's dispatcher is installed (or what
#       board_setup needs); the board's files for PACKAGE (the .deb, what ships; built to open
#       DEVICE) in WORK:
#       lava_kernel, lava_dtb and lava_ramdisk (WORK/ramdisk.cpio.gz: LAVA's tftp deploy
#       unpacks its overlay into a ramdisk of that name), lava_console and lava_uart (the
#       board's console and UART under test); and lava_repository, a git repository of the
#       test definition (loopback.yaml, loopback.sh) as it is in this tree, for the jobs'
#       "from: git".
#   lava_plug LINK
#       a loopback_plug (LOOPBACK_PLUG) serving the pseudo-terminal LINK, in the background
#       until lava_stop.
#   lava_device NAME PLUG_LINK DIR
#       the device dictionary devices/NAME.jinja2 as DIR/NAME.jinja2, its plug's link
#       PLUG_LINK.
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
source "$lava_here/../board/board.sh"
lava_pids=()

lava_arguments() {
    package=$(realpath "$1") device=$2 passes=$3
    LOOPBACK_PLUG=$(realpath "$4")
    export LOOPBACK_PLUG
    cache=$(realpath -m "$5") work=$(realpath -m "$6")
    [ "$passes" -gt 0 ] || board_skip "an endless build (LOOPBACK_PASSES 0) gives no verdict"
    case $device in
    /dev/ttyAMA*) board_skip "the build's node $device is one of the board's UARTs" ;;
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
    lava_program_device=$2
    board_setup vexpress "$1" "$3" "$4"
    board_initramfs "$lava_here/../board/init" "$board_program=/usr/bin/loopback_test"
    lava_ramdisk=$board_work/ramdisk.cpio.gz
    mv "$board_initrd" "$lava_ramdisk"
    lava_kernel=$board_kernel lava_dtb=$board_dtb
    lava_console=$board_console lava_uart=$board_uart
    lava_definitions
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
    local name=$1 link=$2 dir=$3
    mkdir -p "$dir"
    sed "s|'serial,path=[^']*'|'serial,path=$link'|" "$lava_here/devices/$name.jinja2" \
        >"$dir/$name.jinja2"
}

lava_job() {
    local name=$1 node=$2 tags=[]
    [ $# -gt 2 ] && tags=[$3]
    "$lava_here/render.py" "$lava_here" job.jinja2 name="$name" tags="$tags" \
        kernel="$lava_kernel" dtb="$lava_dtb" ramdisk="$lava_ramdisk" \
        console="$lava_console" uart="$lava_uart" node="$node" device="$lava_program_device" \
        repository="$lava_repository" >"$board_work/$name.yaml"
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
