# Sourced by board.sh and board_fields.sh: reading a board's descriptor, boards/NAME.board over
# boards/defaults (which lists the fields).

board_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The descriptor fields that are lists (one item a line) rather than one value.
board_list_fields=" dtb_edit module file "

# board_fields_of NAME: the lines of NAME's descriptor over the defaults, as "FIELD VALUE",
# comments and blank lines left out; a field that no default names fails.
board_fields_of() {
    local file=$board_here/../board/boards/$1.board key value
    if [ ! -f "$file" ]; then
        echo "no board $1: there is no $file" >&2
        return 2
    fi
    local known
    known=" $(grep -v '^#' "$board_here/../board/boards/defaults" | awk 'NF { print $1 }' | tr '\n' ' ') "
    while read -r key value; do
        case $key in "" | "#"*) continue ;; esac
        case $known in *" $key "*) ;; *)
            echo "$file: no such field: $key" >&2
            return 2
            ;;
        esac
        echo "$key $value"
    done < <(cat "$board_here/../board/boards/defaults" "$file")
}

# board_load NAME: board NAME's descriptor as variables board_FIELD ("none" empty; the list
# fields as arrays); exits 2 if a required field is missing.
board_load() {
    local key value fields
    fields=$(board_fields_of "$1") || exit 2
    board_name=$1
    for key in $board_list_fields; do
        eval "board_$key=()"
    done
    while read -r key value; do
        [ "$value" = none ] && value=
        case $board_list_fields in
        *" $key "*) [ -n "$value" ] && eval "board_$key+=(\"\$value\")" ;;
        *) printf -v "board_$key" '%s' "$value" ;;
        esac
    done <<<"$fields"
    for key in $(awk '$2 == "required" { print $1 }' <<<"$fields" | sort -u); do
        value=board_$key
        [ "${!value}" != required ] || {
            echo "board $1: its descriptor gives no $key" >&2
            exit 2
        }
    done
}
