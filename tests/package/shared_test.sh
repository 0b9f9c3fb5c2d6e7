#!/usr/bin/env bash
# usage: shared_test.sh SOURCE_DIR WORK_DIR CMAKE_ARG... -- PACKAGE_TEST_ARG...
#
# Builds the program and its packages from SOURCE_DIR in WORK_DIR, configured with the CMAKE_ARGs
# and BUILD_SHARED_LIBS=ON (tests off), as Buildroot builds a dynamic target, and gives those
# packages package_test.sh's checks (PACKAGE_TEST_ARGs: all but --build, --packages and --work),
# which go on after this one's.
set -uo pipefail
# shellcheck source=tests/lib/lib.sh
source "$(dirname "$0")/../lib/lib.sh"
source_dir=$1 work=$2
shift 2
cmake_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    cmake_args+=("$1")
    shift
done
[ $# -gt 0 ] && shift

# build_shared: the program and its packages, with BUILD_SHARED_LIBS=ON.
build_shared() {
    cmake -S "$source_dir" -B "$work/build" "${cmake_args[@]}" -DBUILD_SHARED_LIBS=ON \
        -DLOOPBACK_BUILD_TESTS=OFF && cmake --build "$work/build" -j2 &&
        cpack -B "$work/packages" --config "$work/build/CPackConfig.cmake"
}

rm -rf "$work"
mkdir -p "$work"
# package_test.sh's checks are this test's (its TAP, from 1): the build is a check only when it
# fails.
if logged "$work/build.log" build_shared >/dev/null; then
    note "built with BUILD_SHARED_LIBS=ON"
else
    require "the build with BUILD_SHARED_LIBS=ON" logged "$work/build.log" false
fi
exec "$(dirname "$0")/package_test.sh" --build "$work/build" --packages "$work/packages" \
    --work "$work/check" "$@"
