#!/usr/bin/env bash
# usage: dynamic_test.sh SOURCE_DIR WORK_DIR ARCH CMAKE_ARG...
#
# The program linked dynamically by a cross compiler, and packaged with cpack as the README
# says: built from SOURCE_DIR in WORK_DIR, configured with the CMAKE_ARGs (the toolchain) and
# LOOPBACK_STATIC=OFF, the tests off. ARCH is the target's Debian architecture. The checks:
# - needs: the program needs libc.so.6 and libgcc_s.so.1 (glibc and libgcc-s1), as the README
#   says;
# - where dpkg knows libc6:ARCH and libgcc-s1:ARCH (multiarch, from Debian's ARCH archive), cpack
#   makes the packages, the program's depending on libc6 and libgcc-s1 with versions, and on no
#   *-cross package of the compiler's and no package of another architecture;
# - where it does not, cpack stops in one error that says what to install, and that cpack -G
#   TGZ makes the tarball alone, and not in dpkg-shlibdeps' own error; cpack -G TGZ makes the
#   tarball, which holds the program.
set -uo pipefail
# shellcheck source=tests/lib/lib.sh
source "$(dirname "$0")/../lib/lib.sh"
source_dir=$1 work=$2 arch=$3
shift 3
build=$work/build

# build_dynamic: the dynamic program, configured and built in build/.
build_dynamic() {
    cmake -S "$source_dir" -B "$build" "$@" -DLOOPBACK_STATIC=OFF -DLOOPBACK_BUILD_TESTS=OFF &&
        cmake --build "$build" -j2
}

# known_to_dpkg PACKAGE...: dpkg has each PACKAGE installed.
known_to_dpkg() {
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || return 1
    done
}

# needed: the shared libraries that the program needs, one a line, sorted.
needed() {
    readelf -d "$build/bin/loopback_test" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort
}

# plain_cpack: cpack in build/, as the README gives it.
plain_cpack() {
    (cd "$build" && cpack)
}

# tarball_cpack: cpack -G TGZ in build/.
tarball_cpack() {
    (cd "$build" && cpack -G TGZ)
}

# depends_well DEPENDS: DEPENDS (a Depends field) names libc6 and libgcc-s1 with a version, and
# no *-cross package and no architecture.
depends_well() {
    [[ $1 == *"libc6 (>= "* && $1 == *"libgcc-s1 (>= "* && $1 != *-cross* && $1 != *:* ]] &&
        return 0
    echo "Depends: $1"
    return 1
}

# refusal_says OUTPUT: cpack's OUTPUT is one error, which says what to do, and not dpkg-shlibdeps'.
refusal_says() {
    local text says
    text=$(tr -s ' \n' '  ' <<<"$1")
    for says in "apt-get install libc6:$arch libgcc-s1:$arch" "cpack -G TGZ"; do
        [[ $text == *"$says"* ]] || { echo "no '$says' in: $1" && return 1; }
    done
    if grep -q 'dpkg-shlibdeps: error' <<<"$1"; then
        echo "dpkg-shlibdeps' own error: $1"
        return 1
    elif [ "$(grep -c 'CMake Error' <<<"$1")" -ne 1 ]; then
        echo "more than one error: $1"
        return 1
    fi
}

rm -rf "$work"
mkdir -p "$work"
require "the dynamic program builds" logged "$work/build.log" build_dynamic "$@"
check "the program needs libc.so.6 and libgcc_s.so.1" \
    grep -qz 'libc.so.6.*libgcc_s.so.1' <<<"$(needed)"
note "needed: $(needed | tr '\n' ' ')"
if known_to_dpkg "libc6:$arch" "libgcc-s1:$arch"; then
    note "dpkg knows libc6:$arch and libgcc-s1:$arch"
    require "cpack makes the packages" logged "$work/cpack.log" plain_cpack
    depends=$(dpkg-deb --field "$build/loopback-test_"*"_$arch.deb" Depends)
    check "the program's package depends on libc6 and libgcc-s1" depends_well "$depends"
else
    note "dpkg knows no libc6:$arch or libgcc-s1:$arch"
    out=$(plain_cpack 2>&1)
    status=$?
    check "cpack fails" test "$status" -ne 0
    check "cpack says what to do, in one error" refusal_says "$out"
    check "cpack -G TGZ makes the tarball" logged "$work/cpack.log" tarball_cpack
    check "the tarball holds the program" \
        grep -qx 'usr/bin/loopback_test' <<<"$(tar -tzf "$build/loopback-test_"*"_$arch.tar.gz")"
fi
test_end
