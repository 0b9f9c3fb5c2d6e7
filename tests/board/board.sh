# Sourced by the emulated-board tests: one way to fetch, assemble and boot a board under
# qemu-system-arm with Debian's armmp kernel, busybox and the init beside this file. A test calls,
# in this order:
#
#   board_setup MACHINE PROGRAM CACHE WORK
#       the four below in one, for a test of PROGRAM: a static ARM build of loopback_test, or
#       the .deb that holds it (what ships), unpacked into WORK; sets board_program to the
#       binary.
#   board_dirs CACHE WORK
#       CACHE holds the downloads (the board tests share it), WORK this test's files.
#   board_require MACHINE [TOOL...]
#       exits 77 (skipped) unless qemu-system-arm, the tools every board needs and each TOOL
#       are installed.
#   board_need TOOL...
#       exits 77 (skipped) unless each TOOL is installed.
#   board_skip REASON
#       prints REASON and exits 77 (skipped).
#   board_fetch
#       Debian's armmp kernel (with its device trees and modules) and busybox-static, from the
#       armhf archive with apt-get download, unpacked once into CACHE/root; the tests that run
#       side by side take turns (flock), one downloads. Exits 77 if they cannot be had.
#   board_machine MACHINE
#       sets what the board is, all of it here (tests/board/boards lists the tests of each):
#         board_qemu     qemu-system-arm and the machine's own arguments
#         board_attach   the arguments that put the line (chardev "line") on the UART under test
#         board_uart     the UART under test, as the kernel names it
#         board_console  the kernel's console= (the console is QEMU's first serial port)
#         board_kernel, board_dtb  the kernel and device tree (board_dtb empty: QEMU's own),
#                        with the machine's edits of the device tree made
#         board_files    more FILE=PATH for the initramfs
#         board_halt     how the init ends the boot: reboot, or poweroff where it cannot reset
#         board_pull     how its USB adapter is pulled: monitor (device_del ser0 on QEMU's
#                        monitor), guest (the guest does it, given loopback_pull_ms=MS); empty
#                        for a UART
#         board_rs485    what RS-485 mode left on gives (a pattern of port_states: passed, some)
#         board_refused_sizes  the character sizes the driver does not keep (serial_open
#                        refuses them)
#         board_echo_burst     the longest burst of bytes the emulated UART echoes unharmed
#         board_slow     how many times late the board's timers may fire (1: on time)
#         board_stuck_words    kernel command line words for a boot whose output cannot leave,
#                        and board_stuck_sends, the sends the port takes then (empty: all)
#         board_keeps_output   yes if the driver cannot discard output that cannot leave
#         board_syscall_clock  a clocksource the vDSO cannot read (empty: none)
#       and puts the kernel modules it needs in board_modules, and skips (77) without a tool it
#       needs. The machines:
#       vexpress   vexpress-a15, an ARM PL011 (amba-pl011, ttyAMA1)
#       orangepi   orangepi-pc (Allwinner H3), a DesignWare 16550 on the 8250 driver (ttyS1)
#       imx6ul     mcimx6ul-evk (i.MX6UL), imx (ttymxc1)
#       imx7d      mcimx7d-sabre (i.MX7D), imx (ttymxc1)
#       sabrelite  sabrelite (i.MX6Q), imx (ttymxc1), whose transmitter never sends
#       exynos     smdkc210 (Exynos4210), samsung_tty (ttySAC1)
#       usb_ftdi   QEMU's virt board with an FTDI FT232 USB serial adapter (QEMU's usb-serial,
#                  device ser0) on xHCI, Linux's ftdi_sio (ttyUSB0)
#       usb_acm    QEMU's virt board as its own CDC-ACM adapter: g_serial on dummy_hcd, whose
#                  ttyGS0 is the far end (acm_setup, the init's /setup, echoes on it), and
#                  cdc-acm (ttyACM0). The line is in the guest: LINE carries nothing, the kernel
#                  command line's loopback_line=open silences the far end, loopback_line=unread
#                  leaves it unread
#   board_modules MODULE...
#       puts each kernel MODULE and what it depends on (their depends=), dependencies first,
#       into the next initramfs and lists them in its /modules, for the init to insmod in order.
#   board_initramfs INIT [FILE=PATH...]
#       WORK/initramfs.gz (board_initrd): busybox, INIT as /init, each FILE at PATH, the modules.
#   board_line FIFO [OPTION...]
#       makes FIFO and holds it open (read and write, so that no open ever waits for a peer)
#       until the next boot ends; sets board_looped to the chardev for board_start that loops
#       the UART back through FIFO, with each chardev OPTION. With mux=on, board_break works.
#   board_monitor BASE
#       QEMU's monitor for the next boot on the FIFOs BASE.in and BASE.out, held open like
#       board_line's.
#   board_monitor_command COMMAND
#       sends COMMAND to the running boot's monitor and prints what it answers (waiting for at
#       most 2 s).
#   board_start NAME LIMIT LINE [WORD...] [-- QEMU_ARG...]
#       boots in the background (board_pid), killed after LIMIT seconds, with the line on the
#       chardev LINE (pipe,path=FIFO from board_line; file,path=FILE; null) and WORDs on the
#       kernel command line after the board's own (console, quiet, loopback_uart); the guest's
#       console goes to WORK/NAME.console.
#   board_wait
#       waits for that boot to end (within its LIMIT), counts a failure if QEMU did not end by
#       itself, and prints the boot's time.
#   board_boot NAME LIMIT LINE [WORD...] [-- QEMU_ARG...]
#       board_start and board_wait: one boot to its end.
#   board_await PATTERN LIMIT
#       waits until a line of the running boot's console starts with PATTERN; fails (status 1)
#       after LIMIT seconds or when the boot has ended.
#   board_break
#       one break on the line of the running boot (its LINE from board_line ... mux=on): QEMU's
#       mux reads Ctrl-A b from the FIFO as a break.
#   board_field NAME KEY, board_expect NAME KEY VALUE, board_expect_settings NAME KEY WORD...
#       read boot NAME's console: the rest of the line that starts with KEY; a check that it is
#       VALUE; a check that each WORD is in it (a line of stty -a).
#   board_end
#       the test's end: with failed checks, prints every console and exits 1; else exits 0.
#
# Every wait is bounded; nothing opens a FIFO or console that may have no peer. fail and the
# expected logs come from lib.sh.

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
board_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

board_dirs() {
    board_cache=$1 board_work=$2
    mkdir -p "$board_cache" "$board_work"
    board_fds=() board_module_list=() board_monitor=none board_pid=
}

board_setup() {
    board_dirs "$3" "$4"
    board_require "$1"
    board_fetch
    board_machine "$1"
    board_program=$2
    if [[ $board_program == *.deb ]]; then
        rm -rf "$board_work/package"
        dpkg-deb -x "$board_program" "$board_work/package"
        board_program=$board_work/package/usr/bin/loopback_test
    fi
}

board_skip() {
    echo "SKIPPED: $*"
    exit 77
}

board_require() {
    board_need qemu-system-arm cpio dpkg-deb apt-get gzip timeout flock "${@:2}"
}

board_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || board_skip "$tool is not installed"
    done
}

board_fetch() {
    local lock
    exec {lock}>"$board_cache/.lock"
    flock "$lock"
    if [ ! -f "$board_cache/root/.complete" ]; then
        rm -rf "$board_cache/debs" "$board_cache/root"
        mkdir -p "$board_cache/debs" "$board_cache/root"
        local kernel deb
        kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
            sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
        [ -n "$kernel" ] ||
            board_skip "apt knows no linux-image-armmp:armhf (dpkg --add-architecture armhf; apt-get update)"
        (cd "$board_cache/debs" && apt-get download -q "$kernel:armhf" busybox-static:armhf) ||
            board_skip "apt-get download of $kernel:armhf and busybox-static:armhf failed"
        for deb in "$board_cache"/debs/*.deb; do
            dpkg-deb -x "$deb" "$board_cache/root"
        done
        touch "$board_cache/root/.complete"
    fi
    exec {lock}>&-
}

board_machine() {
    local root=$board_cache/root dtbs
    board_kernel=$(ls "$root"/boot/vmlinuz-*-armmp | head -n 1)
    dtbs=$(ls -d "$root"/usr/lib/linux-image-*-armmp | head -n 1)
    board_attach=(-serial chardev:line) board_files=() board_pull= board_halt=reboot
    board_rs485=passed board_refused_sizes= board_echo_burst=256 board_slow=1
    board_stuck_words=() board_stuck_sends= board_keeps_output= board_syscall_clock=
    case $1 in
    vexpress)
        # Its SP804 timers are a clocksource the vDSO cannot read.
        board_uart=ttyAMA1 board_console=ttyAMA0 board_syscall_clock=arm,sp804
        board_dtb=$dtbs/vexpress-v2p-ca15-tc1.dtb
        board_qemu=(qemu-system-arm -M vexpress-a15 -smp 2 -m 256
            -audiodev none,id=snd -global pl041.audiodev=snd)
        ;;
    orangepi)
        # UART1 and UART2 are disabled in the board's device tree; enabled, they are the second
        # and third serial ports (the farm uses the third).
        board_uart=ttyS1 board_console=ttyS0,115200 board_rs485=some
        board_dtb_from "$dtbs/sun8i-h3-orangepi-pc.dtb"
        fdtput -t s "$board_dtb" /soc/serial@1c28400 status okay
        fdtput -t s "$board_dtb" /soc/serial@1c28800 status okay
        board_qemu=(qemu-system-arm -M orangepi-pc -m 1024)
        ;;
    imx6ul | imx7d | sabrelite)
        # QEMU's serial port N is UART N+1, which Linux names ttymxcN. The driver keeps only 7
        # and 8 data bits. The watchdog (imx2_wdt) resets the board.
        board_uart=ttymxc1 board_console=ttymxc0,115200 board_refused_sizes="5 6"
        board_modules imx2_wdt
        case $1 in
        imx6ul)
            board_dtb=$dtbs/imx6ul-14x14-evk.dtb
            board_qemu=(qemu-system-arm -M mcimx6ul-evk -m 512)
            ;;
        imx7d)
            # UART2 is disabled in the board's device tree.
            board_dtb_from "$dtbs/imx7d-sdb.dtb"
            fdtput -t s "$board_dtb" /soc/bus@30800000/spba-bus@30800000/serial@30890000 \
                status okay
            board_qemu=(qemu-system-arm -M mcimx7d-sabre -m 512)
            ;;
        sabrelite)
            # Its UARTs name DMA channels of the SDMA engine, which QEMU does not model: the
            # port takes every byte and its transmitter never sends one. Its timers fire late.
            board_dtb=$dtbs/imx6q-sabrelite.dtb board_slow=4
            board_qemu=(qemu-system-arm -M sabrelite -m 1024)
            ;;
        esac
        ;;
    exynos)
        # QEMU's serial port N is ttySACN. The machine does not reset: the init powers it off.
        # QEMU's UART garbles bursts of 32 bytes or more (a NUL byte among the next echoes) and
        # loses its receiver on bursts of 64 and more. Its timers fire late.
        board_uart=ttySAC1 board_console=ttySAC0,115200 board_halt=poweroff board_echo_burst=16
        board_slow=2
        board_dtb=$dtbs/exynos4210-smdkv310.dtb
        board_qemu=(qemu-system-arm -M smdkc210 -m 512)
        ;;
    usb_ftdi)
        # An FTDI FT232 (QEMU's usb-serial) on xHCI; highmem=off leaves the PCI window where the
        # armmp kernel can claim it. Every USB driver of that kernel is a module.
        board_uart=ttyUSB0 board_console=ttyAMA0 board_dtb=
        board_qemu=(qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -m 256 -device qemu-xhci)
        board_attach=(-device usb-serial,id=ser0,chardev=line)
        board_modules usbcore xhci-hcd xhci-pci usbserial ftdi_sio
        # ftdi_sio keeps 5 (a quirk of the chip), 7 and 8 data bits.
        board_refused_sizes=6
        board_pull=monitor
        ;;
    usb_acm)
        # The board is its own CDC-ACM adapter: the far end is in the guest (acm_setup).
        board_uart=ttyACM0 board_console=ttyAMA0 board_dtb= board_pull=guest
        board_qemu=(qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -m 256)
        board_attach=()
        board_modules udc-core dummy_hcd libcomposite usb_f_acm g_serial cdc-acm
        board_files=("$board_here/acm_setup=/setup")
        # With nothing reading the far end, the first send stays in one of cdc-acm's write
        # buffers, which it counts as full (10240 bytes queued), and a port with that much
        # queued is never ready for output again: every later send waits out its limit. The
        # driver cannot discard it: the last close waits for the port's closing_wait.
        board_stuck_words=(loopback_line=unread) board_stuck_sends=1 board_keeps_output=yes
        ;;
    *)
        echo "unknown machine $1"
        exit 2
        ;;
    esac
}

# board_dtb_from DTB: board_dtb becomes a copy of DTB in WORK, for edits (fdtput).
board_dtb_from() {
    board_need fdtput
    board_dtb=$board_work/board.dtb
    cp "$1" "$board_dtb"
}

# board_module_file NAME: the path of kernel module NAME (- and _ alike) in the kernel package.
board_module_file() {
    local pattern=${1//[-_]/[-_]}
    find "$board_cache"/root/lib/modules/*/kernel -name "$pattern.ko*" | head -n 1
}

board_modules() {
    local name file dep
    for name in "$@"; do
        file=$(board_module_file "$name")
        [ -n "$file" ] || board_skip "the kernel package has no module $name"
        case " ${board_module_list[*]} " in *" $file "*) continue ;; esac
        for dep in $(board_module_text "$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
            board_modules "$dep"
        done
        board_module_list+=("$file")
    done
}

# board_module_text FILE: a module's strings (its .modinfo among them), one a line.
board_module_text() {
    case $1 in
    *.xz) xz -dc "$1" ;;
    *.zst) zstd -dc "$1" ;;
    *) cat "$1" ;;
    esac | tr '\0' '\n'
}

board_initramfs() {
    local stage=$board_work/initramfs item file name
    rm -rf "$stage"
    mkdir -p "$stage/bin"
    cp "$board_cache/root/bin/busybox" "$stage/bin/busybox"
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
            case $file in
            *.xz) xz -dc "$file" >"$stage/lib/modules/$name" ;;
            *.zst) zstd -dc "$file" >"$stage/lib/modules/$name" ;;
            *) cp "$file" "$stage/lib/modules/$name" ;;
            esac
            echo "/lib/modules/$name" >>"$stage/modules"
        done
    fi
    board_initrd=$board_work/initramfs.gz
    (cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$board_initrd"
}

board_line() {
    local fifo=$1 fd
    shift
    rm -f "$fifo"
    mkfifo "$fifo"
    exec {fd}<>"$fifo"
    board_fds+=("$fd")
    board_line_fd=$fd
    local IFS=,
    board_looped=pipe,path=$fifo${*:+,$*}
}

board_monitor() {
    rm -f "$1.in" "$1.out"
    mkfifo "$1.in" "$1.out"
    exec {board_monitor_in}<>"$1.in" {board_monitor_out}<>"$1.out"
    board_fds+=("$board_monitor_in" "$board_monitor_out")
    board_monitor=pipe:$1
}

board_monitor_command() {
    local line end
    echo "$1" >&"$board_monitor_in"
    end=$(($(date +%s%N) + 2000000000))
    while [ "$(date +%s%N)" -lt "$end" ] && IFS= read -r -t 0.2 -u "$board_monitor_out" line; do
        line=${line//$'\r'/}
        # Not the banner, prompts and echo of the command line (with its editing escapes).
        case $line in "" | *$'\e'* | "(qemu)"* | QEMU*monitor*) continue ;; esac
        echo "$line"
    done
    return 0
}

board_cmdline() {
    echo "console=$board_console quiet panic=-1 loopback_uart=$board_uart loopback_end=$board_halt $*"
}

board_start() {
    local name=$1 limit=$2 line=$3
    shift 3
    local words=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        words+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    board_name=$name board_limit=$limit board_console_file=$board_work/$name.console
    rm -f "$board_console_file"
    touch "$board_console_file"
    board_started=$(date +%s.%N)
    timeout --kill-after=5 "$limit" "${board_qemu[@]}" -kernel "$board_kernel" \
        ${board_dtb:+-dtb "$board_dtb"} -initrd "$board_initrd" \
        -append "$(board_cmdline "${words[@]}")" \
        -nic none -display none -monitor "$board_monitor" -no-reboot \
        -serial "file:$board_console_file" -chardev "$line,id=line" "${board_attach[@]}" \
        "$@" </dev/null &
    board_pid=$!
}

board_wait() {
    local status=0 fd
    wait "$board_pid" || status=$?
    board_pid=
    for fd in "${board_fds[@]}"; do
        exec {fd}>&-
    done
    board_fds=() board_monitor=none
    [ "$status" -eq 0 ] ||
        fail "$board_name: qemu-system-arm ended with status $status (124: not within $board_limit s)"
    echo "$board_name: boot to result in $(board_elapsed) s"
}

board_boot() {
    board_start "$@"
    board_wait
}

# board_elapsed: seconds since the running boot started, to a tenth.
board_elapsed() {
    echo "$(date +%s.%N) $board_started" | awk '{ printf "%.1f", $1 - $2 }'
}

board_await() {
    local pattern=$1 limit=$2 end
    end=$(($(date +%s%N) + limit * 1000000000))
    while [ "$(date +%s%N)" -lt "$end" ]; do
        tr -d '\r' <"$board_console_file" | grep -q "^$pattern" && return 0
        [ -n "$board_pid" ] && kill -0 "$board_pid" 2>/dev/null || return 1
        sleep 0.02
    done
    return 1
}

board_break() {
    printf '\001b' >&"$board_line_fd"
}

board_field() {
    tr -d '\r' <"$board_work/$1.console" | sed -n "s/^$2 //p" | head -n 1
}

board_expect() {
    local got
    got=$(board_field "$1" "$2")
    [ "$got" = "$3" ] || fail "$1: $2 is '$got', expected '$3'"
}

board_expect_settings() {
    local name=$1 key=$2 settings word
    shift 2
    settings=" $(board_field "$name" "$key" | tr ';' ' ') "
    for word in "$@"; do
        case $settings in *" $word "*) ;; *) fail "$name: '$word' missing from $key" ;; esac
    done
}

board_end() {
    local console_file
    if [ "$failures" -gt 0 ]; then
        for console_file in "$board_work"/*.console; do
            echo "----- guest console, $(basename "$console_file" .console) -----"
            tr -d '\r' <"$console_file" 2>/dev/null || true
        done
        exit 1
    fi
    echo "board test passed"
    exit 0
}
