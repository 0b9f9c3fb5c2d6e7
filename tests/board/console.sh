# Sourced by board.sh: what a boot's console (WORK/NAME.console) says, and the test's end.

# board_field NAME KEY: what follows KEY and a space in the first line of boot NAME's console
# that holds them, wherever they stand in it (a console UART may put a stray byte before them).
board_field() {
    local line
    line=$(tr -d '\0\r' <"$board_work/$1.console" | grep -a -m 1 -F -e "$2 ") || true
    echo "${line#*"$2 "}"
}

# board_expect NAME KEY VALUE: a check that boot NAME's KEY is VALUE.
board_expect() {
    local got
    got=$(board_field "$1" "$2")
    [ "$got" = "$3" ] || fail "$1: $2 is '$got', expected '$3'"
}

# board_expect_settings NAME KEY WORD...: a check that each WORD is in boot NAME's KEY (a line
# of stty -a).
board_expect_settings() {
    local name=$1 key=$2 settings word
    shift 2
    settings=" $(board_field "$name" "$key" | tr ';' ' ') "
    for word in "$@"; do
        case $settings in *" $word "*) ;; *) fail "$name: '$word' missing from $key" ;; esac
    done
}

# board_end: the test's end: with failed checks, prints every console and exits 1; else exits 0.
board_end() {
    local console_file
    if [ "$failures" -gt 0 ]; then
        for console_file in "$board_work"/*.console; do
            echo "----- guest console, $(basename "$console_file" .console) -----"
            tr -d '\r' <"$console_file" 2>/dev/null || true
        done
        exit 1
    fi
    echo "board test passed"
    exit 0
}
