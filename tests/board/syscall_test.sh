#!/usr/bin/env bash
# usage: syscall_test.sh PLUG LINK PROGRAM PASSES QEMU_ARM CPU WORK_DIR
#
# The kernel floor of the board binary PROGRAM (a build that opens LINK for PASSES passes),
# behind the loopback plug PLUG under qemu-arm -cpu CPU:
# - its whole run (open, every pass, the report) under -strace makes no system call outside
#   the list below, whose every entry is older than the first ARM EABI kernel, 2.6.16, or is
#   one that musl falls back from to such a call;
# - it gives the exact "-l" log when the emulator reports kernel release 2.6.16.
# qemu-arm makes the ARM-private calls itself and -strace does not show them (musl's start-up
# makes set_tls, 0x0f0005, Linux 2.6.12); nor does the emulator refuse a call that 2.6.16 lacks.
# board_vexpress_floor covers both on a real kernel (kernel_filter.c).
#
# Two kinds of kernel lack calls of the list, and the board binary falls back on each:
# - old kernels, before 5.1, have none of the time64 calls: clock_gettime64 gives ENOSYS and
#   musl makes clock_gettime instead (falls_back_to below; board_vexpress_floor);
# - new kernels built without COMPAT_32BIT_TIME have none of the calls that take a 32-bit time
#   (kernel_filter.c lists them): of the list, nanosleep, which musl's usleep makes for every
#   pause that fits a 32-bit time; the pause and the close's wait then wait in _newselect, which
#   every kernel has (without_time32 below; board_vexpress_y2038). clock_gettime64 answers
#   there, and setitimer and _newselect take the old time types that such kernels keep.
# Each run is stopped at the test's fact RUN_LIMIT_S.
set -uo pipefail
plug=$1 link=$2 program=$3 passes=$4 qemu=$5 cpu=$6 work=$7
# shellcheck source=tests/lib/lib.sh
source "$(dirname "$0")/../lib/lib.sh"
floor=2.6.16
mkdir -p "$work"

# The calls the program may make, with the kernel release that added each. A new call goes
# here on purpose, with its release, or the board binary no longer runs on every EABI kernel.
declare -A added=(
    [open]=1.0           # serial_open; /dev/null for closed standard streams
    [fcntl64]=2.4.0      # musl's open sets close-on-exec again, for kernels before O_CLOEXEC
    [ioctl]=1.0          # tcflush, tcgetattr, tcsetattr; musl's isatty on standard output
    [_newselect]=2.0     # the readiness waits of serial_send and serial_receive, the close's
                         # wait for output, and the pause where nanosleep is refused
    [clock_gettime64]=5.1 # the transfers' deadlines, where the kernel has no vDSO for it
    [clock_gettime]=2.6.0 # (added in 2.5.63)
    [write]=1.0          # serial_send
    [read]=1.0           # serial_receive
    [nanosleep]=2.0      # the pause (usleep), where the kernel has it
    [writev]=2.0         # printf's flushes
    [close]=1.0          # serial_close
    [rt_sigprocmask]=2.2.0 # musl's first sigaction unblocks its own signals (added in 2.1.68)
    [rt_sigaction]=2.2.0 # the close's SIGALRM handler, set and put back (added in 2.1.68)
    [setitimer]=1.0      # the close's timer, started and stopped
    [sigreturn]=1.0      # the end of that handler (musl's restorer without SA_SIGINFO), when the
                         # timer fires: not in this run, where nothing waits to leave the pty
    [set_tid_address]=2.6.0 # musl's start-up (added in 2.5.48)
    [exit_group]=2.6.0   # exit (added in 2.5.35)
)
# A call newer than the floor is allowed only where musl falls back to an older one when the
# kernel answers ENOSYS.
declare -A falls_back_to=(
    [clock_gettime64]=clock_gettime
)
# The calls of the list that a kernel without the 32-bit time calls refuses, and what the board
# binary makes instead there.
declare -A without_time32=(
    [nanosleep]=_newselect
    [clock_gettime]=clock_gettime64
)
# older_than_floor CALL: the list allows CALL only if it, or the call musl falls back to from it,
# is no newer than the floor.
older_than_floor() {
    local oldest=${falls_back_to[$1]:-$1} newest
    newest=$(printf '%s\n%s\n' "${added[$oldest]}" "$floor" | sort -V | tail -n 1)
    [ "$newest" = "$floor" ] && return 0
    echo "$1 (or what musl falls back to from it, $oldest) was added in ${added[$oldest]}"
    return 1
}

# allowed_instead CALL: what the board binary makes instead of CALL without the 32-bit time calls
# is on the list and not refused there too.
allowed_instead() {
    local instead=${without_time32[$1]}
    [ -n "${added[$instead]:-}" ] && [ -z "${without_time32[$instead]:-}" ] && return 0
    echo "$instead is not on the list, or is refused too"
    return 1
}

# run NAME QEMU_OPTION...: one "-l" run, and the checks of its log and status.
run() {
    local name=$1 out status=0
    shift
    out=$(run_hex "${facts[RUN_LIMIT_S]}" "$plug" "$link" "$qemu" -cpu "$cpu" "$@" "$program" -l) ||
        status=$?
    check "$name: status 0" same "$status" 0
    check "$name: the exact -l log" log_is "$out" "$(run_log "$passes" 0)"
}

for call in "${!without_time32[@]}"; do
    check "without the 32-bit time calls, $call falls back to ${without_time32[$call]}, allowed there" \
        allowed_instead "$call"
done
for call in "${!added[@]}"; do
    check "the list allows $call, which Linux $floor has" older_than_floor "$call"
done

trace=$work/strace
rm -f "$trace"
run "under -strace" -strace -D "$trace"
calls=$(sed -n 's/^[0-9]* \([a-z_0-9]*\)(.*/\1/p' "$trace" | sort -u)
check "the run under -strace makes system calls" test -n "$calls"
for call in $calls; do
    check "the run's $call is on the list (Linux ${added[$call]:-?})" test -n "${added[$call]:-}"
    [ -z "${falls_back_to[$call]:-}" ] ||
        note "$call: before Linux ${added[$call]}, ${falls_back_to[$call]} (Linux ${added[${falls_back_to[$call]}]})"
    [ -z "${without_time32[$call]:-}" ] ||
        note "$call: without the 32-bit time calls, ${without_time32[$call]}"
done

run "reporting Linux $floor" -r "$floor"
test_end
