#!/usr/bin/env bash
# usage: board_fields.sh
#        board_fields.sh NAME [FIELD...]
#
# The board descriptors (boards/NAME.board) for the CMake files and Python: without arguments,
# the boards' names, one a line; with NAME, each field of that board as "FIELD VALUE" after the
# defaults are applied ("none" left as it is, a list field once per item), or with FIELDs only
# the value of each, one a line (a list field's items joined by " | ").
set -euo pipefail
source "$(dirname "$0")/descriptor.sh"

if [ $# -eq 0 ]; then
    for file in "$board_here"/../board/boards/*.board; do
        basename "$file" .board
    done
    exit 0
fi
fields=$(board_fields_of "$1") || exit 2
if [ $# -eq 1 ]; then
    # Each field once, at its last value; a list field with every item.
    awk '{ key = $1; value = substr($0, length(key) + 2); sub(/^ +/, "", value) }
        index(" '"$board_list_fields"' ", " " key " ") { if (value != "") { print key " " value }; next }
        !(key in last) { order[++n] = key } { last[key] = value }
        END { for (i = 1; i <= n; i++) print order[i] " " last[order[i]] }' <<<"$fields"
    exit 0
fi
shift
for field in "$@"; do
    awk -v key="$field" '$1 == key { value = substr($0, length(key) + 2); sub(/^ +/, "", value)
            if (index(" '"$board_list_fields"' ", " " key " ")) { if (value != "") items[++n] = value }
            else { last = value; found = 1 } }
        END { if (n) { line = items[1]; for (i = 2; i <= n; i++) line = line " | " items[i]; print line }
              else print last }' <<<"$fields"
done
