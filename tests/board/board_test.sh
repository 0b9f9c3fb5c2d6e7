#!/usr/bin/env bash
# usage: board_test.sh [--breaks] [--format-test PROGRAM] MACHINE LOOPBACK_TEST DEVICE PASSES
#                      CACHE_DIR WORK_DIR
#
# Boots LOOPBACK_TEST, a static ARM build that opens DEVICE for PASSES passes (or the .deb that
# holds it as usr/bin/loopback_test, so that the board runs what ships), on an emulated
# board (qemu-system-arm) with Debian's armmp kernel and busybox. The init makes DEVICE a link to
# the board's second UART, driven by a real kernel driver:
#   vexpress  vexpress-a15, an ARM PL011 (ttyAMA1)
#   orangepi  orangepi-pc (Allwinner H3), a DesignWare 16550 on the 8250 driver (ttyS1)
# Two boots:
# - the UART looped back on the host side (one FIFO as a QEMU pipe): the exact "-l" log, status
#   0, and the settings before and after the run; a build with PASSES 0 instead has no loopback
#   and runs for 3 s: the line carries the pattern, the log has no verdict;
# - nothing attached: "-s" gives "1" and status 254 (not for PASSES 0).
# --breaks puts three breaks on the line during the looped-back run, which must still pass; it
# boots that run alone.
# --format-test copies PROGRAM (uart_format_test) to the board and runs it after the looped-back
# run on every row of format_rows: serial_open's handle, tcgetattr and stty -a must show what
# the row says, and all 256 byte values must echo at 9600 8N1.
# Kernel and busybox come from Debian's armhf packages, cached in CACHE_DIR. Exits 77 (skipped)
# when qemu-system-arm or the packages are not to be had.
set -euo pipefail

breaks=no format_test=
while [ $# -gt 0 ]; do
    case $1 in
    --breaks) breaks=yes; shift ;;
    --format-test) format_test=$2; shift 2 ;;
    *) break ;;
    esac
done
machine=$1 program=$2 device=$3 passes=$4 cache=$5 work=$6
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
mkdir -p "$cache" "$work"

skip() {
    echo "SKIPPED: $*"
    exit 77
}

tools=(qemu-system-arm cpio dpkg-deb apt-get gzip timeout flock)
[ "$machine" = orangepi ] && tools+=(fdtput)
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# The kernel, its device trees and busybox, unpacked once into $cache/root.
fetch() {
    [ -f "$cache/root/.complete" ] && return
    rm -rf "$cache/debs" "$cache/root"
    mkdir -p "$cache/debs" "$cache/root"
    local kernel
    kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
    [ -n "$kernel" ] || skip "apt knows no linux-image-armmp:armhf (dpkg --add-architecture armhf; apt-get update)"
    (cd "$cache/debs" && apt-get download -q "$kernel:armhf" busybox-static:armhf) ||
        skip "apt-get download of $kernel:armhf and busybox-static:armhf failed"
    for deb in "$cache"/debs/*.deb; do
        dpkg-deb -x "$deb" "$cache/root"
    done
    touch "$cache/root/.complete"
}
# The board tests run side by side; one of them fetches.
exec 9>"$cache/.lock"
flock 9
fetch
flock -u 9

kernel=$(ls "$cache"/root/boot/vmlinuz-*-armmp | head -n 1)
dtbs=$(ls -d "$cache"/root/usr/lib/linux-image-*-armmp | head -n 1)
case $machine in
vexpress)
    uart=ttyAMA1
    board=(-M vexpress-a15 -smp 2 -m 256 -dtb "$dtbs/vexpress-v2p-ca15-tc1.dtb"
        -audiodev none,id=snd -global pl041.audiodev=snd)
    console=ttyAMA0
    ;;
orangepi)
    # UART1 is disabled in the board's device tree; enabled, it is the second -serial.
    uart=ttyS1
    cp "$dtbs/sun8i-h3-orangepi-pc.dtb" "$work/board.dtb"
    fdtput -t s "$work/board.dtb" /soc/serial@1c28400 status okay
    board=(-M orangepi-pc -m 1024 -dtb "$work/board.dtb")
    console=ttyS0,115200
    ;;
*)
    echo "unknown machine $machine"
    exit 2
    ;;
esac

# The initramfs: busybox, the init script, the program under test and the format test.
rm -rf "$work/initramfs"
mkdir -p "$work/initramfs/bin"
cp "$cache/root/bin/busybox" "$work/initramfs/bin/busybox"
if [[ $program == *.deb ]]; then
    rm -rf "$work/package"
    dpkg-deb -x "$program" "$work/package"
    program=$work/package/usr/bin/loopback_test
fi
cp "$program" "$work/initramfs/bin/loopback_test"
cp "$here/init" "$work/initramfs/init"
chmod +x "$work/initramfs/init"
if [ -n "$format_test" ]; then
    cp "$format_test" "$work/initramfs/bin/uart_format_test"
    cp "$here/format_rows" "$work/initramfs/format_rows"
fi
(cd "$work/initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

# boot NAME SERIAL INIT_PARAMETER...: boots the board once with the second UART on QEMU's
# serial device SERIAL; the guest's console is left in $work/NAME.console.
boot() {
    local name=$1 serial=$2
    shift 2
    local console_file="$work/$name.console"
    rm -f "$console_file"
    local started=$SECONDS
    timeout --kill-after=5 120 qemu-system-arm "${board[@]}" \
        -kernel "$kernel" -initrd "$work/initramfs.gz" \
        -append "console=$console quiet panic=-1 loopback_dev=$device loopback_uart=$uart $*" \
        -nic none -display none -monitor none -no-reboot \
        -serial "file:$console_file" -serial "$serial" </dev/null ||
        fail "$name: qemu-system-arm ended with status $? (timeout is 124)"
    echo "$name: boot to result in $((SECONDS - started)) s"
}

# field CONSOLE NAME: the rest of the console line that starts with NAME.
field() {
    tr -d '\r' <"$1" | sed -n "s/^$2 //p" | head -n 1
}

expect_field() {
    local got
    got=$(field "$work/$1.console" "$2")
    [ "$got" = "$3" ] || fail "$1: $2 is '$got', expected '$3'"
}

# expect_settings NAME LINE WORD...: every word appears in the stty -a output of that line.
expect_settings() {
    local name=$1 line=$2
    shift 2
    local settings
    settings=" $(field "$work/$name.console" "$line" | tr ';' ' ') "
    for word in "$@"; do
        case $settings in *" $word "*) ;; *) fail "$name: '$word' missing from $line" ;; esac
    done
}

# inject_breaks FIFO CONSOLE: once the run starts, three breaks a little apart, as QEMU's mux
# reads them: Ctrl-A b.
inject_breaks() {
    local i
    for ((i = 0; i < 1200; i++)); do
        grep -q RUNNING "$2" 2>/dev/null && break
        sleep 0.1
    done
    for i in 1 2 3; do
        sleep 0.7
        printf '\001b' >"$1"
    done
}

check_format_rows() {
    local baud data stop parity speed bits stops parity_name row
    while read -r baud data stop parity speed bits stops parity_name; do
        row="$baud $data $stop $parity"
        expect_field loopback "ROW $row" ok
        local parenb=-parenb parodd=-parodd cstopb=-cstopb
        [ "$parity_name" = none ] || parenb=parenb
        [ "$parity_name" = odd ] && parodd=parodd
        [ "$stops" = 2 ] && cstopb=cstopb
        expect_settings loopback "STTY $row" "speed $speed baud" "cs$bits" $parenb $parodd $cstopb
    done < <(grep -v '^#' "$here/format_rows")
    expect_field loopback ECHO ok
}

rm -f "$work/loop"
mkfifo "$work/loop"
if [ "$passes" -eq 0 ]; then
    rm -f "$work/line"
    boot loopback "file:$work/line" loopback_arg=-l loopback_run=endless
    out=$(field "$work/loopback.console" OUTPUT)
    sent=$(wc -c <"$work/line")
    [ "$sent" -ge 10 ] || fail "loopback: $sent bytes on the line in 3 s"
    [ "$(hex <"$work/line")" = "$(pattern "$sent" | hex)" ] || fail "loopback: the line is not the pattern"
    expected=$({ printf '\r\nSerial Port Loopback Test.'; pass_log $((sent + 1)); } | hex)
    case $expected in "$out"*) ;; *) fail "loopback: the log is not the start of an endless run" ;; esac
    [ "${#out}" -ge $((${#expected} / 2)) ] || fail "loopback: the log has too few passes"
else
    serial="pipe:$work/loop"
    if [ "$breaks" = yes ]; then
        serial=chardev:line
        board+=(-chardev "pipe,id=line,path=$work/loop,mux=on")
        inject_breaks "$work/loop" "$work/loopback.console" &
    fi
    boot loopback "$serial" loopback_arg=-l loopback_format=$([ -n "$format_test" ] && echo 1 || echo 0)
    wait
    expect_field loopback STATUS 0
    expect_field loopback OUTPUT "$(run_log "$passes" 0 | hex)"
    expect_settings loopback BEFORE "speed 19200 baud" parenb cstopb cs7
    expect_settings loopback AFTER "speed 9600 baud" -parenb -parodd -cstopb cs8 cread clocal \
        -crtscts ignbrk -brkint -icrnl -ixon -ixoff -istrip -inpck -parmrk -opost -isig -icanon \
        -echo "min = 1" "time = 1"
    [ -n "$format_test" ] && check_format_rows

    if [ "$breaks" = no ]; then
        boot open_line null loopback_arg=-s
        expect_field open_line STATUS 254
        expect_field open_line OUTPUT "$(printf 1 | hex)"
    fi
fi

if [ "$failures" -gt 0 ]; then
    for console_file in "$work"/*.console; do
        echo "----- guest console, $(basename "$console_file" .console) -----"
        tr -d '\r' <"$console_file" 2>/dev/null || true
    done
    exit 1
fi
echo "board test passed"
