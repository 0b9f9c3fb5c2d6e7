#!/usr/bin/env bash
# usage: package_test.sh --build DIR --packages DIR --work DIR --arch ARCH --version VERSION
#            --config BUILD_TYPE --device NODE --passes N --static yes|no
#            --dev-package NAME --tarball NAME --program-archs "ARCH..." --strip COMMAND
#            --plug "COMMAND..." [--emulator "COMMAND..."] [--consumer-args "CMAKE_ARG..."]
#            --cc "COMMAND..."
#
# Checks the packages that cpack made from build directory DIR into the packages DIR, one step
# each:
# - debs: each .deb's name, architecture, version and exact file list; no build or source path
#   in anything it holds; the program's packages (one for each of the program ARCHs, the build's
#   ARCH first) hold the same files, byte for byte; the man page's date is the packages' date;
# - lintian: no error, and no warning that is not listed in lintian-warnings with its reason;
# - userlands: for each program ARCH, a root whose dpkg knows that architecture alone (as on a
#   Debian of that ARCH) refuses the other ARCHs' program packages and installs its own with a
#   plain dpkg -i, which puts its files in place, the program being the build's bin/loopback_test
#   stripped with the strip COMMAND (as cpack strips it) and the program of the build's ARCH's
#   package (what the board suite boots, in the board build);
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
config='' device='' passes='' static='' dev_package='' tarball='' program_archs=() strip=''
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
    --program-archs) read -ra program_archs <<<"$2" ;;
    --strip) strip=$2 ;;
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

# deb PACKAGE [ARCH]: the .deb of PACKAGE for ARCH (the build's, if not given).
deb() {
    echo "$packages/${1}_${version}_${2:-$arch}.deb"
}

# each_deb: "PACKAGE ARCH" of each .deb, one a line: the program's for each of its ARCHs, then
# the layer's.
each_deb() {
    local program_arch
    for program_arch in "${program_archs[@]}"; do
        echo "loopback-test $program_arch"
    done
    echo "$dev_package $arch"
}

# unpacked_tree DIR: each file under DIR (a .deb unpacked with dpkg-deb -R) but its control
# files, with its checksum, mode and type; then the control file without its Architecture.
unpacked_tree() {
    (cd "$1" && find . -mindepth 1 ! -path ./DEBIAN ! -path './DEBIAN/*' -printf '%p %y %m\n' |
        sort && find . -type f ! -path './DEBIAN/*' -print0 | sort -z | xargs -0 sha256sum &&
        grep -v '^Architecture:' DEBIAN/control)
}

# man_page_date PACKAGE_DIR: the .TH date of the man page in PACKAGE_DIR (a .deb unpacked).
man_page_date() {
    zcat "$1/usr/share/man/man1/loopback_test.1.gz" | awk '$1 == ".TH" { print $4 }'
}

# packages_date DEB: the date (UTC) of the files in DEB.
packages_date() {
    TZ=UTC dpkg-deb --contents "$1" | awk '{ print $4 }' | sort -u
}

# listed_by_deb DEB: the files DEB holds, one a line, sorted.
listed_by_deb() {
    dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { print substr($NF, 2) }' | sort
}

# listed_by_dpkg PACKAGE [ROOT]: the files that dpkg -L lists for PACKAGE installed in ROOT (the
# scratch root, if not given), sorted.
listed_by_dpkg() {
    local in=${2:-$root}
    dpkg --root="$in" --admindir="$in/var/lib/dpkg" --force-not-root -L "$1" |
        while read -r path; do
            [ -f "$in$path" ] && echo "$path"
        done | sort
}

# step_debs: each package's fields, file list and contents.
step_debs() {
    local package deb_arch deb field name contents program_arch
    while read -r package deb_arch; do
        deb=$(deb "$package" "$deb_arch")
        name=$(basename "$deb")
        require "$name: the .deb is there" test -f "$deb"
        for field in Package:$package Architecture:$deb_arch Version:$version; do
            check "$name: ${field%%:*} ${field#*:}" \
                same "$(dpkg-deb --field "$deb" "${field%%:*}")" "${field#*:}"
        done
        check "$name: its files" same "$(listed_by_deb "$deb")" "${files[$package]}"
        contents=$work/contents/${package}_$deb_arch
        mkdir -p "$contents"
        dpkg-deb -R "$deb" "$contents"
        check "$name: no build or source path in it" no_build_paths "$contents"
    done < <(each_deb)
    for program_arch in "${program_archs[@]:1}"; do
        check "loopback-test_${version}_$program_arch.deb: the files and fields of the $arch one" \
            same "$(unpacked_tree "$work/contents/loopback-test_$program_arch")" \
            "$(unpacked_tree "$work/contents/loopback-test_$arch")"
    done
    check "the man page's date is the packages' date" \
        same "$(man_page_date "$work/contents/loopback-test_$arch")" \
        "$(packages_date "$(deb loopback-test)")"
    note "loopback-test, Depends: $(dpkg-deb --field "$(deb loopback-test)" Depends)"
}

# step_lintian: lintian finds no error, and each warning is listed with its reason.
step_lintian() {
    local allowed kind package tag
    allowed=$(sed -n 's/^\([a-z0-9][a-z0-9-]*\) .*/\1/p' "$here/lintian-warnings")
    local debs=() deb_arch
    while read -r package deb_arch; do
        debs+=("$(deb "$package" "$deb_arch")")
    done < <(each_deb)
    lintian --no-tag-display-limit "${debs[@]}" >"$work/lintian.log" 2>/dev/null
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

# userland_dpkg ROOT: dpkg for the scratch root ROOT, its own admin directory in it.
userland_dpkg() {
    echo dpkg --root="$1" --admindir="$1/var/lib/dpkg" --force-not-root
}

# refused_on_userland ROOT DEB: dpkg -i of DEB into ROOT fails for its architecture.
refused_on_userland() {
    local out status=0
    # shellcheck disable=SC2046 # userland_dpkg's words
    out=$($(userland_dpkg "$1") -i "$2" 2>&1) || status=$?
    if [ "$status" -eq 0 ] || ! grep -q 'does not match system' <<<"$out"; then
        echo "status $status: $out"
        return 1
    fi
}

# step_userlands: each program package on a root of its own architecture.
step_userlands() {
    local program_arch other userland dpkg_u force=() stripped=$work/loopback_test.stripped
    require "$strip strips bin/loopback_test" "$strip" -o "$stripped" "$build/bin/loopback_test"
    for program_arch in "${program_archs[@]}"; do
        userland=$work/userland-$program_arch
        read -ra dpkg_u <<<"$(userland_dpkg "$userland")"
        mkdir -p "$userland/var/lib/dpkg/info" "$userland/var/lib/dpkg/updates"
        : >"$userland/var/lib/dpkg/status"
        [ "$program_arch" = "$(dpkg --print-architecture)" ] ||
            "${dpkg_u[@]}" --add-architecture "$program_arch"
        check "$program_arch userland: its dpkg knows $program_arch alone" same \
            "$("${dpkg_u[@]}" --print-foreign-architectures | grep -vx "$(dpkg --print-architecture)")" \
            "$([ "$program_arch" = "$(dpkg --print-architecture)" ] || echo "$program_arch")"
        for other in "${program_archs[@]}"; do
            [ "$other" = "$program_arch" ] ||
                check "$program_arch userland: it refuses loopback-test_${version}_$other.deb" \
                    refused_on_userland "$userland" "$(deb loopback-test "$other")"
        done
        # A dynamic program's C library is not in the root for its Depends to name.
        [ -z "$(dpkg-deb --field "$(deb loopback-test "$program_arch")" Depends)" ] ||
            force=(--force-depends)
        check "$program_arch userland: dpkg -i loopback-test_${version}_$program_arch.deb" \
            logged "$work/dpkg-$program_arch.log" "${dpkg_u[@]}" "${force[@]}" \
            -i "$(deb loopback-test "$program_arch")"
        check "$program_arch userland: dpkg -L loopback-test, its files" same \
            "$(listed_by_dpkg loopback-test "$userland")" \
            "${files[loopback-test]}"
        check "$program_arch userland: the installed program is bin/loopback_test, stripped" \
            cmp "$userland/usr/bin/loopback_test" "$stripped"
        check "$program_arch userland: the installed program is loopback-test_${version}_$arch.deb's" \
            cmp "$userland/usr/bin/loopback_test" \
            "$work/contents/loopback-test_$arch/usr/bin/loopback_test"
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
step_userlands
step_install
step_installed_run
step_find_package_consumer
step_pkg_config_consumer
step_removal
step_tarball
test_end
