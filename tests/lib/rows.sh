# Sourced by board.sh: the tables of the board tests as the board's descriptor has them, the
# format rows (tests/board/format_rows) with what its driver refuses and the state rows
# (tests/board/port_states) with its own patterns and setups, and the checks of a state row's run
# against its pattern.
#
# Reads: board[refused state_row name] (the descriptor); board_dir (descriptor.sh); lib.sh's
#        checks and logs.
# Sets:  nothing.
# shellcheck shell=bash
declare -gA board # descriptor.sh's
declare -g board_dir # descriptor.sh's
declare -ga raw_stty_words # lib.sh's

rows_dir=$board_dir/..

# board_format_rows: format_rows as this board's driver holds them, without its comments: a row
# that holds a setting of the descriptor's refused (speed=BAUD, data=BITS, stop=BITS,
# parity=NAME) is "BAUD DATA STOP PARITY refused", serial_open's to refuse.
board_format_rows() {
    local baud data stop parity speed bits stops parity_name word row
    while read -r baud data stop parity speed bits stops parity_name; do
        row="$baud $data $stop $parity $speed $bits $stops $parity_name"
        for word in ${board[refused]}; do
            case $word in
            "speed=$speed" | "data=$bits" | "stop=$stops" | "parity=$parity_name")
                row="$baud $data $stop $parity refused"
                ;;
            esac
        done
        echo "$row"
    done < <(grep -v '^#' "$rows_dir/format_rows")
}

# board_state_rows: port_states as this board gives it, without its comments: each row named by
# one of the descriptor's state_row (NAME PATTERN [SETUP]) has that PATTERN, and SETUP if given,
# instead of its own; a row whose PATTERN is skip is left out. Exits 2 if a state_row names no
# row of the table.
board_state_rows() {
    local name row_boot pattern setup item own_name own_pattern own_setup
    while read -r item; do
        grep -q "^${item%% *} " "$rows_dir/port_states" || {
            echo "board ${board[name]}: state_row $item: port_states has no row ${item%% *}" >&2
            exit 2
        }
    done < <(board_items state_row)
    while read -r name row_boot pattern setup; do
        while read -r own_name own_pattern own_setup; do
            [ "$own_name" = "$name" ] || continue
            pattern=$own_pattern
            [ -z "$own_setup" ] || setup=$own_setup
        done < <(board_items state_row)
        [ "$pattern" = skip ] || echo "$name $row_boot $pattern $setup"
    done < <(grep -v '^#' "$rows_dir/port_states")
}

# compare_errors_within LOG LOW HIGH: LOG (the "-l" log, "|" for each line break) has no
# communication error and LOW to HIGH compare errors.
compare_errors_within() {
    local compare
    compare=$(sed -n 's/.*|Compare errors: \([0-9]*\)$/\1/p' <<<"$1")
    [[ $1 == *"|Communication errors: 0|"* ]] && [ -n "$compare" ] &&
        [ "$compare" -ge "$2" ] && [ "$compare" -le "$3" ] && return 0
    echo "expected no communication error and $2 to $3 compare errors: ${1: -60}"
    return 1
}

# board_row_checks BOOT NAME PATTERN PASSES DEVICE: the checks that state row NAME's run on boot
# BOOT's console, of PASSES passes on DEVICE, gave PATTERN (port_states lists them):
#   passed, some, LOW-HIGH  no communication error and a count of compare errors: none, 1 to
#                           PASSES - 1, or LOW to HIGH (all: PASSES); with none, status 0, the
#                           exact log of a clean run and the port at 9600 8N1 raw after it; else
#                           status 254
#   silent                  the exact log of a run with every pass a compare error, status 254
#   refused                 the exact log of a port that could not be opened, status 255
board_row_checks() {
    local which=$1 name=$2 pattern=$3 passes=$4 device=$5 out status log low high
    out=$(board_field "$which" "STATE_OUTPUT $name")
    status=$(board_field "$which" "STATE_STATUS $name")
    case $pattern in
    passed) low=0 high=0 ;;
    some) low=1 high=$((passes - 1)) ;;
    [0-9]*-[0-9]* | [0-9]*-all) low=${pattern%-*} high=${pattern#*-} ;;
    silent)
        check "$name: status 254" same "$status" 254
        check "$name: the exact -l log, every pass a compare error" \
            log_is "$out" "$(run_log "$passes" "$passes")"
        return 0
        ;;
    refused)
        check "$name: status 255" same "$status" 255
        check "$name: the exact -l log of a port that cannot be opened" \
            log_is "$out" "$(refused_log "$device")"
        return 0
        ;;
    *)
        check "$name: a known pattern (not '$pattern')" false
        return 0
        ;;
    esac
    [ "$high" = all ] && high=$passes
    log=$(unhex "$out" | tr -d '\r' | tr '\n' '|')
    if [ "$low" -eq 0 ] && [[ $log == *"|Compare errors: 0" ]]; then
        check "$name: status 0" same "$status" 0
        check "$name: the exact -l log of a clean run" log_is "$out" "$(run_log "$passes" 0)"
        check "$name: the port at 9600 8N1 raw after the run" \
            console_has "$which" "STATE_AFTER $name" "${raw_stty_words[@]}"
    else
        check "$name: status 254" same "$status" 254
        check "$name: $low to $high compare errors, no communication error" \
            compare_errors_within "$log" "$low" "$high"
    fi
}
