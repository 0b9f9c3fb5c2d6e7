# Sourced by board.sh: the tables of the board tests as the board's descriptor has them, the
# format rows (format_rows) with what its driver refuses and the state rows (port_states) with
# its own patterns and setups, and the check of a state row's run against its pattern.
# The descriptor's fields (board_NAME) are set by name, in board_load (descriptor.sh).
# shellcheck shell=bash disable=SC2154

# board_format_rows: format_rows as this board's driver holds them, without its comments: a row
# that holds a setting of the descriptor's refused (speed=BAUD, data=BITS, stop=BITS,
# parity=NAME) is "BAUD DATA STOP PARITY refused", serial_open's to refuse.
board_format_rows() {
    local baud data stop parity speed bits stops parity_name word row
    while read -r baud data stop parity speed bits stops parity_name; do
        row="$baud $data $stop $parity $speed $bits $stops $parity_name"
        for word in $board_refused; do
            case $word in
            "speed=$speed" | "data=$bits" | "stop=$stops" | "parity=$parity_name")
                row="$baud $data $stop $parity refused"
                ;;
            esac
        done
        echo "$row"
    done < <(grep -v '^#' "$board_here/format_rows")
}

# board_state_rows: port_states as this board gives it, without its comments: each row named by
# one of the descriptor's state_row (NAME PATTERN [SETUP]) has that PATTERN, and SETUP if given,
# instead of its own; a row whose PATTERN is skip is left out. Exits 2 if a state_row names no
# row of the table.
board_state_rows() {
    local name boot pattern setup item own_name own_pattern own_setup
    for item in "${board_state_row[@]}"; do
        grep -q "^${item%% *} " "$board_here/port_states" || {
            echo "board $board_name: state_row $item: port_states has no row ${item%% *}" >&2
            exit 2
        }
    done
    while read -r name boot pattern setup; do
        for item in "${board_state_row[@]}"; do
            read -r own_name own_pattern own_setup <<<"$item"
            [ "$own_name" = "$name" ] || continue
            pattern=$own_pattern
            [ -n "$own_setup" ] && setup=$own_setup
        done
        [ "$pattern" = skip ] || echo "$name $boot $pattern $setup"
    done < <(grep -v '^#' "$board_here/port_states")
}

# board_expect_row BOOT NAME PATTERN PASSES DEVICE: a check that state row NAME's run on boot
# BOOT's console, of PASSES passes on DEVICE, gave PATTERN (port_states lists them):
#   passed, some, LOW-HIGH  no communication error and a count of compare errors: none, 1 to
#                           PASSES - 1, or LOW to HIGH (all: PASSES); with none, status 0, the
#                           exact log of a clean run and the port at 9600 8N1 raw after it; else
#                           status 254
#   silent                  the exact log of a run with every pass a compare error, status 254
#   refused                 the exact log of a port that could not be opened, status 255
board_expect_row() {
    local boot=$1 name=$2 pattern=$3 passes=$4 device=$5 out status log compare low high
    out=$(board_field "$boot" "STATE $name OUTPUT")
    status=$(board_field "$boot" "STATE $name STATUS")
    case $pattern in
    passed) low=0 high=0 ;;
    some) low=1 high=$((passes - 1)) ;;
    [0-9]*-[0-9]* | [0-9]*-all) low=${pattern%-*} high=${pattern#*-} ;;
    silent)
        [ "$status" = 254 ] || fail "$name: status $status, expected 254"
        expect_log "$name" "$out" "$(run_log "$passes" "$passes")"
        return
        ;;
    refused)
        [ "$status" = 255 ] || fail "$name: status $status, expected 255"
        expect_log "$name" "$out" "$(refused_log "$device")"
        return
        ;;
    *)
        fail "$name: unknown pattern $pattern"
        return
        ;;
    esac
    [ "$high" = all ] && high=$passes
    log=$(unhex "$out" | tr -d '\r' | tr '\n' '|')
    compare=$(sed -n 's/.*|Compare errors: \([0-9]*\)$/\1/p' <<<"$log")
    if [ "$compare" = 0 ] && [ "$low" -eq 0 ]; then
        [ "$status" = 0 ] || fail "$name: status $status, expected 0"
        expect_log "$name" "$out" "$(run_log "$passes" 0)"
        board_expect_settings "$boot" "STATE $name AFTER" "${raw_stty_words[@]}"
    elif ! { [ "$status" = 254 ] && [[ $log == *"|Communication errors: 0|"* ]] &&
        [ -n "$compare" ] && [ "$compare" -ge "$low" ] && [ "$compare" -le "$high" ]; }; then
        fail "$name: status $status, ${compare:-no} compare errors; expected no communication" \
            "error and $low to $high compare errors (status 0 with none, else 254)"
    fi
}
