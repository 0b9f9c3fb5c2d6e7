#!/usr/bin/env bash
# usage: fetch.sh CACHE_DIR
#
# Downloads and unpacks what the emulated boards boot (board.sh's board_fetch) into CACHE_DIR,
# once, ahead of the board tests, so that their time limits need not allow for the download.
# Exits 77 (skipped) when the packages cannot be had.
set -euo pipefail
source "$(dirname "$0")/board.sh"
board_dirs "$1" "$1"
board_require none
board_fetch
echo "cached in $1/root"
