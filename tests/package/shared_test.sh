#!/usr/bin/env bash
# usage: shared_test.sh SOURCE_DIR WORK_DIR CMAKE_ARG... -- PACKAGE_TEST_ARG...
#
# Builds the program and its packages from SOURCE_DIR in WORK_DIR, configured with the CMAKE_ARGs
# and BUILD_SHARED_LIBS=ON (tests off), as Buildroot builds a dynamic target, and gives those
# packages package_test.sh's checks (PACKAGE_TEST_ARGs: all but --build, --packages and --work).
set -euo pipefail
source_dir=$1 work=$2
shift 2
cmake_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    cmake_args+=("$1")
    shift
done
[ $# -gt 0 ] && shift
rm -rf "$work"
mkdir -p "$work"
log=$work/build.log
if ! { cmake -S "$source_dir" -B "$work/build" "${cmake_args[@]}" -DBUILD_SHARED_LIBS=ON \
    -DLOOPBACK_BUILD_TESTS=OFF && cmake --build "$work/build" -j2 &&
    cpack -B "$work/packages" --config "$work/build/CPackConfig.cmake"; } >"$log" 2>&1; then
    echo "FAILED: the build with BUILD_SHARED_LIBS=ON:"
    cat "$log"
    exit 1
fi
echo "built with BUILD_SHARED_LIBS=ON"
exec "$(dirname "$0")/package_test.sh" --build "$work/build" --packages "$work/packages" \
    --work "$work/check" "$@"
