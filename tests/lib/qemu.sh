# Sourced by board.sh: one boot of the board under qemu-system-arm at a time, its line, its
# monitor and its console file. Uses what board.sh sets: board_command (QEMU and the machine's
# arguments), board_kernel_file, board_dtb_file, board_attach, board_console, board_uart,
# board_halt and board_work. Every wait is bounded; nothing opens a FIFO that may have no peer.

board_fds=() board_monitor=none board_pid=

# board_line FIFO [OPTION...]: makes FIFO and holds it open (read and write, so that no open ever
# waits for a peer) until the next boot ends; sets board_looped to the chardev for board_start
# that loops the UART back through FIFO, with each chardev OPTION. With mux=on, board_break
# works.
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

# board_monitor BASE: QEMU's monitor for the next boot on the FIFOs BASE.in and BASE.out, held
# open like board_line's.
board_monitor() {
    rm -f "$1.in" "$1.out"
    mkfifo "$1.in" "$1.out"
    exec {board_monitor_in}<>"$1.in" {board_monitor_out}<>"$1.out"
    board_fds+=("$board_monitor_in" "$board_monitor_out")
    board_monitor=pipe:$1
}

# board_monitor_command COMMAND: sends COMMAND to the running boot's monitor and prints what it
# answers (waiting for at most 2 s).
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

# board_cmdline WORD...: the kernel command line: the board's own words (console, quiet, no
# reboot on a panic, the UART under test, how the boot ends), then each WORD.
board_cmdline() {
    echo "console=$board_console quiet panic=-1 loopback_uart=$board_uart loopback_end=$board_halt $*"
}

# board_start NAME LIMIT LINE [WORD...] [-- QEMU_ARG...]: boots in the background (board_pid),
# killed after LIMIT seconds, with the line on the chardev LINE (pipe,path=FIFO from
# board_line; file,path=FILE; null) and each WORD on the kernel command line after the board's
# own; the guest's console goes to WORK/NAME.console.
board_start() {
    local name=$1 limit=$2 line=$3
    shift 3
    local words=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        words+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    board_boot_name=$name board_limit=$limit board_console_file=$board_work/$name.console
    rm -f "$board_console_file"
    touch "$board_console_file"
    board_started=$(date +%s.%N)
    timeout --kill-after=5 "$limit" "${board_command[@]}" -kernel "$board_kernel_file" \
        ${board_dtb_file:+-dtb "$board_dtb_file"} -initrd "$board_initrd" \
        -append "$(board_cmdline "${words[@]}")" \
        -nic none -display none -monitor "$board_monitor" -no-reboot \
        -serial "file:$board_console_file" -chardev "$line,id=line" "${board_attach[@]}" \
        "$@" </dev/null &
    board_pid=$!
}

# board_reap: waits for the boot to end (within its LIMIT); sets board_status to QEMU's status.
board_reap() {
    board_status=0
    wait "$board_pid" || board_status=$?
    board_pid=
}

# board_wait: waits for the boot to end (within its LIMIT), counts a failure if QEMU did not
# end by itself, and prints the boot's time.
board_wait() {
    board_reap
    board_finish
}

# board_finish: after the boot's end, closes what board_line and board_monitor hold, counts a
# failure if QEMU did not end by itself, and prints the boot's time.
board_finish() {
    local fd
    for fd in "${board_fds[@]}"; do
        exec {fd}>&-
    done
    board_fds=() board_monitor=none
    if [ "$board_status" -eq 124 ]; then
        fail "$board_boot_name: not within its limit of $board_limit s, $(board_stage)"
    elif [ "$board_status" -ne 0 ]; then
        fail "$board_boot_name: qemu-system-arm ended with status $board_status, $(board_stage)"
    fi
    echo "$board_boot_name: boot to result in $(board_elapsed) s"
}

# board_stage: how far the boot got, from the init's lines on its console.
board_stage() {
    local last
    last=$(tr -d '\r' <"$board_console_file" |
        grep -E '^(RUNNING|STATUS|STATE [^ ]+ RS485|ROW|ECHO)' | tail -n 1)
    case $last in
    "") echo "booting: the init had not started a run" ;;
    RUNNING) echo "in the run" ;;
    STATUS*) echo "after the run" ;;
    "STATE "*) last=${last#STATE }; echo "in the states, after row ${last%% *}" ;;
    ROW* | ECHO*) echo "in the format table, after: $last" ;;
    esac
}

# board_boot NAME LIMIT LINE [WORD...] [-- QEMU_ARG...]: board_start and board_wait, one boot to
# its end. A boot that reached its limit with no line of the init on its console (an emulated
# board whose kernel hung, on a machine too busy for QEMU) boots once more, and says so.
board_boot() {
    board_start "$@"
    board_reap
    if [ "$board_status" -eq 124 ] && [[ $(board_stage) == booting* ]]; then
        echo "$board_boot_name: no line of the init within $board_limit s; booting once more"
        board_start "$@"
        board_reap
    fi
    board_finish
}

# board_elapsed: seconds since the running boot started, to a tenth.
board_elapsed() {
    echo "$(date +%s.%N) $board_started" | awk '{ printf "%.1f", $1 - $2 }'
}

# board_await PATTERN LIMIT: waits until a line of the running boot's console starts with
# PATTERN; fails (status 1) after LIMIT seconds or when the boot has ended.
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

# board_break: one break on the line of the running boot (its LINE from board_line ...
# mux=on): QEMU's mux reads Ctrl-A b from the FIFO as a break.
board_break() {
    printf '\001b' >&"$board_line_fd"
}
