#!/usr/bin/env bash
# usage: kernel_test.sh BOARD JOBS
#
# Builds the kernel of BOARD (its descriptor's kernel is built: tests/lib/kernel.sh) with make
# -jJOBS into the kernel cache (LOOPBACK_KERNEL_CACHE), unless the cache holds it, ahead of the
# board's tests. The kernel's configuration must hold every line of the board's fragment, the
# options it sets and those it says are not set (a line that a dependency turned another way
# fails, and says so). Skipped (77) without the tools of a kernel build or Debian's Linux source.
set -euo pipefail
# shellcheck source=tests/lib/board.sh
source "$(dirname "$0")/../lib/board.sh"
name=$1 jobs=$2

# holds LINE: the kernel's configuration holds LINE of the fragment; if not, says what it has.
holds() {
    grep -qx "$1" "$dir/.config" && return 0
    echo "the configuration has $(grep "^${1%%=*}=\|# ${1%%=*} is" "$dir/.config" || echo nothing of it)"
    return 1
}

board_load "$name"
[ "${board[kernel]}" = built ] || board_skip "board $name boots Debian's kernel"
kernel_need
started=$(date +%s)
require "the $name kernel builds" kernel_build "$name" "$jobs"
dir=$(kernel_dir "$name")
note "$name: the kernel is in $dir ($(($(date +%s) - started)) s)"
# Each option the fragment sets, or says is not set ("# CONFIG_X is not set"), is so.
while IFS= read -r line; do
    case $line in "" | "#"*) [[ $line == "# CONFIG_"*" is not set" ]] || continue ;; esac
    check "the configuration holds $line" holds "$line"
done <"$board_dir/$name.config"
test_end
