#!/usr/bin/env bash
# usage: board_test.sh LOOPBACK_TEST WORK_DIR
#
# Runs the static ARM LOOPBACK_TEST on an emulated vexpress-a15 board (qemu-system-arm) with
# Debian's armmp kernel: the board's second UART, a real PL011 driver, is /dev/ttySC0. Once with
# the UART looped back on the host side (one FIFO as a QEMU pipe), once with nothing attached.
# Kernel and busybox come from Debian's armhf packages, cached in WORK_DIR. Exits 77 (skipped)
# when qemu-system-arm or the packages are not to be had.
set -euo pipefail

program=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"

skip() {
    echo "SKIPPED: $*"
    exit 77
}

for tool in qemu-system-arm cpio dpkg-deb apt-get gzip timeout; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# The kernel, its device tree and busybox, unpacked once into $work/root.
fetch() {
    [ -f "$work/root/.complete" ] && return
    rm -rf "$work/debs" "$work/root"
    mkdir -p "$work/debs" "$work/root"
    local kernel
    kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
    [ -n "$kernel" ] || skip "apt knows no linux-image-armmp:armhf (dpkg --add-architecture armhf; apt-get update)"
    (cd "$work/debs" && apt-get download -q "$kernel:armhf" busybox-static:armhf) ||
        skip "apt-get download of $kernel:armhf and busybox-static:armhf failed"
    for deb in "$work"/debs/*.deb; do
        dpkg-deb -x "$deb" "$work/root"
    done
    touch "$work/root/.complete"
}

fetch
kernel=$(ls "$work"/root/boot/vmlinuz-*-armmp | head -n 1)
dtb=$(ls "$work"/root/usr/lib/linux-image-*-armmp/vexpress-v2p-ca15-tc1.dtb | head -n 1)

# The initramfs: busybox, the init script and the program under test.
rm -rf "$work/initramfs"
mkdir -p "$work/initramfs/bin"
cp "$work/root/bin/busybox" "$work/initramfs/bin/busybox"
cp "$program" "$work/initramfs/bin/loopback_test"
cp "$here/init" "$work/initramfs/init"
chmod +x "$work/initramfs/init"
(cd "$work/initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

failures=0

fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# boot NAME ARG SERIAL: boots the board once with loopback_test ARG and the second UART on
# QEMU character device SERIAL; the guest's console is left in $work/NAME.console.
boot() {
    local console="$work/$1.console"
    rm -f "$console"
    local started=$SECONDS
    timeout --kill-after=5 120 qemu-system-arm -M vexpress-a15 -smp 2 -m 256 \
        -kernel "$kernel" -dtb "$dtb" -initrd "$work/initramfs.gz" \
        -append "console=ttyAMA0 quiet panic=-1 loopback_arg=$2" \
        -nic none -display none -monitor none -no-reboot \
        -audiodev none,id=snd -global pl041.audiodev=snd \
        -serial "file:$console" -serial "$3" </dev/null ||
        fail "$1: qemu-system-arm ended with status $? (timeout is 124)"
    echo "$1: boot to result in $((SECONDS - started)) s"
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

# expect_settings NAME WHEN WORD...: every word appears in the stty -a output taken WHEN.
expect_settings() {
    local name=$1 when=$2
    shift 2
    local settings
    settings=" $(field "$work/$name.console" "$when" | tr ';' ' ') "
    for word in "$@"; do
        case $settings in *" $word "*) ;; *) fail "$name: '$word' missing $when the run" ;; esac
    done
}

hex() {
    printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'
}

log=$'\r\nSerial Port Loopback Test.'
for pass in $(seq 0 39); do
    log+=$'\r\nSend char\''"$(printf "\\x$(printf %x $((65 + pass % 4)))")"$'\'...\r\nErrors 0'
done
log+=$'\r\nTest is passed\r\nCommunication errors: 0\r\nCompare errors: 0'

rm -f "$work/loop"
mkfifo "$work/loop"
boot loopback -l "pipe:$work/loop"
expect_field loopback STATUS 0
expect_field loopback OUTPUT "$(hex "$log")"
expect_settings loopback BEFORE "speed 19200 baud" parenb cstopb cs7
expect_settings loopback AFTER "speed 9600 baud" -parenb -parodd -cstopb cs8 cread clocal \
    -crtscts ignbrk -icrnl -ixon -ixoff -istrip -inpck -opost -isig -icanon -echo \
    "min = 1" "time = 1"

boot open_line -s null
expect_field open_line STATUS 254
expect_field open_line OUTPUT "$(hex 1)"

if [ "$failures" -gt 0 ]; then
    for name in loopback open_line; do
        echo "----- guest console, $name -----"
        tr -d '\r' <"$work/$name.console" 2>/dev/null || true
    done
    exit 1
fi
echo "board test passed"
