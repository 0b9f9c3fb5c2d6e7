#!/usr/bin/env bash
# usage: sysroot_test.sh --source DIR --cache DIR --work DIR --arch ARCH --qemu QEMU_ARM --cpu CPU
#            --plug "COMMAND..." --passes N [--own-root DIR] -- CMAKE_ARG...
#
# The program built the way a vendor SDK builds it: against a sysroot and nothing else, linked
# dynamically (an SDK's sysroot often has no libc.a) and with BUILD_SHARED_LIBS=ON. The sysroot
# is Debian's ARCH packages libc6, libc6-dev, linux-libc-dev and libgcc-s1 unpacked with dpkg-deb
# -x into one directory, its absolute links made relative as in an SDK, cached in the CACHE
# directory. The build is configured with the CMAKE_ARGs (the toolchain), CROSS_SYSROOT and N
# passes (LOOPBACK_PASSES). A compiler that falls back to a target root of its own (Debian's:
# --own-root, e.g. /usr/arm-linux-gnueabihf) does not have it while it builds: its include and
# lib are hidden in a private mount namespace, so that, like an SDK's compiler, it finds nothing
# but the sysroot.
# Checks:
# - a CROSS_SYSROOT that does not exist, or that has no usr/include, fails to configure, saying
#   so, in the one error (no other after it);
# - --sysroot=SYSROOT is in every compile command (compile_commands.json) and in the program's
#   link line, and its headers came from the sysroot (the compiler's dependency files);
# - the program is dynamic: it has an interpreter and needs libc.so.6, and nothing of the layer;
# - the packages' tarball holds the static layer and no shared library, and its program, under
#   qemu-arm -L SYSROOT behind the plug, gives the exact "-l" log and status 0;
# - a C program builds against the unpacked layer with find_package(serial_port) and runs.
# Exits 77 (skipped) when apt cannot fetch the packages.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/lib.sh"
source "$here/../lib/debian.sh"
plug=() own_root=
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    case $1 in
    --source) source_dir=$2 ;;
    --cache) cache=$2 ;;
    --work) work=$2 ;;
    --arch) arch=$2 ;;
    --qemu) qemu=$2 ;;
    --cpu) cpu=$2 ;;
    --plug) read -ra plug <<<"$2" ;;
    --passes) passes=$2 ;;
    --own-root) own_root=$2 ;;
    *) echo "unknown option $1"; exit 2 ;;
    esac
    shift 2
done
shift
cmake_args=("$@")
sysroot=$cache/root
rm -rf "$work"
mkdir -p "$cache" "$work"

skip() {
    echo "SKIPPED: $*"
    exit 77
}

# The sysroot, assembled once, its absolute links made relative.
fetch() {
    [ -f "$sysroot/.relative" ] && return
    local packages=(libc6:"$arch" libc6-dev:"$arch" linux-libc-dev:"$arch" libgcc-s1:"$arch")
    debian_unpack "$cache" "${packages[@]}" || skip "apt-get download of ${packages[*]} failed"
    local link target
    while IFS= read -r link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -s -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link"
    done < <(find "$sysroot" -type l -lname '/*')
    touch "$sysroot/.relative"
}
fetch
echo "sysroot: $(cd "$cache/debs" && echo *.deb)"

# isolated COMMAND...: runs COMMAND with the compiler's own target root hidden.
unshare=(unshare -m)
[ "$(id -u)" -eq 0 ] || unshare=(unshare -rm)
if [ -n "$own_root" ] && ! "${unshare[@]}" true 2>/dev/null; then
    echo "note: no private mount namespace here; $own_root stays in the compiler's sight"
    own_root=
fi
isolated() {
    [ -n "$own_root" ] || { "$@"; return; }
    # shellcheck disable=SC2016 # the script's own arguments
    "${unshare[@]}" sh -c '
        for dir in "$1/include" "$1/lib"; do
            [ ! -d "$dir" ] || mount -t tmpfs none "$dir" || exit 1
        done
        shift && exec "$@"' sh "$own_root" "$@"
}

# A sysroot that is not one stops the configure step, with that one error.
mkdir -p "$work/empty-sysroot"
for row in "$work/no-such-sysroot:does not exist" "$work/empty-sysroot:has no usr/include"; do
    dir=${row%%:*} message=${row#*:}
    expect_refused "CROSS_SYSROOT=$dir" "$message" -S "$source_dir" -B "$work/refused" \
        "${cmake_args[@]}" -DCROSS_SYSROOT="$dir"
    rm -rf "$work/refused"
done

build=$work/build
link=$work/ttyLOOP
if ! isolated cmake -S "$source_dir" -B "$build" -G "Unix Makefiles" "${cmake_args[@]}" \
    -DCROSS_SYSROOT="$sysroot" -DLOOPBACK_STATIC=OFF -DBUILD_SHARED_LIBS=ON \
    -DLOOPBACK_BUILD_TESTS=OFF -DLOOPBACK_DEVICE="$link" -DLOOPBACK_PASSES="$passes" \
    >"$work/build.log" 2>&1 || ! isolated cmake --build "$build" -j2 >>"$work/build.log" 2>&1; then
    fail "the build against the sysroot: $(cat "$work/build.log")"
    exit 1
fi

# The sysroot reaches every compile and the link.
commands=$(grep -c '"command":' "$build/compile_commands.json")
with=$(grep '"command":' "$build/compile_commands.json" | grep -cF -- "--sysroot=$sysroot ")
if [ "$commands" -gt 0 ] && [ "$with" -eq "$commands" ]; then
    echo "ok: --sysroot=$sysroot in all $commands compile commands"
else
    fail "--sysroot=$sysroot in $with of $commands compile commands"
fi
link_line=$(cat "$build/loopback_test/CMakeFiles/loopback_test.dir/link.txt")
if [[ "$link_line " == *" --sysroot=$sysroot "* ]]; then
    echo "ok: the link line: $link_line"
else
    fail "no --sysroot=$sysroot in the link line: $link_line"
fi
if [ -n "$own_root" ]; then
    depends=$(find "$build" -name 'serial_port.cpp.o.d')
    if grep -qF "$sysroot/usr/include/termios.h" "$depends"; then
        echo "ok: serial_port.cpp included the sysroot's termios.h"
    else
        fail "serial_port.cpp did not include the sysroot's termios.h: $(cat "$depends")"
    fi
fi

program=$build/bin/loopback_test
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
if ! readelf -l "$program" | grep -q 'program interpreter'; then
    fail "loopback_test has no interpreter"
elif [[ " $needed" != *" libc.so.6 "* ]]; then
    fail "loopback_test does not need libc.so.6: $needed"
elif [[ $needed == *serial_port* ]]; then
    fail "loopback_test needs the layer: $needed"
else
    echo "ok: loopback_test is dynamic and needs $needed"
fi

# What ships: the tarball.
(cd "$build" && cpack -G TGZ -B "$work/packages") >"$work/cpack.log" 2>&1 ||
    fail "cpack -G TGZ: $(cat "$work/cpack.log")"
tarball=$(ls "$work"/packages/loopback-test_*.tar.gz)
listed=$(tar -tzf "$tarball")
grep -qx 'usr/lib/libserial_port.a' <<<"$listed" || fail "the tarball has no libserial_port.a"
grep '\.so' <<<"$listed" && fail "the tarball holds a shared library"
mkdir -p "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
run_hex "$passes" "${plug[@]}" "$link" "$qemu" -cpu "$cpu" -L "$sysroot" "$work/unpacked/usr/bin/loopback_test" -l
if [ "$status" -eq 0 ] && [ "$out" = "$(run_log "$passes" 0 | hex)" ]; then
    echo "ok: the tarball's loopback_test under qemu-arm -L $sysroot: the exact log"
else
    fail "the tarball's loopback_test: status $status, log (hex) $out"
fi

# A program of the SDK's user, built against the unpacked layer with find_package(serial_port).
consumer=$work/consumer
if isolated cmake -S "$source_dir/tests/install/consumer" -B "$consumer" "${cmake_args[@]}" \
    -DCROSS_SYSROOT="$sysroot" -DCMAKE_PREFIX_PATH="$work/unpacked/usr" \
    -DCMAKE_FIND_ROOT_PATH="$work/unpacked" >"$work/consumer.log" 2>&1 &&
    isolated cmake --build "$consumer" >>"$work/consumer.log" 2>&1; then
    out=$("$qemu" -cpu "$cpu" -L "$sysroot" "$consumer/consumer")
    if [ "$out" = "consumer ok" ]; then
        echo "ok: a C program built against the unpacked layer runs"
    else
        fail "the consumer of the unpacked layer printed '$out'"
    fi
else
    fail "the consumer did not build against the unpacked layer: $(cat "$work/consumer.log")"
fi

[ "$failures" -eq 0 ] && echo "sysroot build passed"
[ "$failures" -eq 0 ]
