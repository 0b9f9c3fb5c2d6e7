#!/usr/bin/env bash
# usage: reproducible_test.sh SOURCE_DIR WORK_DIR TOOLCHAIN_FILE PACKAGE...
#
# Builds the board binary and its packages twice from SOURCE_DIR, in two directories of WORK_DIR
# with different names and at different times, and checks that each build makes the PACKAGE
# files (.deb and tarball names) and no others, and that every file that ships is the same bytes.
set -uo pipefail
# shellcheck source=tests/lib/lib.sh
source "$(dirname "$0")/../lib/lib.sh"
source_dir=$1 work=$2 toolchain=$3
shift 3
package_files=("$@")
expected=$(printf '%s\n' "${package_files[@]}" | sort)

# build_packages DIR: the board binary and its packages, built in DIR.
build_packages() {
    cmake -S "$source_dir" -B "$1" --toolchain "$toolchain" -DLOOPBACK_BUILD_TESTS=OFF &&
        cmake --build "$1" -j2 && (cd "$1" && cpack -G "DEB;TGZ")
}

# made DIR: the packages that cpack made in build DIR, one a line, sorted.
made() {
    find "$1" -maxdepth 1 \( -name '*.deb' -o -name '*.tar.gz' \) -printf '%f\n' | sort
}

# shipped DIR: the checksum of each file that ships from build DIR.
shipped() {
    (cd "$1" && sha256sum bin/loopback_test "${package_files[@]}")
}

rm -rf "$work"
mkdir -p "$work"
require "the first build" logged "$work/first.log" build_packages "$work/first"
sleep 2
require "the second build" logged "$work/second.log" build_packages "$work/the-second-build"
check "the first build makes its packages" same "$(made "$work/first")" "$expected"
check "the second build makes its packages" same "$(made "$work/the-second-build")" "$expected"
shipped "$work/first" | while read -r sum file; do note "$sum $file"; done
check "both builds give the same bytes" same "$(shipped "$work/the-second-build")" \
    "$(shipped "$work/first")"
test_end
