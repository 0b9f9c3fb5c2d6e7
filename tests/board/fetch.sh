#!/usr/bin/env bash
# usage: fetch.sh CACHE_DIR BOARD...
#
# Downloads and unpacks what each emulated BOARD boots from Debian's packages (board.sh's
# board_fetch: busybox, and Debian's kernel where the board boots that) into CACHE_DIR, once,
# ahead of the board tests, so that their time limits need not allow for the download.
# Exits 77 (skipped) when the packages cannot be had.
set -euo pipefail
source "$(dirname "$0")/../lib/board.sh"
cache=$1
shift
board_dirs "$cache" "$cache"
for board in "$@"; do
    board_load "$board"
    board_fetch_busybox "$board_busybox"
    [ "$board_kernel" = debian ] && board_fetch_debian_kernel
    echo "$board: cached in $cache"
done
