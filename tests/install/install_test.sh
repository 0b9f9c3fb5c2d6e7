#!/usr/bin/env bash
# usage: install_test.sh BUILD_DIR WORK_DIR [CMAKE_ARG...] [-- EMULATOR...]
#
# Stages `cmake --install BUILD_DIR` with DESTDIR, checks what landed (serial_port.pc with the
# prefix given to the install; the package test builds with it), then configures a small C
# program with CMAKE_ARGs (a cross build's toolchain), builds it against the staged copy through
# find_package(serial_port) and runs it (under EMULATOR, if given).
set -euo pipefail

build=$1
work=$2
shift 2
cmake_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    cmake_args+=("$1")
    shift
done
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
prefix=$stage/usr/local

status=0
for file in bin/loopback_test include/serial_port.h lib/libserial_port.a \
    lib/cmake/serial_port/serial_portConfig.cmake \
    lib/cmake/serial_port/serial_portConfigVersion.cmake lib/pkgconfig/serial_port.pc \
    share/man/man1/loopback_test.1.gz; do
    [ -f "$prefix/$file" ] || { echo "not installed: $file"; status=1; }
done
[ "$status" -eq 0 ] || exit 1
pc=$prefix/lib/pkgconfig/serial_port.pc
if ! grep -qx 'prefix=/usr/local' "$pc"; then
    echo "not the prefix /usr/local in $pc:"
    cat "$pc"
    exit 1
fi

# The staging directory is a root of the target, so a cross build that finds things only in its
# sysroot finds them there too.
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_ROOT_PATH="$stage" "${cmake_args[@]}" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$@" "$work/consumer/consumer"
