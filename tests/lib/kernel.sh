# Sourced by board.sh: a board's kernel built here from Debian's Linux source (linux-source-6.1),
# out of tree: allnoconfig with the board's fragment (boards/NAME.config), then its image, its
# device tree and its modules. Each build is cached under a key made of the source's version, the
# fragment, the compiler and the targets, in LOOPBACK_KERNEL_CACHE (a directory of this machine's,
# which CTest's environment names), so that a machine builds each kernel once. The board tests
# take a kernel that their fixture test (board_kernel_NAME, kernel_test.sh) has built.

kernel_source_package=linux-source-6.1
kernel_cross=arm-linux-gnueabi-

# kernel_need: exits 77 (skipped) unless the tools of a kernel build and Debian's Linux source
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

# kernel_dir NAME: the cache directory of board NAME's kernel (the descriptor loaded): its key is
# the source package's version, the fragment, the compiler's version and the targets.
kernel_dir() {
    local key
    key=$({
        echo "$kernel_source_package $(kernel_source_version)"
        cat "$board_here/../board/boards/$1.config"
        "${kernel_cross}gcc" --version | head -n 1
        echo "$board_kernel_image $board_dtb"
    } | sha256sum | cut -c1-16)
    echo "${LOOPBACK_KERNEL_CACHE:?names the kernel cache (CTest sets it)}/$1-$key"
}

# kernel_source: Debian's Linux source, unpacked once into the cache (one test at a time); sets
# kernel_tree.
kernel_source() {
    local lock
    kernel_tree=$LOOPBACK_KERNEL_CACHE/source-$(kernel_source_version)/$kernel_source_package
    mkdir -p "$LOOPBACK_KERNEL_CACHE"
    exec {lock}>"$LOOPBACK_KERNEL_CACHE/.lock"
    flock "$lock"
    if [ ! -f "$kernel_tree/.complete" ]; then
        rm -rf "$(dirname "$kernel_tree")"
        mkdir -p "$(dirname "$kernel_tree")"
        tar -xJf "/usr/src/$kernel_source_package.tar.xz" -C "$(dirname "$kernel_tree")" &&
            touch "$kernel_tree/.complete" || {
            exec {lock}>&-
            echo "FAILED: unpacking /usr/src/$kernel_source_package.tar.xz"
            exit 1
        }
    fi
    exec {lock}>&-
}

# kernel_build NAME JOBS: builds board NAME's kernel (the descriptor loaded) with make -jJOBS,
# unless the cache holds it; one test at a time builds a kernel. A build that fails prints why
# (the make step and the end of its log) and exits 1.
kernel_build() {
    local name=$1 jobs=$2 dir lock object step
    dir=$(kernel_dir "$name")
    mkdir -p "$dir"
    exec {lock}>"$dir.lock"
    flock "$lock"
    if [ ! -f "$dir/.complete" ]; then
        kernel_source
        object=$dir.build
        rm -rf "$object" "$dir"
        mkdir -p "$object" "$dir"
        kmake() { make -C "$kernel_tree" O="$object" ARCH=arm CROSS_COMPILE="$kernel_cross" "$@"; }
        for step in config image install; do
            case $step in
            config) KCONFIG_ALLCONFIG="$board_here/../board/boards/$name.config" kmake allnoconfig ;;
            image) kmake -j"$jobs" "$board_kernel_image" "$board_dtb" modules ;;
            install) kmake modules_install INSTALL_MOD_PATH="$dir" ;;
            esac >"$dir/$step.log" 2>&1 || {
                exec {lock}>&-
                echo "FAILED: the $name kernel's $step step (make in $object):"
                tail -n 40 "$dir/$step.log"
                exit 1
            }
        done
        cp "$object/arch/arm/boot/$board_kernel_image" "$object/arch/arm/boot/dts/$board_dtb" \
            "$object/.config" "$dir/"
        rm -rf "$object"
        touch "$dir/.complete"
    fi
    exec {lock}>&-
}

# kernel_built NAME: sets board_kernel_file, board_dtb_dir and board_modules_dir to board NAME's
# built kernel; skips (77) if it was not built.
kernel_built() {
    local dir
    dir=$(kernel_dir "$1")
    [ -f "$dir/.complete" ] || board_skip "the $1 kernel was not built (board_kernel_$1 builds it)"
    board_kernel_file=$dir/$board_kernel_image
    board_dtb_dir=$dir
    board_modules_dir=$dir/lib/modules
}
