#!/usr/bin/env bash
# usage: harness_test.sh WORK_DIR
#
# The boot library (tests/lib/board.sh) on descriptors of its own, without QEMU: a copy of
# tests/lib and of the board suite's defaults, tables, console protocol and templates in WORK_DIR
# holds them (tests/board/boards/NAME.board). Each check says what a descriptor must give: the
# QEMU serial ports of its console and line, its kernel command line, its format and state
# tables, a state row's result against its pattern, its kernel's cache key, and the fields of a
# console whose UART puts stray bytes before them.
set -uo pipefail
work=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
copy=$work/harness
rm -rf "$work"
mkdir -p "$copy/tests/lib" "$copy/tests/board/boards" "$work/boot"
cp "$here"/../lib/* "$copy/tests/lib/"
cp "$here/init" "$here/port_states" "$here/format_rows" "$here/console_keys" "$copy/tests/board/"
cp "$here/boards/defaults" "$copy/tests/board/boards/"
# shellcheck source=tests/lib/board.sh # the copy's
source "$copy/tests/lib/board.sh"
boot[work]=$work/boot
export LOOPBACK_KERNEL_CACHE=$work/kernels

# describe NAME LINE...: writes descriptor NAME, its required fields then each LINE, and loads it.
describe() {
    local name=$1
    shift
    printf '%s\n' "about a board of the harness test" "title Test" "arch ARMv7" \
        "driver test" "family Test" "machine test" "console ttyS0,115200" "uart ttyS1" "$@" \
        >"$copy/tests/board/boards/$name.board"
    board_load "$name"
}

# exits_with STATUS COMMAND...: COMMAND, in a subshell, exits with STATUS.
exits_with() {
    local want=$1 status=0
    shift
    ("$@") >/dev/null 2>&1 || status=$?
    same "$status" "$want"
}

# serials_of: QEMU's -serial options of the loaded board on one line, its console CONSOLE and
# its line LINE.
serials_of() {
    board_prepare
    board_serials CONSOLE LINE | tr '\n' ' '
}

# The console and the line go on the QEMU serial ports at their places in serial_ports, the
# console on the first where it is not among them; a UART board's uart must be among them.
# NAME | BUS | CONSOLE | UART | SERIAL_PORTS | QEMU's -serial options
while IFS='|' read -r name bus console uart ports want; do
    describe serial "bus $bus" "console $console" "uart $uart" "serial_ports $ports"
    check "serial ports, $name" same "$(serials_of)" "$want "
done <<'EOF'
first console, second line|uart|ttyS0,115200|ttyS1|ttyS0 ttyS1 ttyS2|-serial CONSOLE -serial LINE
line first, console second|uart|ttyS1,115200|ttyAMA0|ttyAMA0 ttyS1|-serial LINE -serial CONSOLE
console third|uart|ttyS2|ttyS0|ttyS0 ttyS1 ttyS2|-serial LINE -serial null -serial CONSOLE
a USB adapter|usb|ttyAMA0|ttyUSB0|none|-serial CONSOLE
EOF
describe unlisted "uart ttyS3" "serial_ports ttyS0 ttyS1"
check "a UART board whose uart is not among its serial_ports stops the test" \
    exits_with 2 board_prepare

# The kernel command line: the harness's words, the descriptor's kernel_args, then the test's;
# LOOPBACK_BOARD_VERBOSE=1 leaves out quiet.
describe cmdline "kernel_args clk_ignore_unused earlycon" "before 9600 cs8" \
    "serial_ports ttyS0 ttyS1 ttyS2"
line="console=ttyS0,115200 quiet panic=-1 loopback_uart=ttyS1 loopback_end=reboot loopback_before=9600,cs8 clk_ignore_unused earlycon"
check "the kernel command line" same "$(board_cmdline loopback_run=states)" \
    "$line loopback_run=states"
check "the kernel command line with the kernel's messages" \
    same "$(LOOPBACK_BOARD_VERBOSE=1 board_cmdline)" "${line/ quiet/} "

# The farm's and LAVA's templates take the command line whole, in files that still parse (where
# jinja2 and yaml are installed: render.py).

# render TEMPLATE_DIR TEMPLATE KEY: the kernel command line of TEMPLATE rendered for descriptor
# cmdline, at KEY (a path of keys and list indexes through its YAML).
render() {
    python3 "$copy/tests/lib/render.py" --board cmdline "$1" "$2" kernel=k dtb= initrd=i \
        device=/dev/ttySC0 passes=8 run_limit=60 name=n tags=[] device_type=t ramdisk=r \
        repository=g test_minutes=1 boot_minutes=1 job_minutes=3 \
        cmdline="$(board_cmdline loopback_run=shell)" | python3 -c '
import sys, yaml
yaml.SafeLoader.add_multi_constructor("!", lambda loader, tag, node: loader.construct_scalar(node))
value = yaml.safe_load(sys.stdin)
for key in sys.argv[1].split("/"):
    value = value[int(key) if key.isdigit() else key]
print(value)' "$3"
}
if python3 -c 'import jinja2, yaml' 2>/dev/null; then
    check "the farm's kernel command line" same \
        "$(render "$here/../farm" emulated-board.yaml.jinja2 targets/main/drivers/QEMUDriver/boot_args)" \
        "$line loopback_run=shell"
    check "LAVA's kernel command line" same \
        "$(render "$here/../lava" job.jinja2 actions/0/deploy/kernel/image_arg)" \
        "-kernel {kernel} -append \"$line loopback_run=shell\""
else
    note "the farm's and LAVA's command lines not checked: python3's jinja2 or yaml is missing"
fi

# The format table: each row that holds a setting the driver refuses is refused, whichever of
# its columns holds it, as the UART holds it (9 data bits are 8); the rest as format_rows has
# them.
# REFUSED | ROW | as the board's table has it
while IFS='|' read -r refused row want; do
    describe formats "refused $refused"
    rows=$(board_format_rows)
    check "format row $row, refused $refused" \
        same "$(awk -v row="$row" 'index($0, row " ") == 1' <<<"$rows")" "$want"
    check "format rows, refused $refused: every row" \
        same "$(wc -l <<<"$rows")" "$(grep -vc '^#' "$here/format_rows")"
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
    check "state row $name" same "$(awk -v name="$name" '$1 == name' <<<"$rows")" "$want"
done <<'EOF'
19200_7O2|
rs485|rs485 main 0-1 port_state $dev rs485 on
several|several main passed stty -F $dev -clocal 19200 cs7
clocal|clocal main passed stty -F $dev -clocal
console|console console some console_messages &
EOF
check "state rows: all but the one skipped" \
    same "$(wc -l <<<"$rows")" $(($(grep -vc '^#' "$here/port_states") - 1))
describe typo "state_row rs458 some"
check "a state_row that names no row stops the test" exits_with 2 board_state_rows

# A state row's run against its pattern: board_row_checks on a console that holds the row's
# results, a run of 8 passes with COMPARE compare errors and COMMUNICATION communication errors
# (the log's counts), STATUS and the port raw after it.

# row_passes PATTERN: whether board_row_checks of row "row" on the console "rows" passes (yes,
# no).
row_passes() {
    local out
    out=$(board_row_checks rows row "$1" 8 /dev/ttySC0)
    if [[ $out == *"not ok"* ]]; then echo no; else echo yes; fi
}
# PATTERN | COMPARE | COMMUNICATION | STATUS | passes the check
while IFS='|' read -r pattern compare communication status want; do
    log=$(run_log 8 "$compare" | sed "s/Communication errors: 0/Communication errors: $communication/")
    {
        echo "STATE_STATUS row $status"
        echo "STATE_OUTPUT row $(printf '%s' "$log" | hex)"
        echo "STATE_AFTER row ${raw_stty_words[*]}"
    } >"${boot[work]}/rows.console"
    check "pattern $pattern, $compare compare and $communication communication errors, status $status: $want" \
        same "$(row_passes "$pattern")" "$want"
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
# key SETTING...: the cache key of a fragment of these lines.
key() {
    printf '%s\n' "$@" >"$copy/tests/board/boards/kernel.config"
    kernel_dir kernel
}
plain=$(key CONFIG_MMU=y CONFIG_SLIP=m)
check "a fragment's comments and blank lines keep the cache key" same \
    "$(key "# the kernel of the test" CONFIG_MMU=y "" "# SLIP: the ldisc row" CONFIG_SLIP=m)" "$plain"
check "a setting changed changes the cache key" test "$(key CONFIG_MMU=y CONFIG_SLIP=y)" != "$plain"
check "an option said not to be set changes the cache key" \
    test "$(key CONFIG_MMU=y CONFIG_SLIP=m "# CONFIG_VFP is not set")" != "$plain"

# A console's fields wherever they stand in their lines: stray bytes before a key (a console
# UART's, a letter among them), the keys whose names end others', \r at the line ends.
printf '%b' '\xb2[    1.4] a kernel message\r\n' 'X\x00BEFORE speed 19200 baud; cs7\r\n' \
    'UART_BEFORE 1: uart:16550A tx:0 rx:0\r\n' '\x0eRUNNING\r\n' 'SECONDS 4.1\r\n' \
    'UART_AFTER 1: uart:16550A tx:40 rx:40 brk:3\r\n' 'zSTATUS 0\r\n' 'OUTPUT 0d0a\r\n' \
    '\xffAFTER speed 9600 baud; cs8\r\n' 'REPORT_AFTER 0.2\r\n' 'SSTATE_STATUS row 254\r\n' \
    >"${boot[work]}/keys.console"
while IFS='|' read -r key want; do
    check "console key $key" same "$(board_field keys "$key")" "$want"
done <<'EOF'
BEFORE|speed 19200 baud; cs7
UART_BEFORE|1: uart:16550A tx:0 rx:0
SECONDS|4.1
UART_AFTER|1: uart:16550A tx:40 rx:40 brk:3
STATUS|0
OUTPUT|0d0a
AFTER|speed 9600 baud; cs8
REPORT_AFTER|0.2
STATE_STATUS row|254
EOF
boot[console_file]=${boot[work]}/keys.console boot[pid]=
check "board_await finds RUNNING after a stray byte" board_await RUNNING 1
check "the stage of a boot, from its keys after stray bytes" \
    same "$(board_stage)" "in the states, in row row"
test_end
