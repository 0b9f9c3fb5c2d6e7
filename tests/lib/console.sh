# Sourced by board.sh: what a boot's console says, and the test's end. The init and the programs
# it runs speak the console protocol: lines "KEY VALUE", each KEY a row of the table
# tests/board/console_keys (who prints it, what it means, who reads it). This is its reader, and
# it refuses a key that the table does not name.
#
# Reads: boot[work] and boot[console_file] (board.sh, qemu.sh).
# Sets:  console_keys (the table's keys).
# shellcheck shell=bash
declare -gA boot # board.sh's

console_keys=" $(awk '!/^#/ && NF { printf "%s ", $1 }' \
    "$(dirname "${BASH_SOURCE[0]}")/../board/console_keys") "

# console_key KEY: KEY is a key of the console protocol; if not, says so and stops the test
# (status 2) or, in a check, fails it.
console_key() {
    case $console_keys in *" $1 "*) return 0 ;; esac
    echo "$1 is no key of the console protocol (tests/board/console_keys)" >&2
    exit 2
}

# console_lines FILE: the console FILE's lines, each from its key on: a key of the table stands
# anywhere in a line (a console UART may put a stray byte before it), followed by a space or the
# line's end, and the one that starts first is the line's (a key that ends another, as STATUS
# ends STATE_STATUS, starts later). NUL bytes and carriage returns are dropped, and a line
# without a key is left out.
console_lines() {
    tr -d '\0\r' <"$1" | LC_ALL=C awk -v keys="$console_keys" '
        BEGIN { n = split(keys, key, " ") }
        {
            best = 0
            for (i = 1; i <= n; i++) {
                at = index($0, key[i] " ")
                if (!at && substr($0, length($0) - length(key[i]) + 1) == key[i])
                    at = length($0) - length(key[i]) + 1
                if (at && (!best || at < best))
                    best = at
            }
            if (best) print substr($0, best)
        }'
}

# board_field NAME "KEY [SUBJECT]": the rest of the first line of boot NAME's console with KEY
# (and SUBJECT: a row's name, say), after a space, as console_lines finds them. (awk reads the
# whole console: a reader that left early would end its writer with SIGPIPE, which pipefail
# counts as a failure.)
board_field() {
    console_key "${2%% *}"
    console_lines "${boot[work]}/$1.console" |
        awk -v start="$2 " '!found && index($0, start) == 1 {
            print substr($0, length(start) + 1)
            found = 1
        }'
}

# console_is NAME "KEY [SUBJECT]" VALUE: boot NAME's KEY is VALUE.
console_is() {
    local got
    got=$(board_field "$1" "$2") || return 1
    [ "$got" = "$3" ] && return 0
    echo "$2 is '$got', expected '$3'"
    return 1
}

# console_has NAME "KEY [SUBJECT]" WORD...: each WORD is a word of boot NAME's KEY (a line of
# stty -a, say).
console_has() {
    local text
    text=$(board_field "$1" "$2") || return 1
    shift 2
    has_words "$text" "$@"
}

# board_stage: how far the running or last boot got, from the init's lines on its console.
board_stage() {
    local last key
    for key in RUNNING STATUS STATE_RS485 ROW ECHO; do console_key "$key"; done
    last=$(console_lines "${boot[console_file]}" |
        grep -E '^(RUNNING|STATUS|STATE_[A-Z0-9]+|ROW|ECHO)( |$)' | tail -n 1)
    case $last in
    "") echo "booting: the init had not started a run" ;;
    RUNNING) echo "in the run" ;;
    STATUS*) echo "after the run" ;;
    STATE_RS485*) last=${last#STATE_RS485 }; echo "in the states, after row ${last%% *}" ;;
    STATE_*) last=${last#* }; echo "in the states, in row ${last%% *}" ;;
    ROW* | ECHO*) echo "in the format table, after: $last" ;;
    esac
}

# test_end: the test's end (lib.sh's, for a test that boots): with a failed check, prints every
# boot's console first.
test_end() {
    local console_file
    if checks_failed; then
        for console_file in "${boot[work]}"/*.console; do
            [ -f "$console_file" ] || continue
            echo "----- guest console, $(basename "$console_file" .console) -----"
            tr -d '\r' <"$console_file"
        done
    fi
    checks_end
}
