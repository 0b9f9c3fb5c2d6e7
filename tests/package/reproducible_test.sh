#!/usr/bin/env bash
# usage: reproducible_test.sh SOURCE_DIR WORK_DIR TOOLCHAIN_FILE
#
# Builds the board binary and its packages twice from SOURCE_DIR, in two directories of WORK_DIR
# with different names and at different times, and checks that every file that ships is the
# same bytes.
set -euo pipefail
source_dir=$1 work=$2 toolchain=$3
rm -rf "$work"
mkdir -p "$work"
for build in "$work/first" "$work/the-second-build"; do
    cmake -S "$source_dir" -B "$build" --toolchain "$toolchain" -DLOOPBACK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 >/dev/null
    (cd "$build" && cpack -G "DEB;TGZ" >/dev/null)
    sleep 2
done
shipped() {
    (cd "$1" && sha256sum bin/loopback_test *.deb *.tar.gz)
}
shipped "$work/first"
if ! diff <(shipped "$work/first") <(shipped "$work/the-second-build"); then
    echo "FAILED: the two builds differ"
    exit 1
fi
echo "both builds gave the same bytes"
