#!/usr/bin/env bash
# usage: harness_test.sh WORK_DIR
#
# The board harness (board.sh) on descriptors of its own, without QEMU: a copy of tests/board in
# WORK_DIR holds them (boards/NAME.board), beside the suite's defaults, tables and init. Each
# check says what a descriptor must give: the QEMU serial ports of its console and line, its
# kernel command line, its format and state tables, a state row's result against its pattern,
# its kernel's cache key, and the fields of a console whose UART puts stray bytes before them.
set -uo pipefail
work=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/harness/boards"
cp "$here"/*.sh "$here"/*.py "$here"/init "$here"/port_states "$here"/format_rows "$work/harness/"
cp "$here/boards/defaults" "$work/harness/boards/"
# shellcheck source-path=SCRIPTDIR source=board.sh # the copy's
source "$work/harness/board.sh"
board_work=$work/boot
mkdir -p "$board_work"

# describe NAME LINE...: writes descriptor NAME, its required fields then each LINE, and loads it.
describe() {
    local name=$1
    shift
    printf '%s\n' "about a board of the harness test" "title Test" "arch ARMv7" \
        "driver test" "family Test" "machine test" "console ttyS0,115200" "uart ttyS1" "$@" \
        >"$work/harness/boards/$name.board"
    board_load "$name"
}

# expect NAME GOT WANT: a check that GOT is WANT.
expect() {
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        fail "$1: got '$2', expected '$3'"
    fi
}

# expect_exit NAME STATUS COMMAND...: a check that COMMAND, in a subshell, exits with STATUS.
expect_exit() {
    local name=$1 want=$2 status=0
    shift 2
    ("$@") >/dev/null 2>&1 || status=$?
    expect "$name: exit status" "$status" "$want"
}

# The console and the line go on the QEMU serial ports at their places in serial_ports, the
# console on the first where it is not among them; a UART board's uart must be among them.
# NAME | BUS | CONSOLE | UART | SERIAL_PORTS | QEMU's -serial options
while IFS='|' read -r name bus console uart ports want; do
    describe serial "bus $bus" "console $console" "uart $uart" "serial_ports $ports"
    board_prepare
    board_serials CONSOLE LINE
    expect "serial ports, $name" "${board_serial[*]}" "$want"
done <<'EOF'
first console, second line|uart|ttyS0,115200|ttyS1|ttyS0 ttyS1 ttyS2|-serial CONSOLE -serial LINE
line first, console second|uart|ttyS1,115200|ttyAMA0|ttyAMA0 ttyS1|-serial LINE -serial CONSOLE
console third|uart|ttyS2|ttyS0|ttyS0 ttyS1 ttyS2|-serial LINE -serial null -serial CONSOLE
a USB adapter|usb|ttyAMA0|ttyUSB0|none|-serial CONSOLE
EOF
describe unlisted "uart ttyS3" "serial_ports ttyS0 ttyS1"
expect_exit "a UART board whose uart is not among its serial_ports" 2 board_prepare

# The kernel command line: the harness's words, the descriptor's kernel_args, then the test's;
# LOOPBACK_BOARD_VERBOSE=1 leaves out quiet.
describe cmdline "kernel_args clk_ignore_unused earlycon" "before 9600 cs8" \
    "serial_ports ttyS0 ttyS1 ttyS2"
expect "the kernel command line" "$(board_cmdline loopback_run=states)" \
    "console=ttyS0,115200 quiet panic=-1 loopback_uart=ttyS1 loopback_end=reboot loopback_before=9600,cs8 clk_ignore_unused earlycon loopback_run=states"
expect "the kernel command line with the kernel's messages" \
    "$(LOOPBACK_BOARD_VERBOSE=1 board_cmdline)" \
    "console=ttyS0,115200 panic=-1 loopback_uart=ttyS1 loopback_end=reboot loopback_before=9600,cs8 clk_ignore_unused earlycon "

# The farm's and LAVA's kernel command lines end with the kernel_args too, in files that still
# parse (where jinja2 and yaml are installed: render.py).
# render TEMPLATE_DIR TEMPLATE KEY: the kernel command line of TEMPLATE rendered for descriptor
# cmdline, at KEY (a path of keys and list indexes through its YAML).
render() {
    python3 "$work/harness/render.py" --board cmdline "$1" "$2" kernel=k dtb= initrd=i \
        device=/dev/ttySC0 passes=8 run_limit=60 name=n tags=[] device_type=t ramdisk=r \
        console=ttyS0 uart=ttyS1 node=/dev/ttySC0 repository=g test_minutes=1 \
        boot_minutes=1 job_minutes=3 | python3 -c '
import sys, yaml
yaml.SafeLoader.add_multi_constructor("!", lambda loader, tag, node: loader.construct_scalar(node))
value = yaml.safe_load(sys.stdin)
for key in sys.argv[1].split("/"):
    value = value[int(key) if key.isdigit() else key]
print(value)' "$3"
}
if python3 -c 'import jinja2, yaml' 2>/dev/null; then
    expect "the farm's kernel command line" \
        "$(render "$here/../farm" emulated-board.yaml.jinja2 targets/main/drivers/QEMUDriver/boot_args)" \
        "console=ttyS2,115200 quiet loopback_run=shell loopback_uart=ttyS0 loopback_dev=/dev/ttySC0 clk_ignore_unused earlycon"
    expect "LAVA's kernel command line" \
        "$(render "$here/../lava" job.jinja2 actions/0/deploy/kernel/image_arg)" \
        '-kernel {kernel} -append "console=ttyS0 panic=-1 loopback_run=shell loopback_uart=ttyS1 loopback_dev=/dev/ttySC0 clk_ignore_unused earlycon"'
else
    echo "the farm's and LAVA's command lines not checked: python3's jinja2 or yaml is missing"
fi

# The format table: each row that holds a setting the driver refuses is refused, whichever of
# its columns holds it, as the UART holds it (9 data bits are 8); the rest as format_rows has
# them.
# REFUSED | ROW | as the board's table has it
while IFS='|' read -r refused row want; do
    describe formats "refused $refused"
    rows=$(board_format_rows)
    expect "format row $row, refused $refused" "$(grep "^$row " <<<"$rows" | head -n 1)" "$want"
    expect "format rows, refused $refused" "$(wc -l <<<"$rows")" "$(grep -vc '^#' "$here/format_rows")"
done <<'EOF'
data=5 stop=2 parity=odd speed=300|300 8 1 0|300 8 1 0 refused
data=5 stop=2 parity=odd speed=300|600 8 1 0|600 8 1 0 600 8 1 none
data=5 stop=2 parity=odd speed=300|9600 5 1 0|9600 5 1 0 refused
data=5 stop=2 parity=odd speed=300|9600 8 2 0|9600 8 2 0 refused
data=5 stop=2 parity=odd speed=300|9600 8 3 0|9600 8 3 0 9600 8 1 none
data=5 stop=2 parity=odd speed=300|9600 8 1 1|9600 8 1 1 refused
data=5 stop=2 parity=odd speed=300|9600 8 1 2|9600 8 1 2 9600 8 1 even
data=5 stop=2 parity=odd speed=300|4800 7 2 1|4800 7 2 1 refused
data=5 stop=2 parity=odd speed=300|115200 6 1 1|115200 6 1 1 refused
data=8|9600 9 1 0|9600 9 1 0 refused
data=8|9600 7 1 0|9600 7 1 0 9600 7 1 none
stop=1|9600 8 3 0|9600 8 3 0 refused
speed=9600|14400 8 1 0|14400 8 1 0 refused
parity=none|9600 8 1 3|9600 8 1 3 refused
EOF

# The state table: a state_row gives its row another pattern, and another setup if it names
# one; skip leaves the row out; a state_row that names no row stops the test.
# shellcheck disable=SC2016 # $dev: the init's, in the setup
describe states "state_row 19200_7O2 skip" "state_row rs485 0-1" \
    'state_row several passed stty -F $dev -clocal 19200 cs7'
rows=$(board_state_rows)
while IFS='|' read -r name want; do
    expect "state row $name" "$(grep "^$name " <<<"$rows")" "$want"
done <<'EOF'
19200_7O2|
rs485|rs485 main 0-1 port_state $dev rs485 on
several|several main passed stty -F $dev -clocal 19200 cs7
clocal|clocal main passed stty -F $dev -clocal
console|console console some console_messages &
EOF
expect "state rows" "$(wc -l <<<"$rows")" $(($(grep -vc '^#' "$here/port_states") - 1))
describe typo "state_row rs458 some"
expect_exit "a state_row that names no row" 2 board_state_rows

# A state row's run against its pattern: board_expect_row on a console that holds the row's
# results, a run of 8 passes with COMPARE compare errors and COMMUNICATION communication errors
# (the log's counts), STATUS and the port raw after it.
# PATTERN | COMPARE | COMMUNICATION | STATUS | passes the check
while IFS='|' read -r pattern compare communication status want; do
    log=$(run_log 8 "$compare" | sed "s/Communication errors: 0/Communication errors: $communication/")
    {
        echo "STATE row STATUS $status"
        echo "STATE row OUTPUT $(printf '%s' "$log" | hex)"
        echo "STATE row AFTER ${raw_stty_words[*]}"
    } >"$board_work/rows.console"
    before=$failures
    board_expect_row rows row "$pattern" 8 /dev/ttySC0 >/dev/null
    got=yes
    [ "$failures" -eq "$before" ] || got=no failures=$before
    expect "pattern $pattern, $compare compare errors, $communication communication errors, status $status" \
        "$got" "$want"
done <<'EOF'
0-1|0|0|0|yes
0-1|1|0|254|yes
0-1|2|0|254|no
0-1|1|1|254|no
0-1|0|0|254|no
2-3|3|0|254|yes
2-3|1|0|254|no
0-all|8|0|254|yes
0-all|0|0|0|yes
0-all|8|1|254|no
passed|0|0|0|yes
passed|1|0|254|no
some|0|0|0|no
some|7|0|254|yes
some|8|0|254|no
EOF

# The kernel's cache key: the fragment's settings, not its comments or blank lines; an option
# said not to be set is a setting.
describe kernel "kernel built"
key() {
    printf '%s\n' "$@" >"$work/harness/boards/kernel.config"
    kernel_dir kernel
}
plain=$(key CONFIG_MMU=y CONFIG_SLIP=m)
expect "the cache key of a fragment with comments" \
    "$(key "# the kernel of the test" CONFIG_MMU=y "" "# SLIP: the ldisc row" CONFIG_SLIP=m)" "$plain"
[ "$(key CONFIG_MMU=y CONFIG_SLIP=y)" != "$plain" ] || fail "a setting changed keeps the cache key"
[ "$(key CONFIG_MMU=y CONFIG_SLIP=m "# CONFIG_VFP is not set")" != "$plain" ] ||
    fail "an option said not to be set keeps the cache key"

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
