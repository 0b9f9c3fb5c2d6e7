#!/usr/bin/env bash
# usage: kernel_test.sh BOARD
#
# Builds the kernel of BOARD (its descriptor's kernel is built: tests/lib/kernel.sh) into the
# kernel cache (LOOPBACK_KERNEL_CACHE), unless the cache holds it, ahead of the board's tests,
# with make -jN for N LOOPBACK_KERNEL_JOBS, or as many jobs as this machine gives the test (nproc)
# where it is unset. The kernel's configuration must hold every setting of the board's fragment,
# the options it sets and those it says are not set (one that a dependency turned another way
# fails, and says so). Skipped (77) without the tools of a kernel build or Debian's Linux source.
set -euo pipefail
# shellcheck source=tests/lib/board.sh
source "$(dirname "$0")/../lib/board.sh"
name=$1 jobs=${LOOPBACK_KERNEL_JOBS:-$(nproc)}

# holds SETTING: the kernel's configuration holds SETTING of the fragment ("CONFIG_X=V" or
# "# CONFIG_X is not set"); if not, says what it has.
holds() {
    local option=${1#\# }
    option=${option%%[= ]*}
    grep -qxF "$1" "$dir/.config" && return 0
    echo "the configuration has $(grep "^$option=\|# $option is" "$dir/.config" || echo nothing of it)"
    return 1
}

board_load "$name"
[ "${board[kernel]}" = built ] || board_skip "board $name boots Debian's kernel"
kernel_need
started=$(date +%s)
require "the $name kernel builds" kernel_build "$name" "$jobs"
dir=$(kernel_dir "$name")
note "$name: the kernel is in $dir ($(($(date +%s) - started)) s, make -j$jobs)"
while IFS= read -r line; do
    check "the configuration holds $line" holds "$line"
done < <(kernel_fragment "$name")
test_end
