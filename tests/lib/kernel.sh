# Sourced by board.sh: a board's kernel built here from Debian's Linux source (linux-source-6.1),
# out of tree: allnoconfig with the board's fragment (tests/board/boards/NAME.config), then its
# image, its device tree (where it has one) and its modules. Each build is cached under a key
# made of the source's version, the fragment's settings, the compiler and the targets, in
# LOOPBACK_KERNEL_CACHE (a directory of this machine's, which CTest's environment names), so
# that a machine builds each kernel once.
# The board tests take a kernel that their fixture test (board_kernel_NAME, kernel_test.sh) has
# built.
#
# Reads: LOOPBACK_KERNEL_CACHE (the environment); board[kernel_image] and board[dtb] (the
#        descriptor, loaded); board_dir (descriptor.sh).
# Sets:  kernel_tree (the unpacked source, kernel_source), kernel_source_package and
#        kernel_cross (the source package and the compiler's prefix).
# shellcheck shell=bash
declare -gA board   # descriptor.sh's
declare -g board_dir # descriptor.sh's

kernel_source_package=linux-source-6.1
kernel_cross=arm-linux-gnueabi-

# kernel_need: skips the test unless the tools of a kernel build and Debian's Linux source
# are installed.
kernel_need() {
    board_need make gcc "${kernel_cross}gcc" flex bison bc xz tar perl
    [ -f "/usr/src/$kernel_source_package.tar.xz" ] ||
        board_skip "Debian's $kernel_source_package is not installed (/usr/src/$kernel_source_package.tar.xz)"
}

# kernel_source_version: the installed source package's version.
kernel_source_version() {
    dpkg-query -W -f='${Version}' "$kernel_source_package" 2>/dev/null || echo unknown
}

# kernel_fragment NAME: the settings of board NAME's fragment (boards/NAME.config), one a line:
# the options it sets and those it says are not set ("# CONFIG_X is not set"), without its
# comments and blank lines.
kernel_fragment() {
    grep -E '^(CONFIG_|# CONFIG_[A-Za-z0-9_]+ is not set$)' "$board_dir/$1.config"
}

# kernel_dir NAME: the cache directory of board NAME's kernel (the descriptor loaded): its key is
# the source package's version, the fragment's settings, the compiler's version and the
# targets.
kernel_dir() {
    local key
    key=$({
        echo "$kernel_source_package $(kernel_source_version)"
        kernel_fragment "$1"
        "${kernel_cross}gcc" --version | sed -n 1p
        echo "${board[kernel_image]} ${board[dtb]}"
    } | sha256sum | cut -c1-16)
    echo "${LOOPBACK_KERNEL_CACHE:?names the kernel cache (CTest sets it)}/$1-$key"
}

# kernel_source: Debian's Linux source, unpacked once into the cache (one test at a time); sets
# kernel_tree. Returns 1 if it cannot be unpacked.
kernel_source() {
    local lock status=0
    kernel_tree=$LOOPBACK_KERNEL_CACHE/source-$(kernel_source_version)/$kernel_source_package
    mkdir -p "$LOOPBACK_KERNEL_CACHE"
    exec {lock}>"$LOOPBACK_KERNEL_CACHE/.lock"
    flock "$lock"
    if [ ! -f "$kernel_tree/.complete" ]; then
        rm -rf "$(dirname "$kernel_tree")"
        mkdir -p "$(dirname "$kernel_tree")"
        if tar -xJf "/usr/src/$kernel_source_package.tar.xz" -C "$(dirname "$kernel_tree")"; then
            touch "$kernel_tree/.complete"
        else
            echo "unpacking /usr/src/$kernel_source_package.tar.xz failed"
            status=1
        fi
    fi
    exec {lock}>&-
    return "$status"
}

# kernel_make OBJECT ARG...: make with ARGs for an ARM kernel built out of tree in OBJECT, from
# the unpacked source (kernel_tree).
kernel_make() {
    local object=$1
    shift
    make -C "$kernel_tree" O="$object" ARCH=arm CROSS_COMPILE="$kernel_cross" "$@"
}

# kernel_build NAME JOBS: builds board NAME's kernel (the descriptor loaded) with make -jJOBS,
# unless the cache holds it; one test at a time builds a kernel. A build that fails prints why
# (the make step and the end of its log) and returns 1. A board without a device tree (dtb none,
# booted on ATAGS) builds and keeps none.
kernel_build() {
    local name=$1 jobs=$2 dir lock object step status=0
    dir=$(kernel_dir "$name")
    mkdir -p "$dir"
    exec {lock}>"$dir.lock"
    flock "$lock"
    if [ ! -f "$dir/.complete" ]; then
        kernel_source || status=1
        object=$dir.build
        rm -rf "$object" "$dir"
        mkdir -p "$object" "$dir"
        for step in config image install; do
            [ "$status" -eq 0 ] || break
            case $step in
            config) KCONFIG_ALLCONFIG="$board_dir/$name.config" kernel_make "$object" allnoconfig ;;
            image) kernel_make "$object" -j"$jobs" "${board[kernel_image]}" \
                ${board[dtb]:+"${board[dtb]}"} modules ;;
            install) kernel_make "$object" modules_install INSTALL_MOD_PATH="$dir" ;;
            esac >"$dir/$step.log" 2>&1 || {
                echo "the $name kernel's $step step failed (make in $object):"
                tail -n 40 "$dir/$step.log"
                status=1
            }
        done
        if [ "$status" -eq 0 ]; then
            cp "$object/arch/arm/boot/${board[kernel_image]}" \
                ${board[dtb]:+"$object/arch/arm/boot/dts/${board[dtb]}"} "$object/.config" "$dir/"
            rm -rf "$object"
            touch "$dir/.complete"
        fi
    fi
    exec {lock}>&-
    return "$status"
}
