#!/usr/bin/env bash
# usage: kernel_test.sh BOARD JOBS
#
# Builds the kernel of BOARD (its descriptor's kernel is built: kernel.sh) with make -jJOBS into
# the kernel cache (LOOPBACK_KERNEL_CACHE), unless the cache holds it, ahead of the board's tests.
# The kernel's configuration must hold every line of the board's fragment, the options it sets
# and those it says are not set (a line that a dependency turned another way fails, and says so). Exits 77 (skipped) without the tools of a
# kernel build or Debian's Linux source.
set -euo pipefail
source "$(dirname "$0")/../lib/board.sh"
board=$1 jobs=$2
board_load "$board"
[ "$board_kernel" = built ] || board_skip "board $board boots Debian's kernel"
kernel_need
started=$(date +%s)
kernel_build "$board" "$jobs"
dir=$(kernel_dir "$board")
echo "$board: the kernel is in $dir ($(($(date +%s) - started)) s)"
# Each option the fragment sets, or says is not set ("# CONFIG_X is not set"), is so.
while IFS= read -r line; do
    case $line in "" | "# CONFIG_"*" is not set") ;; "#"*) continue ;; esac
    [ -n "$line" ] || continue
    grep -qx "$line" "$dir/.config" ||
        fail "$board: the kernel's configuration does not hold $line ($(grep "^${line%%=*}=\|# ${line%%=*} is" "$dir/.config" || echo absent))"
done <"$board_here/../board/boards/$board.config"
[ "$failures" -eq 0 ]
