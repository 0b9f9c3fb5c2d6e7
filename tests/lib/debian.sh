# Sourced by the boot library (board.sh) and the sysroot test: Debian packages downloaded once
# and unpacked into a cache that tests side by side share.
#
# Reads and sets no global.
# shellcheck shell=bash

# debian_unpack CACHE PACKAGE...: unless CACHE/root is complete, downloads each PACKAGE
# (name:arch) with apt-get download into CACHE/debs and unpacks them all into CACHE/root, one
# test at a time (flock on CACHE/.lock). Returns 1 (nothing half done left behind) if apt-get
# cannot download them.
debian_unpack() {
    local cache=$1 lock deb status=0
    shift
    mkdir -p "$cache"
    exec {lock}>"$cache/.lock"
    flock "$lock"
    if [ ! -f "$cache/root/.complete" ]; then
        rm -rf "$cache/debs" "$cache/root"
        mkdir -p "$cache/debs" "$cache/root"
        if (cd "$cache/debs" && apt-get download -q "$@"); then
            for deb in "$cache"/debs/*.deb; do
                dpkg-deb -x "$deb" "$cache/root" || status=1
            done
            [ "$status" -eq 0 ] && touch "$cache/root/.complete"
        else
            status=1
        fi
    fi
    exec {lock}>&-
    return "$status"
}
