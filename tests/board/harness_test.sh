#!/usr/bin/env bash
# usage: harness_test.sh WORK_DIR
#
# The board harness (board.sh) without QEMU, on consoles in WORK_DIR: the fields of a console
# whose UART puts stray bytes before them.
set -uo pipefail
work=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
source "$here/board.sh"
board_work=$work/boot
mkdir -p "$board_work"

# expect NAME GOT WANT: a check that GOT is WANT.
expect() {
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        fail "$1: got '$2', expected '$3'"
    fi
}

# A console's fields wherever they stand in their lines: stray bytes before a key (a console
# UART's, a letter among them), the keys whose names end others', \r at the line ends.
printf '%b' '\xb2[    1.4] a kernel message\r\n' 'X\x00SETTINGS_BEFORE speed 19200 baud; cs7\r\n' \
    'UART_BEFORE 1: uart:16550A tx:0 rx:0\r\n' '\x0eRUNNING\r\n' 'SECONDS 4.1\r\n' \
    'UART_AFTER 1: uart:16550A tx:40 rx:40 brk:3\r\n' 'zSTATUS 0\r\n' 'OUTPUT 0d0a\r\n' \
    '\xffSETTINGS_AFTER speed 9600 baud; cs8\r\n' 'REPORT_AFTER 0.2\r\n' >"$board_work/keys.console"
while IFS='|' read -r key want; do
    expect "console key $key" "$(board_field keys "$key")" "$want"
done <<'EOF'
SETTINGS_BEFORE|speed 19200 baud; cs7
UART_BEFORE|1: uart:16550A tx:0 rx:0
SECONDS|4.1
UART_AFTER|1: uart:16550A tx:40 rx:40 brk:3
STATUS|0
OUTPUT|0d0a
SETTINGS_AFTER|speed 9600 baud; cs8
REPORT_AFTER|0.2
EOF
# shellcheck disable=SC2034 # board_await and board_stage read them
board_console_file=$board_work/keys.console board_pid=
board_await RUNNING 1 || fail "board_await found no RUNNING after a stray byte"
expect "the stage of a boot" "$(board_stage)" "after the run"

[ "$failures" -eq 0 ] || exit 1
echo "harness test passed"
