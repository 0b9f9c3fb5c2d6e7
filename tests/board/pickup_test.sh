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
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$source_dir/tests/board/lib.sh"
rm -rf "$work"
mkdir -p "$work/source"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/source" -xf -
boards=$work/source/tests/board/boards
cmake -S "$work/source" -B "$work/build" --toolchain "$toolchain" -DLOOPBACK_BUILD_TESTS=ON \
    -DLOOPBACK_HOST_PLUG="$plug" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log"
    fail "the copy did not configure"
    exit 1
}

# tests_of: the board tests of board added that the build's CTest lists, after a build.
tests_of() {
    cmake --build "$work/build" --target port_state >"$work/build.log" 2>&1 ||
        fail "the build of port_state failed: $(tail -n 5 "$work/build.log")"
    ctest --test-dir "$work/build" -N | grep -o 'board_added[a-z_0-9]*' | tr '\n' ' '
}

[ -z "$(tests_of)" ] || fail "board added has tests before its descriptor is there"
sed 's/^kinds .*/kinds board state/' "$boards/vexpress.board" >"$boards/added.board"
added=$(tests_of)
[ "$added" = "board_added board_added_state " ] ||
    fail "the descriptor added gave the tests '$added'"
rm "$boards/added.board"
removed=$(tests_of)
[ -z "$removed" ] || fail "the descriptor removed left the tests '$removed'"
[ "$failures" -eq 0 ] || exit 1
echo "a descriptor added and removed is picked up by the next build"
