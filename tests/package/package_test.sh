#!/usr/bin/env bash
# usage: package_test.sh --build DIR --packages DIR --work DIR --arch ARCH --version VERSION
#            --config BUILD_TYPE --device NODE --passes N --static yes|no
#            --dev-package NAME --tarball NAME
#            --plug "COMMAND..." [--emulator "COMMAND..."] [--consumer-args "CMAKE_ARG..."]
#            --cc "COMMAND..."
#
# Checks the packages that cpack made from build directory DIR into the packages DIR, one step
# each:
# - debs: each .deb's name, architecture, version and exact file list; no build or source path
#   in anything it holds;
# - lintian: no error, and no warning that is not listed in lintian-warnings with its reason;
# - install: dpkg --root into an empty scratch root installs them, and lists their files;
# - installed_run: the installed program gives the exact "-l" log behind the plug (under the
#   emulator, for another architecture; its device node is bound to the plug's pty in a private
#   mount namespace), stopped at the test's fact RUN_LIMIT_S;
# - find_package_consumer: a C program configured with the consumer's CMAKE_ARGs builds against
#   the installed layer with find_package(serial_port) and runs;
# - pkg_config_consumer: the same program built with the C compiler command CC and `pkg-config
#   --cflags --libs` (the root as its sysroot, as in a cross build) runs;
# - removal: dpkg -r leaves no file;
# - tarball: the tarball unpacks into the same tree, with the same modes, as cmake --install does,
#   and holds no build or source path either.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/lib.sh
source "$here/../lib/lib.sh"
plug=() emulator=() consumer_args=() cc=() build='' packages='' work='' arch='' version=''
config='' device='' passes='' static='' dev_package='' tarball=''
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2 ;;
    --packages) packages=$2 ;;
    --work) work=$2 ;;
    --arch) arch=$2 ;;
    --version) version=$2 ;;
    --config) config=$(tr '[:upper:]' '[:lower:]' <<<"$2") ;;
    --device) device=$2 ;;
    --passes) passes=$2 ;;
    --static) static=$2 ;;
    --dev-package) dev_package=$2 ;;
    --tarball) tarball=$2 ;;
    --plug) read -ra plug <<<"$2" ;;
    --emulator) read -ra emulator <<<"$2" ;;
    --consumer-args) read -ra consumer_args <<<"$2" ;;
    --cc) read -ra cc <<<"$2" ;;
    *) echo "unknown option $1" && exit 2 ;;
    esac
    shift 2
done
source_dir=$(cd "$here/../.." && pwd)
root=$work/root
dpkg=(dpkg --root="$root" --force-not-root)
unshare=(unshare -m)
[ "$(id -u)" -eq 0 ] || unshare=(unshare -rm)

# The files each package holds.
declare -A files
files[loopback-test]="/usr/bin/loopback_test
/usr/share/doc/loopback-test/changelog.gz
/usr/share/doc/loopback-test/copyright
/usr/share/man/man1/loopback_test.1.gz"
[ "$static" = yes ] && files[loopback-test]+="
/usr/share/lintian/overrides/loopback-test"
files[$dev_package]="/usr/include/serial_port.h
/usr/lib/cmake/serial_port/serial_portConfig-$config.cmake
/usr/lib/cmake/serial_port/serial_portConfig.cmake
/usr/lib/cmake/serial_port/serial_portConfigVersion.cmake
/usr/lib/libserial_port.a
/usr/lib/pkgconfig/serial_port.pc
/usr/share/doc/$dev_package/changelog.gz
/usr/share/doc/$dev_package/copyright"
for package in "${!files[@]}"; do
    files[$package]=$(sort <<<"${files[$package]}")
done

# no_build_paths DIR: no file in DIR holds the build or source path.
no_build_paths() {
    local path found status=0
    for path in "$build" "$source_dir"; do
        found=$(grep -rlF "$path" "$1")
        [ -z "$found" ] || { echo "the path $path is in $found" && status=1; }
    done
    return "$status"
}

# deb PACKAGE: the .deb of PACKAGE.
deb() {
    echo "$packages/${1}_${version}_$arch.deb"
}

# listed_by_deb DEB: the files DEB holds, one a line, sorted.
listed_by_deb() {
    dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { print substr($NF, 2) }' | sort
}

# listed_by_dpkg PACKAGE: the files that dpkg -L lists for the installed PACKAGE, sorted.
listed_by_dpkg() {
    "${dpkg[@]}" -L "$1" | while read -r path; do
        [ -f "$root$path" ] && echo "$path"
    done | sort
}

# step_debs: each package's fields, file list and contents.
step_debs() {
    local package deb field
    for package in loopback-test "$dev_package"; do
        deb=$(deb "$package")
        require "$package: the .deb is there" test -f "$deb"
        for field in Package:$package Architecture:$arch Version:$version; do
            check "$package: ${field%%:*} ${field#*:}" \
                same "$(dpkg-deb --field "$deb" "${field%%:*}")" "${field#*:}"
        done
        check "$package: its files" same "$(listed_by_deb "$deb")" "${files[$package]}"
        mkdir -p "$work/contents/$package"
        dpkg-deb -R "$deb" "$work/contents/$package"
        check "$package: no build or source path in it" no_build_paths "$work/contents/$package"
    done
    note "loopback-test, Depends: $(dpkg-deb --field "$(deb loopback-test)" Depends)"
}

# step_lintian: lintian finds no error, and each warning is listed with its reason.
step_lintian() {
    local allowed kind package tag
    allowed=$(sed -n 's/^\([a-z0-9][a-z0-9-]*\) .*/\1/p' "$here/lintian-warnings")
    lintian --no-tag-display-limit "$(deb loopback-test)" "$(deb "$dev_package")" \
        >"$work/lintian.log" 2>/dev/null
    check "lintian: no error" none_of '^E:' "$work/lintian.log"
    while read -r kind package tag _; do
        [ "$kind" = W: ] || continue
        check "lintian: ${package%:}'s warning $tag is in lintian-warnings" \
            grep -qx -- "$tag" <<<"$allowed"
    done <"$work/lintian.log"
}

# step_install: a real install into an empty root. The root has no C library package for
# Depends to name.
step_install() {
    local package
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    : >"$root/var/lib/dpkg/status"
    [ "$arch" = "$(dpkg --print-architecture)" ] || "${dpkg[@]}" --add-architecture "$arch"
    require "dpkg -i into an empty root" logged "$work/dpkg.log" "${dpkg[@]}" --force-depends \
        -i "$(deb loopback-test)" "$(deb "$dev_package")"
    for package in loopback-test "$dev_package"; do
        check "dpkg -L $package: its files" same "$(listed_by_dpkg "$package")" "${files[$package]}"
    done
}

# step_installed_run: the installed program on the plug; its device node is a bind mount of the
# plug's pty.
step_installed_run() {
    local link=$work/ttyPKG out status=0
    if [ "$passes" -eq 0 ]; then
        note "an endless build gives no verdict; the installed program is not run"
        return 0
    elif ! "${unshare[@]}" true 2>/dev/null; then
        note "no private mount namespace here; the installed program is not run"
        return 0
    fi
    : >"$work/pty"
    # shellcheck disable=SC2016 # the arguments of the inner shell
    out=$(run_hex "${facts[RUN_LIMIT_S]}" "${plug[@]}" "$link" "${unshare[@]}" sh -c '
        mount --bind "$(readlink -f "$1")" "$2" && mount -t tmpfs none /dev &&
        mkdir -p "$(dirname "$3")" && : >"$3" && mount --bind "$2" "$3" && shift 3 && exec "$@"
        ' sh "$link" "$work/pty" "$device" "${emulator[@]}" "$root/usr/bin/loopback_test" -l) ||
        status=$?
    check "the installed loopback_test: status 0" same "$status" 0
    check "the installed loopback_test: the exact -l log" log_is "$out" "$(run_log "$passes" 0)"
}

# build_consumer DIR CMAKE_ARG...: the consumer program, configured with CMAKE_ARGs, built in
# DIR; its output in DIR.log.
build_consumer() {
    local dir=$1
    shift
    logged "$dir.log" cmake -S "$here/../install/consumer" -B "$dir" "$@" &&
        logged "$dir.log" cmake --build "$dir"
}

# step_find_package_consumer: a program built against the installed layer. The scratch root is a
# root of the target, so a cross build that finds things only in its sysroot finds them there
# too.
step_find_package_consumer() {
    check "a C program builds against the installed layer with find_package" \
        build_consumer "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
        -DCMAKE_FIND_ROOT_PATH="$root" "${consumer_args[@]}"
    check "the find_package program runs" \
        same "$("${emulator[@]}" "$work/consumer/consumer" 2>&1)" "consumer ok"
}

# pkg_config_flags: what pkg-config gives for serial_port of this version in the installed root.
# The root is the sysroot, as a cross build (Buildroot, Yocto) sets it: pkg-config looks in the
# root alone and puts the root in front of the paths it gives; asking for this version checks
# the file's Version too.
pkg_config_flags() {
    PKG_CONFIG_LIBDIR=$root/usr/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH='' \
        pkg-config --cflags --libs "serial_port = $version"
}

# step_pkg_config_consumer: the same program as a pkg-config user builds it.
step_pkg_config_consumer() {
    local flags
    require "pkg-config serial_port = $version in the installed root" pkg_config_flags
    read -ra flags <<<"$(pkg_config_flags)"
    check "a C program builds with pkg-config's ${flags[*]}" logged "$work/consumer-pc.log" \
        "${cc[@]}" -Wall -Wextra -Wpedantic -Werror -o "$work/consumer-pc" \
        "$here/../install/consumer/consumer.c" "${flags[@]}"
    check "the pkg-config program runs" \
        same "$("${emulator[@]}" "$work/consumer-pc" 2>&1)" "consumer ok"
}

# step_removal: dpkg -r leaves nothing.
step_removal() {
    check "dpkg -r" logged "$work/dpkg.log" "${dpkg[@]}" -r loopback-test "$dev_package"
    check "nothing left after dpkg -r" \
        same "$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/*')" ""
}

# tree DIR: each file under DIR with its type and mode, one a line, sorted.
tree() {
    (cd "$1" && find . -mindepth 1 -printf '%p %y %m\n' | sort)
}

# step_tarball: the tarball against cmake --install.
step_tarball() {
    DESTDIR=$work/staged cmake --install "$build" --prefix /usr >/dev/null
    mkdir -p "$work/unpacked"
    require "the tarball unpacks" tar -xzf "$packages/${tarball}_${version}_$arch.tar.gz" \
        -C "$work/unpacked"
    check "the tarball: no build or source path in it" no_build_paths "$work/unpacked"
    check "the tarball: the tree and modes of cmake --install" \
        same "$(tree "$work/unpacked")" "$(tree "$work/staged")"
}

rm -rf "$work"
mkdir -p "$work"
step_debs
step_lintian
step_install
step_installed_run
step_find_package_consumer
step_pkg_config_consumer
step_removal
step_tarball
test_end
