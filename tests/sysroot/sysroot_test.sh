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
# but the sysroot. The steps, one function each:
# - refused: a CROSS_SYSROOT that does not exist, or that has no usr/include, fails to
#   configure, saying so, in the one error (no other after it);
# - build: the program builds against the sysroot;
# - sysroot_used: --sysroot=SYSROOT is in every compile command (compile_commands.json) and in
#   the program's link line, and its headers came from the sysroot (the compiler's dependency
#   files);
# - dynamic: the program has an interpreter and needs libc.so.6, and nothing of the layer;
# - tarball: the packages' tarball holds the static layer and no shared library, and its
#   program, under qemu-arm -L SYSROOT behind the plug, gives the exact "-l" log and status 0
#   (stopped at the test's fact RUN_LIMIT_S);
# - consumer: a C program builds against the unpacked layer with find_package(serial_port) and
#   runs.
# Skipped (77) when apt cannot fetch the packages.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/lib.sh
source "$here/../lib/lib.sh"
plug=() own_root='' source_dir='' cache='' work='' arch='' qemu='' cpu='' passes=''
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
    *) echo "unknown option $1" && exit 2 ;;
    esac
    shift 2
done
shift
cmake_args=("$@")
sysroot=$cache/root
build=$work/build
link=$work/ttyLOOP
unshare=(unshare -m)
[ "$(id -u)" -eq 0 ] || unshare=(unshare -rm)

# fetch: the sysroot, assembled once, its absolute links made relative; skips the test if the
# packages cannot be had.
fetch() {
    [ -f "$sysroot/.relative" ] && return
    local packages=(libc6:"$arch" libc6-dev:"$arch" linux-libc-dev:"$arch" libgcc-s1:"$arch")
    PYTHONPATH=$here/../lib python3 -B -m harness.debian "$cache" "${packages[@]}" || skip_all "apt-get download of ${packages[*]} failed"
    local link target
    while IFS= read -r link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -s -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link"
    done < <(find "$sysroot" -type l -lname '/*')
    touch "$sysroot/.relative"
}

# isolated COMMAND...: runs COMMAND with the compiler's own target root hidden.
isolated() {
    [ -n "$own_root" ] || { "$@"; return; }
    # shellcheck disable=SC2016 # the arguments of the inner shell
    "${unshare[@]}" sh -c '
        for dir in "$1/include" "$1/lib"; do
            [ ! -d "$dir" ] || mount -t tmpfs none "$dir" || exit 1
        done
        shift && exec "$@"' sh "$own_root" "$@"
}

# step_refused: a sysroot that is not one stops the configure step, with that one error.
step_refused() {
    local row dir message
    mkdir -p "$work/empty-sysroot"
    for row in "$work/no-such-sysroot:does not exist" "$work/empty-sysroot:has no usr/include"; do
        dir=${row%%:*} message=${row#*:}
        check "CROSS_SYSROOT=$dir is refused: $message" configure_refused "$message" \
            -S "$source_dir" -B "$work/refused" "${cmake_args[@]}" -DCROSS_SYSROOT="$dir"
        rm -rf "$work/refused"
    done
}

# step_build: the program against the sysroot.
step_build() {
    require "the build against the sysroot configures" logged "$work/build.log" isolated \
        cmake -S "$source_dir" -B "$build" -G "Unix Makefiles" "${cmake_args[@]}" \
        -DCROSS_SYSROOT="$sysroot" -DLOOPBACK_STATIC=OFF -DBUILD_SHARED_LIBS=ON \
        -DLOOPBACK_BUILD_TESTS=OFF -DLOOPBACK_DEVICE="$link" -DLOOPBACK_PASSES="$passes"
    require "the build against the sysroot builds" logged "$work/build.log" isolated \
        cmake --build "$build" -j2
}

# every_compile_has_sysroot: --sysroot=SYSROOT is in each compile command.
every_compile_has_sysroot() {
    local commands with
    commands=$(grep -c '"command":' "$build/compile_commands.json")
    with=$(grep '"command":' "$build/compile_commands.json" | grep -cF -- "--sysroot=$sysroot ")
    [ "$commands" -gt 0 ] && [ "$with" -eq "$commands" ] && return 0
    echo "--sysroot=$sysroot in $with of $commands compile commands"
    return 1
}

# step_sysroot_used: the sysroot reaches every compile and the link, and gives the headers.
step_sysroot_used() {
    local link_line depends
    check "--sysroot=$sysroot in every compile command" every_compile_has_sysroot
    link_line=$(cat "$build/loopback_test/CMakeFiles/loopback_test.dir/link.txt")
    check "--sysroot=$sysroot in the link line" has_words "$link_line" "--sysroot=$sysroot"
    if [ -n "$own_root" ]; then
        depends=$(find "$build" -name 'serial_port.cpp.o.d')
        check "serial_port.cpp included the sysroot's termios.h" \
            grep -qF "$sysroot/usr/include/termios.h" "$depends"
    fi
}

# step_dynamic: the program is dynamic, needs libc.so.6 and nothing of the layer.
step_dynamic() {
    local program=$build/bin/loopback_test needed
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    note "loopback_test needs $needed"
    check "loopback_test has an interpreter" grep -q 'program interpreter' \
        <(readelf -l "$program")
    check "loopback_test needs libc.so.6" has_words "$needed" libc.so.6
    check "loopback_test needs nothing of the layer" none_of serial_port <(echo "$needed")
}

# step_tarball: what ships, the tarball: the static layer alone, and its program's run.
step_tarball() {
    local tarball listed out status=0
    require "cpack -G TGZ" logged "$work/cpack.log" cpack -G TGZ -B "$work/packages" \
        --config "$build/CPackConfig.cmake"
    tarball=$(ls "$work"/packages/loopback-test_*.tar.gz)
    listed=$(tar -tzf "$tarball")
    check "the tarball holds libserial_port.a" grep -qx 'usr/lib/libserial_port.a' <<<"$listed"
    check "the tarball holds no shared library" none_of '\.so' <(echo "$listed")
    mkdir -p "$work/unpacked"
    tar -xzf "$tarball" -C "$work/unpacked"
    out=$(run_hex "${facts[RUN_LIMIT_S]}" "${plug[@]}" "$link" "$qemu" -cpu "$cpu" -L "$sysroot" \
        "$work/unpacked/usr/bin/loopback_test" -l) || status=$?
    check "the tarball's loopback_test under qemu-arm -L the sysroot: status 0" same "$status" 0
    check "the tarball's loopback_test under qemu-arm -L the sysroot: the exact -l log" \
        log_is "$out" "$(run_log "$passes" 0)"
}

# step_consumer: a program of the SDK's user, built against the unpacked layer with
# find_package(serial_port).
step_consumer() {
    local consumer=$work/consumer
    check "a C program builds against the unpacked layer" logged "$work/consumer.log" isolated \
        cmake -S "$source_dir/tests/install/consumer" -B "$consumer" "${cmake_args[@]}" \
        -DCROSS_SYSROOT="$sysroot" -DCMAKE_PREFIX_PATH="$work/unpacked/usr" \
        -DCMAKE_FIND_ROOT_PATH="$work/unpacked"
    check "the C program links" logged "$work/consumer.log" isolated cmake --build "$consumer"
    check "the C program runs" \
        same "$("$qemu" -cpu "$cpu" -L "$sysroot" "$consumer/consumer" 2>&1)" "consumer ok"
}

rm -rf "$work"
mkdir -p "$cache" "$work"
fetch
note "sysroot: $(cd "$cache/debs" && echo *.deb)"
if [ -n "$own_root" ] && ! "${unshare[@]}" true 2>/dev/null; then
    note "no private mount namespace here; $own_root stays in the compiler's sight"
    own_root=
fi
step_refused
step_build
step_sysroot_used
step_dynamic
step_tarball
step_consumer
test_end
