# Sourced by board.sh: the initramfs of a boot, with busybox, the init, the test's files and the
# kernel modules that the board needs.
#
# Reads: boot[work] and boot[busybox] (board.sh), boot[modules] (the kernel's modules: board.sh,
#        kernel.sh), board[file] (the descriptor's files for the initramfs).
# Sets:  boot[initrd] (board_initramfs), initramfs_modules (the modules for the next initramfs,
#        dependencies first: board_modules).
# shellcheck shell=bash
declare -gA boot # board.sh's

initramfs_modules=()

# board_module_file NAME: the path of kernel module NAME (- and _ alike) under the kernel's
# modules.
board_module_file() {
    local pattern=${1//[-_]/[-_]}
    find "${boot[modules]}" -name "$pattern.ko*" -print -quit 2>/dev/null
}

# board_module_bytes FILE: kernel module FILE, uncompressed.
board_module_bytes() {
    case $1 in
    *.xz) xz -dc "$1" ;;
    *.zst) zstd -dc "$1" ;;
    *) cat "$1" ;;
    esac
}

# board_module_text FILE: a module's strings (its .modinfo among them), one a line.
board_module_text() {
    board_module_bytes "$1" | tr '\0' '\n'
}

# board_modules MODULE...: puts each kernel MODULE and what it depends on (their depends=),
# dependencies first, into the next initramfs and lists them in its /modules, for the init to
# insmod in order. Skips the test if the kernel has no such module.
board_modules() {
    local name file dep
    for name in "$@"; do
        file=$(board_module_file "$name")
        [ -n "$file" ] || board_skip "the kernel has no module $name"
        case " ${initramfs_modules[*]} " in *" $file "*) continue ;; esac
        for dep in $(board_module_text "$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
            board_modules "$dep"
        done
        initramfs_modules+=("$file")
    done
}

# board_initramfs INIT [FILE=PATH...]: WORK/initramfs.gz (boot[initrd]): busybox, INIT as /init,
# each FILE at PATH and the board's own files (the descriptor's file, FILE in tests/board), and
# the modules (board_modules), which it takes for this one.
board_initramfs() {
    local stage=${boot[work]}/initramfs item file name
    local -a items
    rm -rf "$stage"
    mkdir -p "$stage/bin"
    cp "${boot[busybox]}" "$stage/bin/busybox"
    cp "$1" "$stage/init"
    chmod +x "$stage/init"
    shift
    items=("$@")
    while read -r item; do
        items+=("$board_dir/../$item")
    done < <(board_items file)
    for item in "${items[@]}"; do
        mkdir -p "$stage/$(dirname "${item#*=}")"
        cp "${item%%=*}" "$stage/${item#*=}"
    done
    if [ ${#initramfs_modules[@]} -gt 0 ]; then
        mkdir -p "$stage/lib/modules"
        for file in "${initramfs_modules[@]}"; do
            name=$(basename "$file")
            name=${name%%.ko*}.ko
            board_module_bytes "$file" >"$stage/lib/modules/$name"
            echo "/lib/modules/$name" >>"$stage/modules"
        done
    fi
    initramfs_modules=()
    boot[initrd]=${boot[work]}/initramfs.gz
    (cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"${boot[initrd]}"
}
