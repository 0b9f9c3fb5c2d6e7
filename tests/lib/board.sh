# Sourced by the emulated-board tests: one way to fetch, assemble and boot a board under
# qemu-system-arm with busybox and the init beside this file. What a board is lives in its
# descriptor, boards/NAME.board (boards/defaults lists the fields); the jobs are split:
#   descriptor.sh reading a descriptor
#   debian.sh     Debian packages downloaded and unpacked once into the cache
#   kernel.sh     kernels built here from Debian's Linux source, cached
#   initramfs.sh  the initramfs: busybox, the init, the test's files, the kernel modules
#   qemu.sh       one boot at a time: its line, monitor, start, wait and console file
#   console.sh    what a boot's console says, and the test's end
# fail and the expected logs come from lib.sh. A test calls board_setup (or the steps it makes,
# in its order), then board_initramfs, then boots.
# The descriptor's fields (board_NAME) are set by name, in board_load (descriptor.sh).
# shellcheck shell=bash source-path=SCRIPTDIR disable=SC2154

board_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$board_here/lib.sh"
source "$board_here/descriptor.sh"
source "$board_here/debian.sh"
source "$board_here/kernel.sh"
source "$board_here/initramfs.sh"
source "$board_here/qemu.sh"
source "$board_here/console.sh"

# board_setup NAME PROGRAM CACHE WORK: the steps below in one, for a test of PROGRAM on board
# NAME: a static ARM build of loopback_test, or the .deb that holds it (what ships), unpacked
# into WORK; sets board_program to the binary.
board_setup() {
    board_priority
    board_dirs "$3" "$4"
    board_load "$1"
    board_require
    board_fetch
    board_prepare
    board_program=$2
    if [[ $board_program == *.deb ]]; then
        rm -rf "$board_work/package"
        dpkg-deb -x "$board_program" "$board_work/package"
        board_program=$board_work/package/usr/bin/loopback_test
    fi
}

# board_priority: as root, this test and what it starts (QEMU among them) run at the niceness
# LOOPBACK_BOARD_NICE (-10 unless set), above the machine's other work; 0 leaves the priority as
# it is (on a shared machine, say). An emulated UART answers only when QEMU runs: on a machine
# whose cores are busy, QEMU waiting for a core made echoes come after the run's echo wait, where
# a real UART's would not. Where renice is refused (root without CAP_SYS_NICE, as in a default
# container), this says so in one line and the test goes on.
board_priority() {
    local nice=${LOOPBACK_BOARD_NICE:--10} refused
    [ "$nice" != 0 ] && [ "$(id -u)" -eq 0 ] || return 0
    refused=$(renice -n "$nice" -p $$ 2>&1 >/dev/null) ||
        echo "board_priority: the priority was left as it was (renice -n $nice failed: ${refused%%$'\n'*})"
}

# board_dirs CACHE WORK: CACHE holds the downloads (the board tests share it), WORK this test's
# files.
board_dirs() {
    board_cache=$1 board_work=$2
    mkdir -p "$board_cache" "$board_work"
}

# board_skip REASON: prints REASON and exits 77 (skipped).
board_skip() {
    echo "SKIPPED: $*"
    exit 77
}

# board_need TOOL...: exits 77 (skipped) unless each TOOL is installed.
board_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || board_skip "$tool is not installed"
    done
}

# board_require: exits 77 (skipped) unless the board's QEMU, the tools every board needs and
# fdtput for a board whose device tree is edited are installed.
board_require() {
    board_need "${board_qemu:-qemu-system-arm}" cpio dpkg-deb apt-get gzip timeout flock
    [ ${#board_dtb_edit[@]} -eq 0 ] || board_need fdtput
}

# board_fetch: the board's kernel (with its device trees and modules) and busybox, fetched once
# into CACHE (the tests that run side by side take turns, one downloads), or the kernel built
# here, from the kernel cache. Exits 77 if they cannot be had.
board_fetch() {
    board_fetch_busybox "$board_busybox"
    case $board_kernel in
    debian) board_fetch_debian_kernel ;;
    built) kernel_built "$board_name" ;;
    *) board_skip "board $board_name: unknown kernel $board_kernel" ;;
    esac
}

# board_fetch_busybox ARCH: Debian's busybox-static:ARCH; sets board_busybox_file.
board_fetch_busybox() {
    debian_unpack "$board_cache/busybox-$1" "busybox-static:$1" ||
        board_skip "apt-get download of busybox-static:$1 failed (dpkg --add-architecture $1; apt-get update)"
    board_busybox_file=$board_cache/busybox-$1/root/bin/busybox
}

# board_fetch_debian_kernel: Debian's armmp kernel package; sets board_kernel_file,
# board_dtb_dir and board_modules_dir.
board_fetch_debian_kernel() {
    local package root=$board_cache/kernel-debian/root kernels trees
    if [ ! -f "$root/.complete" ]; then
        package=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
            sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
        [ -n "$package" ] ||
            board_skip "apt knows no linux-image-armmp:armhf (dpkg --add-architecture armhf; apt-get update)"
        debian_unpack "$board_cache/kernel-debian" "$package:armhf" ||
            board_skip "apt-get download of $package:armhf failed"
    fi
    kernels=("$root"/boot/vmlinuz-*-armmp) trees=("$root"/usr/lib/linux-image-*-armmp)
    board_kernel_file=${kernels[0]} board_dtb_dir=${trees[0]}
    board_modules_dir=$root/lib/modules
}

# board_prepare: what a boot of the board takes, from its descriptor and its kernel:
#   board_command  QEMU and the machine's arguments
#   board_attach   the arguments that put the line on the UART under test
#   board_dtb_file the device tree (empty: QEMU's own), a copy in WORK with the edits made
#   board_files    more FILE=PATH for the initramfs
# and the board's kernel modules for the next initramfs.
board_prepare() {
    local args edit item
    read -ra args <<<"$board_qemu_args"
    board_command=("$board_qemu" -M "$board_machine" -m "$board_memory"
        ${board_cpu:+-cpu "$board_cpu"} "${args[@]}")
    read -ra board_attach <<<"$board_attach"
    board_dtb_file=
    if [ -n "$board_dtb" ]; then
        board_dtb_file=$board_work/board.dtb
        cp "$board_dtb_dir/$board_dtb" "$board_dtb_file"
        for edit in "${board_dtb_edit[@]}"; do
            read -ra args <<<"$edit"
            fdtput "$board_dtb_file" "${args[@]}" || {
                echo "board $board_name: fdtput $edit failed"
                exit 2
            }
        done
    fi
    board_files=()
    for item in "${board_file[@]}"; do
        board_files+=("$board_here/../board/$item")
    done
    board_module_list=()
    [ ${#board_module[@]} -eq 0 ] || board_modules "${board_module[@]}"
}
