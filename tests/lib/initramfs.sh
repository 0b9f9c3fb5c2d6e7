# Sourced by board.sh: the initramfs of a boot, with busybox, the init, the test's files and the
# kernel modules that the board needs. Uses board_work, board_busybox_file and
# board_modules_dir, which board.sh sets.

board_module_list=()

# board_module_file NAME: the path of kernel module NAME (- and _ alike) under the kernel's
# modules.
board_module_file() {
    local pattern=${1//[-_]/[-_]}
    find "$board_modules_dir" -name "$pattern.ko*" 2>/dev/null | head -n 1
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
# insmod in order. Skips (77) if the kernel has no such module.
board_modules() {
    local name file dep
    for name in "$@"; do
        file=$(board_module_file "$name")
        [ -n "$file" ] || board_skip "the kernel has no module $name"
        case " ${board_module_list[*]} " in *" $file "*) continue ;; esac
        for dep in $(board_module_text "$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
            board_modules "$dep"
        done
        board_module_list+=("$file")
    done
}

# board_initramfs INIT [FILE=PATH...]: WORK/initramfs.gz (board_initrd): busybox, INIT as /init,
# each FILE at PATH and the board's own files, and the modules.
board_initramfs() {
    local stage=$board_work/initramfs item file name
    rm -rf "$stage"
    mkdir -p "$stage/bin"
    cp "$board_busybox_file" "$stage/bin/busybox"
    cp "$1" "$stage/init"
    chmod +x "$stage/init"
    shift
    for item in "$@" "${board_files[@]}"; do
        mkdir -p "$stage/$(dirname "${item#*=}")"
        cp "${item%%=*}" "$stage/${item#*=}"
    done
    if [ ${#board_module_list[@]} -gt 0 ]; then
        mkdir -p "$stage/lib/modules"
        for file in "${board_module_list[@]}"; do
            name=$(basename "$file")
            name=${name%%.ko*}.ko
            board_module_bytes "$file" >"$stage/lib/modules/$name"
            echo "/lib/modules/$name" >>"$stage/modules"
        done
    fi
    board_initrd=$board_work/initramfs.gz
    (cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$board_initrd"
}
