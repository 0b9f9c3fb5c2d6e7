#!/usr/bin/env bash
# usage: board_test.sh [--breaks] [--format-test PROGRAM] [--kernel floor|y2038 PROGRAM] MACHINE
#                      LOOPBACK_TEST DEVICE PASSES CACHE_DIR WORK_DIR
#
# Boots LOOPBACK_TEST, a static ARM build that opens DEVICE for PASSES passes (or the .deb that
# holds it as usr/bin/loopback_test, so that the board runs what ships), on an emulated board
# (its descriptor, boards/MACHINE.board) whose init makes DEVICE a link to the UART under test,
# driven by a real kernel driver. Two boots:
# - the UART looped back on the host side (one FIFO as a QEMU pipe): the exact "-l" log, status
#   0, a run no shorter than its passes' pauses on the board's clock, and the settings before
#   and after the run; a build with PASSES 0 instead has no loopback
#   and runs for 3 s: the line carries the pattern, the log has no verdict;
# - nothing attached: "-s" gives "1" and status 254 (not for PASSES 0).
# --breaks puts breaks on the line during the looped-back run, which must still pass: three at
# equal steps through the run, or as many as fit 250 ms apart; the UART's break count (from
# /proc/tty/driver) before and after the run must differ by as many. It boots that run alone.
# --format-test copies PROGRAM (uart_format_test) to the board and runs it after the looped-back
# run on every row of format_rows: serial_open's handle, tcgetattr and stty -a must show what
# the row says, and all 256 byte values must echo at 9600 8N1.
# --kernel copies PROGRAM (kernel_filter) to the board and runs both boots' program under it, as
# if on another kernel; each boot must show the filter in force, and a run no shorter than its
# passes' pauses. floor: no system call newer than Linux 2.6.16. The clocksource is one the vDSO
# cannot read (the descriptor's syscall_clock), so that every clock read is a system call; the
# program's clock reads must be answered by clock_gettime, the call musl falls back to. y2038:
# none of the calls that take a 32-bit time, as on a kernel built without them, where the sleep
# call that usleep makes is refused.
# Kernel and busybox are cached in CACHE_DIR. Exits 77 (skipped) when qemu-system-arm or the
# packages are not to be had.
set -euo pipefail

breaks=no format_test= kernel= filter=
while [ $# -gt 0 ]; do
    case $1 in
    --breaks) breaks=yes; shift ;;
    --format-test) format_test=$2; shift 2 ;;
    --kernel) kernel=$2 filter=$3; shift 3 ;;
    *) break ;;
    esac
done
machine=$1 program=$2 device=$3 passes=$4 cache=$5 work=$6
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/board.sh"

board_setup "$machine" "$program" "$cache" "$work"

# Each boot ends within this many seconds: the boot, and the run with at most every echo
# missing (lib.sh's boot_limit, for a loaded machine and the board's speed).
limit=$(boot_limit "$passes")

# format_rows as this board's driver holds them: a character size it does not keep is refused.
board_format_rows() {
    local baud data stop parity speed bits rest
    while read -r baud data stop parity speed bits rest; do
        case " $board_refused_sizes " in
        *" $bits "*) echo "$baud $data $stop $parity refused" ;;
        *) echo "$baud $data $stop $parity $speed $bits $rest" ;;
        esac
    done < <(grep -v '^#' "$here/format_rows")
}

files=("$board_program=/bin/loopback_test")
if [ -n "$format_test" ]; then
    board_format_rows >"$work/format_rows"
    files+=("$format_test=/bin/uart_format_test" "$work/format_rows=/format_rows")
fi
[ -n "$kernel" ] && files+=("$filter=/bin/kernel_filter")
board_initramfs "$here/init" "${files[@]}"

# A run lasts its passes' pauses at least.
run_ms=$((passes * LOOPBACK_PAUSE_MS))

# The breaks go at equal steps through the run's pauses, so that each lands while the program
# has the port open; a step is at least min_step ms, so a short run holds fewer.
min_step=250
breaks_planned=3
while [ "$breaks_planned" -gt 0 ] && [ $((run_ms / (breaks_planned + 1))) -lt "$min_step" ]; do
    breaks_planned=$((breaks_planned - 1))
done
break_step=$((run_ms / (breaks_planned + 1)))

# inject_breaks: from the run's start (the console's RUNNING), a break every break_step ms;
# sets breaks_sent.
inject_breaks() {
    breaks_sent=0
    board_await RUNNING "$limit" || return 0
    local start now due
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

check_format_rows() {
    local baud data stop parity speed bits stops parity_name row
    while read -r baud data stop parity speed bits stops parity_name; do
        row="$baud $data $stop $parity"
        board_expect loopback "ROW $row" ok
        [ "$speed" = refused ] && continue
        local parenb=-parenb parodd=-parodd cstopb=-cstopb
        [ "$parity_name" = none ] || parenb=parenb
        [ "$parity_name" = odd ] && parodd=parodd
        [ "$stops" = 2 ] && cstopb=cstopb
        board_expect_settings loopback "STTY $row" "speed $speed baud" "cs$bits" $parenb $parodd \
            $cstopb
    done <"$work/format_rows"
    board_expect loopback ECHO ok
}

# check_kernel NAME: boot NAME's program ran under the filter, in force, for no less than its
# passes' pauses; under the floor filter, its clock reads went to the kernel's clock_gettime.
check_kernel() {
    local calls took_ms
    if [ "$kernel" = floor ]; then
        board_expect "$1" FILTER "clock_gettime64 ENOSYS, clock_gettime ok, clocksource $board_syscall_clock"
        calls=$(board_field "$1" FILTER_CLOCK_GETTIME)
        echo "$1: under the filter, clock_gettime answered the program ${calls:-no} times"
        [ "${calls:-0}" -gt 0 ] 2>/dev/null || fail "$1: the program's clock never reached clock_gettime"
    else
        case $(board_field "$1" FILTER) in
        "clock_nanosleep ENOSYS, clock_nanosleep_time64 ok, clocksource "*) ;;
        *) fail "$1: the filter is not in force: '$(board_field "$1" FILTER)'" ;;
        esac
    fi
    took_ms=$(board_field "$1" FILTER_RUN_MS)
    echo "$1: under the filter, the run took ${took_ms:-?} ms (its pauses: $run_ms ms)"
    [ "${took_ms:-0}" -ge "$run_ms" ] 2>/dev/null ||
        fail "$1: the run took ${took_ms:-?} ms, less than its pauses ($run_ms ms)"
}

words=(loopback_dev="$device")
[ -n "$kernel" ] && words+=(loopback_wrap=/bin/kernel_filter,"$kernel")
[ "$kernel" = floor ] && words+=(clocksource="$board_syscall_clock")
if [ "$passes" -eq 0 ]; then
    rm -f "$work/line"
    board_boot loopback "$limit" "file,path=$work/line" "${words[@]}" loopback_arg=-l \
        loopback_run=endless
    out=$(board_field loopback OUTPUT)
    sent=$(wc -c <"$work/line")
    [ "$sent" -ge 10 ] || fail "loopback: $sent bytes on the line in 3 s"
    [ "$(hex <"$work/line")" = "$(pattern "$sent" | hex)" ] || fail "loopback: the line is not the pattern"
    expected=$({ printf '\r\nSerial Port Loopback Test.'; pass_log $((sent + 1)); } | hex)
    case $expected in "$out"*) ;; *) fail "loopback: the log is not the start of an endless run" ;; esac
    [ "${#out}" -ge $((${#expected} / 2)) ] || fail "loopback: the log has too few passes"
else
    if [ "$breaks" = yes ]; then
        board_line "$work/loop" mux=on
    else
        board_line "$work/loop"
    fi
    board_start loopback "$limit" "$board_looped" "${words[@]}" loopback_arg=-l \
        loopback_format=$([ -n "$format_test" ] && echo 1 || echo 0) \
        loopback_echo_burst="$board_echo_burst"
    if [ "$breaks" = yes ]; then
        echo "breaks: $breaks_planned, $break_step ms apart, in a run of $passes passes"
        [ "$breaks_planned" -lt 3 ] &&
            echo "  (fewer than three: a run of $passes passes, $run_ms ms, has room for no more $min_step ms apart)"
        inject_breaks
    fi
    board_wait
    if [ "$breaks" = yes ]; then
        counted=$(($(breaks_counted UART_AFTER) - $(breaks_counted UART_BEFORE)))
        [ "$breaks_sent" -eq "$breaks_planned" ] || fail "loopback: $breaks_sent of $breaks_planned breaks sent"
        [ "$counted" -eq "$breaks_planned" ] ||
            fail "loopback: the UART counted $counted breaks during the run, $breaks_planned were sent"
    fi
    board_expect loopback STATUS 0
    expect_log loopback "$(board_field loopback OUTPUT)" "$(run_log "$passes" 0)"
    # The line carried a byte per pause: the run lasted its pauses at least, on the board's clock.
    seconds=$(board_field loopback SECONDS)
    echo "loopback: the run took ${seconds:-?} s on the board (its pauses: $run_ms ms)"
    awk -v s="${seconds:-0}" -v least="$run_ms" 'BEGIN { exit !(s * 1000 >= least) }' ||
        fail "loopback: the run took ${seconds:-?} s, less than its pauses"
    board_expect_settings loopback BEFORE "speed 19200 baud" parenb cstopb cs7
    board_expect_settings loopback AFTER "${raw_stty_words[@]}"
    [ -n "$format_test" ] && check_format_rows
    [ -n "$kernel" ] && check_kernel loopback

    if [ "$breaks" = no ]; then
        # Nothing comes back: the line goes to a file (a USB adapter appears only on a chardev
        # that is open, which null is not); a far end in the guest is told to keep silent.
        board_boot open_line "$limit" "file,path=$work/open_line.sent" "${words[@]}" \
            loopback_arg=-s loopback_line=open
        board_expect open_line STATUS 254
        board_expect open_line OUTPUT "$(printf 1 | hex)"
        [ -n "$kernel" ] && check_kernel open_line
    fi
fi
board_end
