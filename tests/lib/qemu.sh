# Sourced by board.sh: one boot of the board under qemu-system-arm at a time, its kernel command
# line, its line, its monitor and its console file. Every wait is bounded; nothing opens a FIFO
# that may have no peer.
#
# Reads: board[qemu machine memory cpu qemu_args attach console uart halt before kernel_args]
#        (the descriptor); boot[kernel dtb initrd work console_place line_place] (board.sh,
#        initramfs.sh); LOOPBACK_BOARD_VERBOSE (the environment).
# Sets:  boot[line] (board_line: the chardev that loops the UART back), and of the running boot
#        (or the last): boot[name], boot[limit], boot[console_file], boot[pid] (its QEMU, while
#        it runs) and boot[status] (QEMU's exit status, once it has ended); board_fds,
#        board_line_fd, board_monitor_in, board_monitor_out, board_monitor and board_started
#        (this file's).
# shellcheck shell=bash
declare -gA board boot # descriptor.sh's and board.sh's

board_fds=() board_monitor=none board_line_fd='' board_monitor_in='' board_monitor_out=''
board_started=

# board_cmdline [--console TTY] [--uart TTY] [--loud] [WORD...]: the kernel command line of a
# boot: the console (the descriptor's, or TTY), quiet (not with --loud: LAVA waits for the
# kernel's "Linux version"; nor with LOOPBACK_BOARD_VERBOSE=1, so that a board that does not
# boot shows the kernel's messages), no reboot on a panic, the UART under test for the init (the
# descriptor's, or TTY), how the boot ends and the settings an earlier program left, the
# descriptor's kernel_args, then each WORD. The board tests' boots, the farm's environment and
# the LAVA jobs all take it from here.
board_cmdline() {
    local console=${board[console]} uart=${board[uart]} quiet=quiet
    [ "${LOOPBACK_BOARD_VERBOSE:-0}" = 1 ] && quiet=
    while [ $# -gt 0 ]; do
        case $1 in
        --console) console=$2 && shift 2 ;;
        --uart) uart=$2 && shift 2 ;;
        --loud) quiet= && shift ;;
        *) break ;;
        esac
    done
    echo "console=$console${quiet:+ $quiet} panic=-1 loopback_uart=$uart" \
        "loopback_end=${board[halt]} loopback_before=${board[before]// /,}" \
        "${board[kernel_args]:+${board[kernel_args]} }$*"
}

# board_serials CONSOLE LINE: QEMU's -serial options, a word a line: CONSOLE (a chardev:
# file:PATH, stdio) on the console's serial port, LINE on the UART under test's (boot's
# console_place and line_place, from board_prepare; none where it is no QEMU serial port), null
# on each port before the later of the two.
board_serials() {
    local place
    for ((place = 0; place <= boot[console_place] || place <= boot[line_place]; place++)); do
        if [ "$place" -eq "${boot[console_place]}" ]; then
            printf '%s\n' -serial "$1"
        elif [ "$place" -eq "${boot[line_place]}" ]; then
            printf '%s\n' -serial "$2"
        else
            printf '%s\n' -serial null
        fi
    done
}

# board_line FIFO [OPTION...]: makes FIFO and holds it open (read and write, so that no open ever
# waits for a peer) until the next boot ends; sets boot[line] to the chardev for board_start that
# loops the UART back through FIFO, with each chardev OPTION. With mux=on, board_break works.
board_line() {
    local fifo=$1 fd
    shift
    rm -f "$fifo"
    mkfifo "$fifo"
    exec {fd}<>"$fifo"
    board_fds+=("$fd")
    board_line_fd=$fd
    local IFS=,
    boot[line]=pipe,path=$fifo${*:+,$*}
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

# board_start NAME LIMIT LINE [CMDLINE_ARG...] [-- QEMU_ARG...]: boots in the background
# (boot[pid]), killed after LIMIT seconds, with the line on the chardev LINE (boot[line] from
# board_line; file,path=FILE; null), the kernel command line board_cmdline CMDLINE_ARG... and
# each QEMU_ARG; the guest's console goes to WORK/NAME.console (boot[console_file]).
board_start() {
    local name=$1 limit=$2 line=$3 args attach serials
    shift 3
    local cmdline=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        cmdline+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    read -ra args <<<"${board[qemu_args]}"
    read -ra attach <<<"${board[attach]}"
    boot[name]=$name boot[limit]=$limit boot[console_file]=${boot[work]}/$name.console
    mapfile -t serials < <(board_serials "file:${boot[console_file]}" chardev:line)
    rm -f "${boot[console_file]}"
    touch "${boot[console_file]}"
    board_started=$(date +%s.%N)
    timeout --kill-after=5 "$limit" "${board[qemu]}" -M "${board[machine]}" -m "${board[memory]}" \
        ${board[cpu]:+-cpu "${board[cpu]}"} "${args[@]}" -kernel "${boot[kernel]}" \
        ${boot[dtb]:+-dtb "${boot[dtb]}"} -initrd "${boot[initrd]}" \
        -append "$(board_cmdline "${cmdline[@]}")" \
        -nic none -display none -monitor "$board_monitor" -no-reboot \
        "${serials[@]}" -chardev "$line,id=line" "${attach[@]}" \
        "$@" </dev/null &
    boot[pid]=$!
}

# board_reap: waits for the boot to end (within its LIMIT); sets boot[status] to QEMU's status.
board_reap() {
    boot[status]=0
    wait "${boot[pid]}" || boot[status]=$?
    boot[pid]=
}

# board_wait: waits for the boot to end (within its LIMIT) and checks that QEMU ended by itself.
board_wait() {
    board_reap
    board_finish
}

# board_finish: after the boot's end, closes what board_line and board_monitor hold, checks that
# QEMU ended by itself, within its limit, and says how long the boot took.
board_finish() {
    local fd
    for fd in "${board_fds[@]}"; do
        exec {fd}>&-
    done
    board_fds=() board_monitor=none
    check "${boot[name]}: the boot ends by itself within ${boot[limit]} s" board_ended
    note "${boot[name]}: boot to result in $(board_elapsed) s"
}

# board_ended: QEMU ended by itself (boot[status] 0); if not, says how and how far the boot got.
board_ended() {
    case ${boot[status]} in
    0) return 0 ;;
    124) echo "not within its limit of ${boot[limit]} s, $(board_stage)" ;;
    *) echo "qemu-system-arm ended with status ${boot[status]}, $(board_stage)" ;;
    esac
    return 1
}

# board_boot NAME LIMIT LINE [CMDLINE_ARG...] [-- QEMU_ARG...]: board_start and board_wait, one
# boot to its end. A boot that reached its limit with no line of the init on its console (an
# emulated board whose kernel hung, on a machine too busy for QEMU) boots once more, and says so.
board_boot() {
    board_start "$@"
    board_reap
    if [ "${boot[status]}" -eq 124 ] && [[ $(board_stage) == booting* ]]; then
        note "${boot[name]}: no line of the init within ${boot[limit]} s; booting once more"
        board_start "$@"
        board_reap
    fi
    board_finish
}

# board_elapsed: seconds since the running boot started, to a tenth.
board_elapsed() {
    echo "$(date +%s.%N) $board_started" | awk '{ printf "%.1f", $1 - $2 }'
}

# board_await KEY LIMIT: waits until a line of the running boot's console has KEY (a key of
# tests/board/console_keys, anywhere in the line, as console_lines finds it); fails (status 1)
# after LIMIT seconds or when the boot has ended.
board_await() {
    local key=$1 limit=$2 end
    console_key "$key"
    end=$(($(date +%s%N) + limit * 1000000000))
    while [ "$(date +%s%N)" -lt "$end" ]; do
        console_lines "${boot[console_file]}" |
            awk -v key="$key" '$1 == key { found = 1 } END { exit !found }' && return 0
        [ -n "${boot[pid]}" ] && kill -0 "${boot[pid]}" 2>/dev/null || return 1
        sleep 0.02
    done
    return 1
}

# board_break: one break on the line of the running boot (its LINE from board_line ...
# mux=on): QEMU's mux reads Ctrl-A b from the FIFO as a break.
board_break() {
    printf '\001b' >&"$board_line_fd"
}
