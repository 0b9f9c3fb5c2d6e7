#!/usr/bin/env bash
# usage: pickup_test.sh SOURCE_DIR WORK_DIR TOOLCHAIN_FILE HOST_PLUG
#
# A board descriptor added to a configured board build is picked up by its next build, with no
# second configure step, and one removed is dropped: in a copy of SOURCE_DIR's tree in WORK_DIR,
# configured with TOOLCHAIN_FILE and HOST_PLUG as the board suite is, a copy of a descriptor as
# boards/added.board (with the kinds board and state) must give its tests after one cmake
# --build of a small target, and none after it is removed and the target built again.
set -uo pipefail
source_dir=$(realpath "$1") work=$(realpath -m "$2") toolchain=$3 plug=$4
# shellcheck source=tests/lib/lib.sh
source "$source_dir/tests/lib/lib.sh"
boards=$work/source/tests/board/boards

# configured: the copy of the tree, configured as the board suite is.
configured() {
    cmake -S "$work/source" -B "$work/build" --toolchain "$toolchain" -DLOOPBACK_BUILD_TESTS=ON \
        -DLOOPBACK_HOST_PLUG="$plug" >"$work/configure.log" 2>&1 || {
        tail -n 20 "$work/configure.log"
        return 1
    }
}

# tests_of: the board tests of board "added" that the build's CTest lists, after a build of a
# small target.
tests_of() {
    cmake --build "$work/build" --target port_state >"$work/build.log" 2>&1 ||
        echo "the build of port_state failed: $(tail -n 5 "$work/build.log")"
    ctest --test-dir "$work/build" -N | grep -o 'board_added[a-z_0-9]*' | tr '\n' ' '
}

rm -rf "$work"
mkdir -p "$work/source"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/source" -xf -
require "the copy configures" configured
check "board added has no tests before its descriptor is there" same "$(tests_of)" ""
sed 's/^kinds .*/kinds board state/' "$boards/vexpress.board" >"$boards/added.board"
check "the descriptor added gives its tests at the next build" \
    same "$(tests_of)" "board_added board_added_state "
rm "$boards/added.board"
check "the descriptor removed takes its tests away at the next build" same "$(tests_of)" ""
test_end
