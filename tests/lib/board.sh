# The boot library, sourced by the board, farm and LAVA tests: an emulated board fetched,
# assembled and booted under qemu-system-arm with busybox and tests/board/init. What a board is
# lives in its descriptor, tests/board/boards/NAME.board (boards/defaults lists the fields); the
# jobs are one file each:
#   descriptor.sh  reading a descriptor
#   debian.sh      Debian packages downloaded and unpacked once into the cache
#   kernel.sh      kernels built here from Debian's Linux source, cached
#   initramfs.sh   the initramfs: busybox, the init, the test's files, the kernel modules
#   qemu.sh        one boot at a time: its command line, line, monitor, start, wait and console
#   console.sh     what a boot's console says (tests/board/console_keys), and the test's end
# A test calls board_setup (or the steps it makes, in its order), then board_initramfs, then
# boots.
#
# Reads: lib.sh's facts; LOOPBACK_BOARD_NICE (the environment).
# Sets:  board (descriptor.sh: the descriptor's fields) and boot, what this library made to boot
#        the board:
#          boot[cache] boot[work]  the downloads (shared by the board tests) and this test's files
#          boot[program]           the board binary (unpacked from the .deb that holds it)
#          boot[busybox]           busybox-static for the board
#          boot[kernel] boot[dtb_dir] boot[modules]  the kernel, its device trees and modules
#          boot[dtb]               the device tree to boot, edited (empty: QEMU's own)
#          boot[console_place] boot[line_place]  the console's and the UART under test's QEMU
#                                  serial ports (board_prepare)
#        and initramfs.sh's and qemu.sh's (their headers); board_here (this directory).
# shellcheck shell=bash

board_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
declare -gA boot=()
# shellcheck source=tests/lib/lib.sh
source "$board_here/lib.sh"
# shellcheck source=tests/lib/descriptor.sh
source "$board_here/descriptor.sh"
# shellcheck source=tests/lib/debian.sh
source "$board_here/debian.sh"
# shellcheck source=tests/lib/kernel.sh
source "$board_here/kernel.sh"
# shellcheck source=tests/lib/initramfs.sh
source "$board_here/initramfs.sh"
# shellcheck source=tests/lib/qemu.sh
source "$board_here/qemu.sh"
# shellcheck source=tests/lib/console.sh
source "$board_here/console.sh"

# board_setup NAME PROGRAM CACHE WORK: the steps below in one, for a test of PROGRAM on board
# NAME: a static ARM build of loopback_test, or the .deb that holds it (what ships), unpacked
# into WORK.
board_setup() {
    board_priority
    board_dirs "$3" "$4"
    board_load "$1"
    board_require
    board_fetch
    board_prepare
    boot[program]=$2
    if [[ $2 == *.deb ]]; then
        rm -rf "${boot[work]}/package"
        dpkg-deb -x "$2" "${boot[work]}/package"
        boot[program]=${boot[work]}/package/usr/bin/loopback_test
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
        note "board_priority: the priority was left as it was (renice -n $nice failed: ${refused%%$'\n'*})"
}

# board_dirs CACHE WORK: CACHE holds the downloads (the board tests share it), WORK this test's
# files.
board_dirs() {
    boot[cache]=$1 boot[work]=$2
    mkdir -p "$1" "$2"
}

# board_skip REASON...: the test is skipped (lib.sh's skip_all).
board_skip() {
    skip_all "$@"
}

# board_need TOOL...: skips the test unless each TOOL is installed.
board_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || board_skip "$tool is not installed"
    done
}

# board_require: skips the test unless the board's QEMU, the tools every board needs and fdtput
# for a board whose device tree is edited are installed.
board_require() {
    board_need "${board[qemu]}" cpio dpkg-deb apt-get gzip timeout flock
    [ -z "${board[dtb_edit]}" ] || board_need fdtput
}

# board_fetch: the board's kernel (with its device trees and modules) and busybox, fetched once
# into the cache (the tests that run side by side take turns, one downloads), or the kernel built
# here, from the kernel cache. Skips the test if they cannot be had.
board_fetch() {
    board_fetch_busybox "${board[busybox]}"
    case ${board[kernel]} in
    debian) board_fetch_debian_kernel ;;
    built) board_fetch_built_kernel ;;
    *) board_skip "board ${board[name]}: unknown kernel ${board[kernel]}" ;;
    esac
}

# board_fetch_busybox ARCH: Debian's busybox-static:ARCH into the cache; sets boot[busybox].
board_fetch_busybox() {
    debian_unpack "${boot[cache]}/busybox-$1" "busybox-static:$1" ||
        board_skip "apt-get download of busybox-static:$1 failed (dpkg --add-architecture $1; apt-get update)"
    boot[busybox]=${boot[cache]}/busybox-$1/root/bin/busybox
}

# board_fetch_debian_kernel: Debian's armmp kernel package into the cache; sets boot[kernel],
# boot[dtb_dir] and boot[modules].
board_fetch_debian_kernel() {
    local package root=${boot[cache]}/kernel-debian/root kernels trees
    if [ ! -f "$root/.complete" ]; then
        package=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
            awk '!package && /^ *Depends: linux-image-/ { package = $2; sub(/:.*/, "", package) }
                END { print package }')
        [ -n "$package" ] ||
            board_skip "apt knows no linux-image-armmp:armhf (dpkg --add-architecture armhf; apt-get update)"
        debian_unpack "${boot[cache]}/kernel-debian" "$package:armhf" ||
            board_skip "apt-get download of $package:armhf failed"
    fi
    kernels=("$root"/boot/vmlinuz-*-armmp) trees=("$root"/usr/lib/linux-image-*-armmp)
    boot[kernel]=${kernels[0]} boot[dtb_dir]=${trees[0]} boot[modules]=$root/lib/modules
}

# board_fetch_built_kernel: the board's kernel built here (kernel.sh), from the kernel cache;
# sets boot[kernel], boot[dtb_dir] and boot[modules]; skips the test if it was not built.
board_fetch_built_kernel() {
    local dir
    dir=$(kernel_dir "${board[name]}")
    [ -f "$dir/.complete" ] ||
        board_skip "the ${board[name]} kernel was not built (board_kernel_${board[name]} builds it)"
    boot[kernel]=$dir/${board[kernel_image]} boot[dtb_dir]=$dir boot[modules]=$dir/lib/modules
}

# board_prepare: what a boot of the board takes besides its kernel: the console's and the UART
# under test's QEMU serial ports, their places in serial_ports (boot[console_place] and
# boot[line_place], from 0; the console's 0 and the UART's -1 where they are not among them; a
# UART board whose uart is not among them stops the test), the board's device tree, a copy in
# WORK with the descriptor's edits made (boot[dtb]; empty for QEMU's own), and its kernel modules
# for the next initramfs.
board_prepare() {
    local edit args modules item place=0
    boot[console_place]=0 boot[line_place]=-1
    for item in ${board[serial_ports]}; do
        [ "$item" = "${board[console]%%,*}" ] && boot[console_place]=$place
        [ "$item" = "${board[uart]}" ] && boot[line_place]=$place
        place=$((place + 1))
    done
    if [ "${board[bus]}" = uart ] && [ "${boot[line_place]}" -lt 0 ]; then
        echo "board ${board[name]}: its uart ${board[uart]} is not among its serial_ports"
        exit 2
    fi
    boot[dtb]=
    if [ -n "${board[dtb]}" ]; then
        boot[dtb]=${boot[work]}/board.dtb
        cp "${boot[dtb_dir]}/${board[dtb]}" "${boot[dtb]}"
        while read -r edit; do
            read -ra args <<<"$edit"
            fdtput "${boot[dtb]}" "${args[@]}" || {
                echo "board ${board[name]}: fdtput $edit failed"
                exit 2
            }
        done < <(board_items dtb_edit)
    fi
    mapfile -t modules < <(board_items module)
    [ ${#modules[@]} -eq 0 ] || board_modules "${modules[@]}"
}
