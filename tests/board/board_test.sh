#!/usr/bin/env bash
# usage: board_test.sh KIND MACHINE LOOPBACK_TEST DEVICE PASSES [HELPER] CACHE_DIR WORK_DIR
#
# Boots LOOPBACK_TEST, a static ARM build that opens DEVICE for PASSES passes (or the .deb that
# holds it as usr/bin/loopback_test, so that the board runs what ships), on an emulated board
# (its descriptor, tests/board/boards/MACHINE.board) whose init makes DEVICE a link to the UART
# under test, driven by a real kernel driver. Each KIND is one function below:
#   plain    two boots: the UART looped back on the host side (one FIFO as a QEMU pipe): the
#            exact "-l" log, status 0, a run no shorter than its passes' pauses on the board's
#            clock, and the settings before and after the run; then nothing attached: "-s"
#            gives "1" and status 254
#   board    plain, and after the looped-back run HELPER (uart_format_test) on every row of
#            format_rows: serial_open's handle, tcgetattr and stty -a must show what the row
#            says, and all 256 byte values must echo at 9600 8N1
#   floor, y2038  plain with both boots' program under HELPER (kernel_filter), as if on another
#            kernel; each boot must show the filter in force, and a run no shorter than its
#            passes' pauses. floor: no system call newer than Linux 2.6.16, the clocksource one
#            the vDSO cannot read (the descriptor's syscall_clock), so that every clock read is
#            a system call, which must be answered by clock_gettime, the call musl falls back
#            to. y2038: none of the calls that take a 32-bit time, as on a kernel built without
#            them, where the sleep call that usleep makes is refused
#   breaks   the looped-back boot alone, with breaks on the line during the run, which must still
#            pass: three at equal steps through the run, or as many as fit 250 ms apart; the
#            UART's break count (from /proc/tty/driver) before and after the run must differ by
#            as many
#   endless  a build with PASSES 0, for 3 s: the line carries the pattern, the log has no
#            verdict
# Each boot's time limit is the test's fact BOOT_LIMIT_S (tests/lib/facts.cmake). Kernel and
# busybox are cached in CACHE_DIR. Skipped (77) when qemu-system-arm or the packages are not to
# be had.
set -euo pipefail

kind=$1 machine=$2 program=$3 device=$4 passes=$5 helper=
shift 5
case $kind in board | floor | y2038) helper=$1 && shift ;; esac
cache=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/board.sh
source "$here/../lib/board.sh"

limit=${facts[BOOT_LIMIT_S]}
# A run lasts its passes' pauses at least.
run_ms=$(pauses_ms "$passes")

# before_words: what stty -a shows of the settings an earlier program left (the descriptor's
# before), one a line.
before_words() {
    local word
    for word in ${board[before]}; do
        case $word in
        [0-9]*) echo "speed $word baud" ;;
        *) echo "$word" ;;
        esac
    done
}

# boot_words: the kernel command line's words of every boot of this kind.
boot_words() {
    echo "loopback_dev=$device"
    case $kind in
    floor) echo "loopback_wrap=/bin/kernel_filter,floor clocksource=${board[syscall_clock]}" ;;
    y2038) echo "loopback_wrap=/bin/kernel_filter,y2038" ;;
    esac
}

# looped_boot [WORD...]: the boot "loopback" with the UART looped back and its program run with
# "-l", with each WORD on the kernel command line; the breaks kind puts its breaks on the line.
looped_boot() {
    local words
    read -ra words <<<"$(boot_words | tr '\n' ' ')"
    if [ "$kind" = breaks ]; then
        board_line "$work/loop" mux=on
    else
        board_line "$work/loop"
    fi
    board_start loopback "$limit" "${boot[line]}" "${words[@]}" loopback_arg=-l \
        loopback_echo_burst="${board[echo_burst]}" "$@"
    [ "$kind" != breaks ] || inject_breaks
    board_wait
}

# looped_checks: what the looped-back run must give.
looped_checks() {
    local seconds before
    check "loopback: status 0" console_is loopback STATUS 0
    check "loopback: the exact -l log of $passes passes" \
        log_is "$(board_field loopback OUTPUT)" "$(run_log "$passes" 0)"
    # The line carried a byte per pause: the run lasted its pauses at least, on the board's clock.
    seconds=$(board_field loopback SECONDS)
    note "loopback: the run took ${seconds:-?} s on the board (its pauses: $run_ms ms)"
    check "loopback: the run lasts its pauses ($run_ms ms) on the board's clock" \
        at_least "$(awk -v s="${seconds:-0}" 'BEGIN { print s * 1000 }')" "$run_ms"
    mapfile -t before < <(before_words)
    check "loopback: the port as an earlier program left it (${board[before]}) before the run" \
        console_has loopback BEFORE "${before[@]}"
    check "loopback: the port at 9600 8N1 raw after the run" \
        console_has loopback AFTER "${raw_stty_words[@]}"
}

# open_line_boot: the boot "open_line", with nothing attached, its program run with "-s", and
# what it must give. The line goes to a file (a USB adapter appears only on a chardev that is
# open, which null is not); a far end in the guest is told to keep silent.
open_line_boot() {
    local words
    read -ra words <<<"$(boot_words | tr '\n' ' ')"
    board_boot open_line "$limit" "file,path=$work/open_line.sent" "${words[@]}" \
        loopback_arg=-s loopback_line=open
    check "open_line: status 254" console_is open_line STATUS 254
    check "open_line: -s prints 1" console_is open_line OUTPUT "$(printf 1 | hex)"
}

# format_checks: uart_format_test's verdict on each row of format_rows (a row the driver
# refuses must be refused), the port's settings after each row it took, and every byte value echoed.
format_checks() {
    local baud data stop parity speed bits stops parity_name row parenb parodd cstopb
    while read -r baud data stop parity speed bits stops parity_name; do
        row="$baud $data $stop $parity"
        check "format $row: uart_format_test's verdict" console_is loopback "ROW $row" ok
        [ "$speed" = refused ] && continue
        parenb=-parenb parodd=-parodd cstopb=-cstopb
        [ "$parity_name" = none ] || parenb=parenb
        [ "$parity_name" = odd ] && parodd=parodd
        [ "$stops" = 2 ] && cstopb=cstopb
        check "format $row: stty -a shows $speed baud, cs$bits $parenb $parodd $cstopb" \
            console_has loopback "STTY $row" "speed $speed baud" "cs$bits" $parenb $parodd $cstopb
    done <"$work/format_rows"
    check "format: all 256 byte values echo at 9600 8N1" console_is loopback ECHO ok
}

# kernel_checks NAME: boot NAME's program ran under the filter, in force, for no less than its
# passes' pauses; under the floor filter, its clock reads went to the kernel's clock_gettime.
kernel_checks() {
    local took_ms calls
    if [ "$kind" = floor ]; then
        check "$1: the floor filter in force" console_is "$1" FILTER \
            "clock_gettime64 ENOSYS, clock_gettime ok, clocksource ${board[syscall_clock]}"
        calls=$(board_field "$1" FILTER_CLOCK_GETTIME)
        note "$1: under the filter, clock_gettime answered the program ${calls:-no} times"
        check "$1: the program's clock reads reach clock_gettime" at_least "$calls" 1
    else
        check "$1: the y2038 filter in force" starts_with "$(board_field "$1" FILTER)" \
            "clock_nanosleep ENOSYS, clock_nanosleep_time64 ok, clocksource "
    fi
    took_ms=$(board_field "$1" FILTER_RUN_MS)
    note "$1: under the filter, the run took ${took_ms:-?} ms (its pauses: $run_ms ms)"
    check "$1: the run under the filter lasts its pauses ($run_ms ms)" at_least "$took_ms" "$run_ms"
}

# plan_breaks: the breaks go at equal steps through the run's pauses, so that each lands while
# the program has the port open; a step is at least min_step ms, so a short run holds fewer.
# Sets breaks_planned and break_step.
plan_breaks() {
    local min_step=250
    breaks_planned=3
    while [ "$breaks_planned" -gt 0 ] && [ $((run_ms / (breaks_planned + 1))) -lt "$min_step" ]; do
        breaks_planned=$((breaks_planned - 1))
    done
    break_step=$((run_ms / (breaks_planned + 1)))
    note "breaks: $breaks_planned, $break_step ms apart, in a run of $passes passes"
    [ "$breaks_planned" -ge 3 ] ||
        note "(fewer than three: a run of $passes passes, $run_ms ms, has room for no more $min_step ms apart)"
}

# inject_breaks: from the run's start (the console's RUNNING), a break every break_step ms;
# sets breaks_sent.
inject_breaks() {
    local start now due
    breaks_sent=0
    board_await RUNNING "$limit" || return 0
    start=$(date +%s%N)
    while [ "$breaks_sent" -lt "$breaks_planned" ]; do
        due=$((start + (breaks_sent + 1) * break_step * 1000000))
        now=$(date +%s%N)
        [ "$now" -lt "$due" ] && sleep "$(printf '0.%09d' $((due - now)))"
        board_break
        breaks_sent=$((breaks_sent + 1))
    done
}

# breaks_counted KEY: the UART's break count in the console line KEY (none shown: 0).
breaks_counted() {
    local count
    count=$(board_field loopback "$1" | sed -n 's/.* brk:\([0-9]*\).*/\1/p')
    echo "${count:-0}"
}

# kind_plain: the looped-back boot and the open line's.
kind_plain() {
    board_initramfs "$here/init" "${boot[program]}=/bin/loopback_test"
    looped_boot
    looped_checks
    open_line_boot
}

# kind_board: kind_plain, with the format table after the looped-back run.
kind_board() {
    board_format_rows >"$work/format_rows"
    board_initramfs "$here/init" "${boot[program]}=/bin/loopback_test" \
        "$helper=/bin/uart_format_test" "$work/format_rows=/format_rows"
    looped_boot loopback_format=1
    looped_checks
    format_checks
    open_line_boot
}

# kind_kernel: kind_plain under the kernel filter, each boot's filter checked.
kind_kernel() {
    board_initramfs "$here/init" "${boot[program]}=/bin/loopback_test" \
        "$helper=/bin/kernel_filter"
    looped_boot
    looped_checks
    kernel_checks loopback
    open_line_boot
    kernel_checks open_line
}

# kind_breaks: the looped-back boot with breaks on the line, each counted by the UART.
kind_breaks() {
    local counted
    board_initramfs "$here/init" "${boot[program]}=/bin/loopback_test"
    plan_breaks
    looped_boot
    looped_checks
    counted=$(($(breaks_counted UART_AFTER) - $(breaks_counted UART_BEFORE)))
    check "breaks: $breaks_planned sent during the run" same "$breaks_sent" "$breaks_planned"
    check "breaks: the UART counted $breaks_planned during the run" same "$counted" "$breaks_planned"
}

# kind_endless: the endless build for 3 s: the pattern on the line, a log without a verdict.
kind_endless() {
    local out sent expected
    board_initramfs "$here/init" "${boot[program]}=/bin/loopback_test"
    rm -f "$work/line"
    board_boot loopback "$limit" "file,path=$work/line" loopback_dev="$device" loopback_arg=-l \
        loopback_run=endless
    out=$(board_field loopback OUTPUT)
    sent=$(wc -c <"$work/line")
    check "endless: 10 bytes or more on the line in 3 s" at_least "$sent" 10
    check "endless: the line carries the pattern" same "$(hex <"$work/line")" "$(pattern "$sent" | hex)"
    expected=$({ printf '\r\nSerial Port Loopback Test.'; pass_log $((sent + 1)); } | hex)
    check "endless: the log is the start of an endless run's" starts_with "$expected" "$out"
    check "endless: the log has half the passes the line carried, or more" \
        at_least "${#out}" $((${#expected} / 2))
}

board_setup "$machine" "$program" "$cache" "$work"
case $kind in
plain) kind_plain ;;
board) kind_board ;;
floor | y2038) kind_kernel ;;
breaks) kind_breaks ;;
endless) kind_endless ;;
*) echo "board_test.sh: no kind $kind" && exit 2 ;;
esac
test_end
