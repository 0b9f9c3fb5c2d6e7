# The board descriptors' one reader, sourced by board.sh and board_fields.sh: a board's
# descriptor, tests/board/boards/NAME.board, over tests/board/boards/defaults, which lists every
# field with its default. A list field may be given more than once, each line one item; any
# other field given twice keeps its last value.
#
# Reads: nothing but the descriptors.
# Sets:  board (board_load: the fields by name, "none" empty, a list field's items each ending in
#        a line break; and board[name]), board_dir (the descriptors' directory),
#        board_list_fields (the names of the list fields).
# shellcheck shell=bash

board_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../board/boards" && pwd)
declare -gA board=()

# The descriptor fields that are lists (one item a line) rather than one value.
board_list_fields=" dtb_edit module file state_row "

# board_names: the boards' names, one a line.
board_names() {
    local file
    for file in "$board_dir"/*.board; do
        basename "$file" .board
    done
}

# board_fields NAME: board NAME's fields, "FIELD VALUE" a line in the order of the defaults:
# each field once, at its last value, and a list field once per item ("none" as it is). A
# field that the defaults do not name fails (status 2), as does a board with no descriptor.
board_fields() {
    local file=$board_dir/$1.board key value order=()
    local -A last=() items=()
    if [ ! -f "$file" ]; then
        echo "no board $1: there is no $file" >&2
        return 2
    fi
    while read -r key value; do
        case $key in "" | "#"*) continue ;; esac
        [ -n "${last[$key]+known}" ] || order+=("$key")
        last[$key]=$value
        [ -z "$value" ] || items[$key]+="$key $value"$'\n'
    done <"$board_dir/defaults"
    while read -r key value; do
        case $key in "" | "#"*) continue ;; esac
        if [ -z "${last[$key]+known}" ]; then
            echo "$file: no such field: $key" >&2
            return 2
        fi
        last[$key]=$value
        [ -z "$value" ] || items[$key]+="$key $value"$'\n'
    done <"$file"
    for key in "${order[@]}"; do
        case $board_list_fields in
        *" $key "*) printf '%s' "${items[$key]:-}" ;;
        *) echo "$key ${last[$key]}" ;;
        esac
    done
}

# board_load NAME: board NAME's descriptor into board; exits 2 if it cannot be read or a
# required field is missing.
board_load() {
    local key value fields
    fields=$(board_fields "$1") || exit 2
    board=([name]="$1")
    for key in $board_list_fields; do
        board[$key]=
    done
    while read -r key value; do
        [ "$value" = none ] && value=
        if [ "$value" = required ]; then
            echo "board $1: its descriptor gives no $key" >&2
            exit 2
        fi
        case $board_list_fields in
        *" $key "*) board[$key]+="$value"$'\n' ;;
        *) board[$key]=$value ;;
        esac
    done <<<"$fields"
}

# board_items FIELD: the items of the loaded board's list FIELD, one a line (none: nothing).
board_items() {
    printf '%s' "${board[$1]}"
}
