#!/usr/bin/env bash
# usage: kernel_test.sh BOARD
#
# Builds the kernel of BOARD (its descriptor's kernel is built: kernel.sh) into the kernel cache
# (LOOPBACK_KERNEL_CACHE), unless the cache holds it, ahead of the board's tests, with make -jN
# for N LOOPBACK_KERNEL_JOBS, or as many jobs as this machine gives the test cores (nproc)
# where it is unset. The kernel's configuration must hold every setting of the board's
# fragment, the options it sets and those it says are not set (one that a dependency turned
# another way fails, and says so). Exits 77 (skipped) without the tools of a kernel build or
# Debian's Linux source.
set -euo pipefail
source "$(dirname "$0")/board.sh"
board=$1 jobs=${LOOPBACK_KERNEL_JOBS:-$(nproc)}
board_load "$board"
[ "$board_kernel" = built ] || board_skip "board $board boots Debian's kernel"
kernel_need
started=$(date +%s)
kernel_build "$board" "$jobs"
dir=$(kernel_dir "$board")
echo "$board: the kernel is in $dir ($(($(date +%s) - started)) s, make -j$jobs)"
while IFS= read -r line; do
    option=${line#\# } option=${option%%[= ]*}
    grep -qxF "$line" "$dir/.config" ||
        fail "$board: the kernel's configuration does not hold $line ($(grep "^$option=\|# $option is" "$dir/.config" || echo absent))"
done < <(kernel_fragment "$board")
[ "$failures" -eq 0 ]
