#!/usr/bin/env bash
# usage: package_test.sh --build DIR --packages DIR --work DIR --arch ARCH --version VERSION
#            --config BUILD_TYPE --device NODE --passes N --static yes|no
#            --dev-package NAME --tarball NAME
#            --plug "COMMAND..." [--emulator "COMMAND..."] [--consumer-args "CMAKE_ARG..."]
#            --cc "COMMAND..."
#
# Checks the packages that cpack made from build directory DIR into the packages DIR:
# - dpkg-deb: each .deb's name, architecture, version and exact file list; no build or source
#   path in anything it holds;
# - lintian: no error, and no warning that is not listed in lintian-warnings with its reason;
# - dpkg --root into an empty scratch root: installs, lists, the installed program gives the
#   exact "-l" log behind the plug (under the emulator, for another architecture; its device
#   node is bound to the plug's pty in a private mount namespace), a C program configured with
#   the consumer's CMAKE_ARGs builds against the installed layer with find_package(serial_port)
#   and runs, the same program built with the C compiler command CC and `pkg-config --cflags
#   --libs` (the root as its sysroot, as in a cross build) runs, and removal leaves no file;
# - the tarball unpacks into the same tree, with the same modes, as cmake --install does, and
#   holds no build or source path either.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/lib.sh"
plug=() emulator=() consumer_args=() cc=()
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
    *) echo "unknown option $1"; exit 2 ;;
    esac
    shift 2
done
source_dir=$(cd "$here/../.." && pwd)
rm -rf "$work"
mkdir -p "$work"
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

# no_build_paths NAME DIR: no file in DIR, the unpacked NAME, holds the build or source path.
no_build_paths() {
    local path found
    for path in "$build" "$source_dir"; do
        found=$(grep -rlF "$path" "$2")
        [ -z "$found" ] || fail "$1: the path $path is in $found"
    done
}

debs=()
for package in loopback-test "$dev_package"; do
    deb=$packages/${package}_${version}_$arch.deb
    if [ ! -f "$deb" ]; then
        fail "no package $deb"
        continue
    fi
    debs+=("$deb")
    for field in Package:$package Architecture:$arch Version:$version; do
        got=$(dpkg-deb --field "$deb" "${field%%:*}")
        [ "$got" = "${field#*:}" ] || fail "$package: ${field%%:*} is '$got', expected '${field#*:}'"
    done
    listed=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print substr($NF, 2)}' | sort)
    [ "$listed" = "${files[$package]}" ] ||
        fail "$package holds:"$'\n'"$listed"$'\n'"expected:"$'\n'"${files[$package]}"
    mkdir -p "$work/contents/$package"
    dpkg-deb -R "$deb" "$work/contents/$package"
    no_build_paths "$package" "$work/contents/$package"
    [ "$package" = loopback-test ] && echo "ok: $package, Depends: $(dpkg-deb --field "$deb" Depends)"
done
[ ${#debs[@]} -eq 2 ] || exit 1

# lintian: errors fail; a warning must be listed with its reason.
allowed=$(sed -n 's/^\([a-z0-9][a-z0-9-]*\) .*/\1/p' "$here/lintian-warnings")
while read -r kind package tag _; do
    case $kind in
    E:) fail "lintian error: $package $tag" ;;
    W:) grep -qx -- "$tag" <<<"$allowed" || fail "lintian warning not in lintian-warnings: $package $tag" ;;
    esac
done < <(lintian --no-tag-display-limit "${debs[@]}" 2>/dev/null)

# A real install into an empty root.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg=(dpkg --root="$root" --force-not-root)
[ "$arch" = "$(dpkg --print-architecture)" ] || "${dpkg[@]}" --add-architecture "$arch"
# The root has no C library package for Depends to name.
"${dpkg[@]}" --force-depends -i "${debs[@]}" >"$work/dpkg.log" 2>&1 ||
    fail "dpkg -i: $(cat "$work/dpkg.log")"
for package in loopback-test "$dev_package"; do
    listed=$("${dpkg[@]}" -L "$package" | while read -r path; do
        [ -f "$root$path" ] && echo "$path"
    done | sort)
    [ "$listed" = "${files[$package]}" ] || fail "dpkg -L $package:"$'\n'"$listed"
done

# The installed program on the plug; its device node is a bind mount of the plug's pty.
unshare=(unshare -m)
[ "$(id -u)" -eq 0 ] || unshare=(unshare -rm)
if [ "$passes" -eq 0 ]; then
    echo "note: an endless build gives no verdict; the installed program is not run"
elif ! "${unshare[@]}" true 2>/dev/null; then
    echo "note: no private mount namespace here; the installed program is not run"
else
    link=$work/ttyPKG
    : >"$work/pty"
    run_hex "$passes" "${plug[@]}" "$link" "${unshare[@]}" sh -c '
        mount --bind "$(readlink -f "$1")" "$2" && mount -t tmpfs none /dev &&
        mkdir -p "$(dirname "$3")" && : >"$3" && mount --bind "$2" "$3" && shift 3 && exec "$@"
        ' sh "$link" "$work/pty" "$device" "${emulator[@]}" "$root/usr/bin/loopback_test" -l
    [ "$status" -eq 0 ] && [ "$out" = "$(run_log "$passes" 0 | hex)" ] ||
        fail "the installed loopback_test: status $status, log (hex) $out"
fi

# A program built against the installed layer. The scratch root is a root of the target, so a
# cross build that finds things only in its sysroot finds them there too.
consumer=$work/consumer
if cmake -S "$here/../install/consumer" -B "$consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_FIND_ROOT_PATH="$root" "${consumer_args[@]}" >"$work/consumer.log" 2>&1 &&
    cmake --build "$consumer" >>"$work/consumer.log" 2>&1; then
    out=$("${emulator[@]}" "$consumer/consumer")
    [ "$out" = "consumer ok" ] || fail "the consumer of the installed layer printed '$out'"
else
    fail "the consumer did not build against the installed layer: $(cat "$work/consumer.log")"
fi

# The same program as a pkg-config user builds it. The root is the sysroot, as a cross build
# (Buildroot, Yocto) sets it: pkg-config looks in the root alone and puts the root in front of
# the paths it gives; asking for this version checks the file's Version too.
if out=$(PKG_CONFIG_LIBDIR=$root/usr/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH='' \
    pkg-config --cflags --libs "serial_port = $version" 2>&1); then
    read -ra flags <<<"$out"
    if "${cc[@]}" -Wall -Wextra -Wpedantic -Werror -o "$work/consumer-pc" \
        "$here/../install/consumer/consumer.c" "${flags[@]}" >"$work/consumer-pc.log" 2>&1; then
        out=$("${emulator[@]}" "$work/consumer-pc")
        if [ "$out" = "consumer ok" ]; then
            echo "ok: a C program built with pkg-config's ${flags[*]}"
        else
            fail "the pkg-config consumer printed '$out'"
        fi
    else
        fail "the consumer did not build with ${flags[*]}: $(cat "$work/consumer-pc.log")"
    fi
else
    fail "pkg-config serial_port = $version in the installed root: $out"
fi

"${dpkg[@]}" -r loopback-test "$dev_package" >>"$work/dpkg.log" 2>&1 || fail "dpkg -r"
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/*')
[ -z "$left" ] || fail "left after dpkg -r: $left"

# The tarball against cmake --install.
tree() { (cd "$1" && find . -mindepth 1 -printf '%p %y %m\n' | sort); }
DESTDIR=$work/staged cmake --install "$build" --prefix /usr >/dev/null
mkdir -p "$work/unpacked"
tar -xzf "$packages/${tarball}_${version}_$arch.tar.gz" -C "$work/unpacked"
no_build_paths "the tarball" "$work/unpacked"
difference=$(diff <(tree "$work/staged") <(tree "$work/unpacked"))
[ -z "$difference" ] || fail "the tarball differs from cmake --install:"$'\n'"$difference"

[ "$failures" -eq 0 ] && echo "packages passed"
[ "$failures" -eq 0 ]
