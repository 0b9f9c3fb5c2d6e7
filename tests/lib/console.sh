# Sourced by board.sh: what a boot's console (WORK/NAME.console) says, and the test's end.

# board_field NAME KEY: the rest of the first line of boot NAME's console that starts with KEY.
board_field() {
    tr -d '\r' <"$board_work/$1.console" | sed -n "s/^$2 //p" | head -n 1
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
