#!/usr/bin/env bash
# usage: board_fields.sh
#        board_fields.sh --lists
#        board_fields.sh NAME [FIELD...]
#
# The board descriptors (tests/board/boards/NAME.board) for CMake (tests/lib/facts.cmake) and
# Python (boards.py), as their one reader (descriptor.sh) reads them: without arguments, the
# boards' names, one a line; with --lists, the names of the list fields; with NAME, each field of that board as "FIELD VALUE", the defaults
# applied ("none" left as it is, a list field once per item); with FIELDs, the value of each,
# one a line (not of a list field).
set -euo pipefail
# shellcheck source=tests/lib/descriptor.sh
source "$(dirname "$0")/descriptor.sh"

if [ $# -eq 0 ]; then
    board_names
    exit 0
elif [ "$1" = --lists ]; then
    read -ra lists <<<"$board_list_fields"
    printf '%s\n' "${lists[@]}"
    exit 0
fi
fields=$(board_fields "$1") || exit 2
if [ $# -eq 1 ]; then
    printf '%s\n' "$fields"
    exit 0
fi
shift
for field in "$@"; do
    case $board_list_fields in *" $field "*)
        echo "$field is a list field: board_fields.sh NAME prints its items" >&2
        exit 2
        ;;
    esac
    awk -v key="$field" '$1 == key { sub(/^[^ ]+ /, ""); print }' <<<"$fields"
done
