#!/usr/bin/env bash
# usage: fetch.sh CACHE_DIR BOARD...
#
# Downloads and unpacks what each emulated BOARD boots from Debian's packages (the boot
# library's board_fetch: busybox, and Debian's kernel where the board boots that) into
# CACHE_DIR, once, ahead of the board tests, so that their time limits need not allow for the
# download. Skipped (77) when the packages cannot be had.
set -euo pipefail
# shellcheck source=tests/lib/board.sh
source "$(dirname "$0")/../lib/board.sh"
cache=$1
shift
board_dirs "$cache" "$cache"
for name in "$@"; do
    board_load "$name"
    board_fetch_busybox "${board[busybox]}"
    check "$name: busybox-static:${board[busybox]} in the cache" test -x "${boot[busybox]}"
    if [ "${board[kernel]}" = debian ]; then
        board_fetch_debian_kernel
        check "$name: Debian's armmp kernel in the cache" test -f "${boot[kernel]}"
    fi
done
test_end
