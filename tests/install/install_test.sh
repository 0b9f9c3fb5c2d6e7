#!/usr/bin/env bash
# usage: install_test.sh BUILD_DIR WORK_DIR [CMAKE_ARG...] [-- EMULATOR...]
#
# Stages `cmake --install BUILD_DIR` with DESTDIR, checks what landed (serial_port.pc with the
# prefix given to the install; the package test builds with it), then configures a small C
# program with CMAKE_ARGs (a cross build's toolchain), builds it against the staged copy through
# find_package(serial_port) and runs it (under EMULATOR, if given).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/lib.sh
source "$here/../lib/lib.sh"
build=$1 work=$2
shift 2
cmake_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    cmake_args+=("$1")
    shift
done
[ $# -gt 0 ] && shift
stage=$work/stage
prefix=$stage/usr/local

rm -rf "$work"
mkdir -p "$work"
require "cmake --install" logged "$work/install.log" \
    env DESTDIR="$stage" cmake --install "$build" --prefix /usr/local
for file in bin/loopback_test include/serial_port.h lib/libserial_port.a \
    lib/cmake/serial_port/serial_portConfig.cmake \
    lib/cmake/serial_port/serial_portConfigVersion.cmake lib/pkgconfig/serial_port.pc \
    share/man/man1/loopback_test.1.gz; do
    check "installed: $file" test -f "$prefix/$file"
done
check "serial_port.pc has the prefix /usr/local" grep -qx 'prefix=/usr/local' \
    "$prefix/lib/pkgconfig/serial_port.pc"
# The staging directory is a root of the target, so a cross build that finds things only in its
# sysroot finds them there too.
check "a C program configures against the staged copy" logged "$work/consumer.log" \
    cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_ROOT_PATH="$stage" "${cmake_args[@]}"
check "the C program builds" logged "$work/consumer.log" cmake --build "$work/consumer"
check "the C program runs" same "$("$@" "$work/consumer/consumer" 2>&1)" "consumer ok"
test_end
