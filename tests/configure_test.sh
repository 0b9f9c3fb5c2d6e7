#!/usr/bin/env bash
# usage: configure_test.sh SOURCE_DIR WORK_DIR
#
# What the configure step says, in scratch builds in WORK_DIR:
# - options that cannot work stop it with one error that names the option and what to do: an
#   empty or relative LOOPBACK_DEVICE, or one with a character that no device node's path has
#   (the C string and the man page's command lines would break), a LOOPBACK_PASSES or
#   LOOPBACK_TEST_TIMEOUT that is no whole number in its range, a -D of a fact of the run that
#   is fixed (the line's format, the timings, the tests' pass counts), a LOOPBACK_BUILD_TESTS
#   that is not ON, OFF or AUTO, a musl specs file that is not there (the board build without
#   musl-dev:armel), and the board build's suites without a host plug (the last two skipped
#   without Debian's armel compiler);
# - numbers are the decimal numbers they spell (012 builds 12 passes, not 10), and a node with
#   every character allowed gives its man page's command lines the node as one word;
# - the man page it makes: the endless build's (LOOPBACK_PASSES=0) says nothing of a verdict, of
#   254 or of the reading table, which the default build's has, with the README's save-and-
#   restore line for its node; both render without a warning from groff;
# - the program behind the plug follows its build: loopback_test_pty of an 8-pass build runs 8
#   passes behind loopback_plug, as the README's first command runs it (the test's fact PASSES).
set -uo pipefail
source_dir=$(realpath "$1") work=$(realpath -m "$2")
# shellcheck source=tests/lib/lib.sh
source "$source_dir/tests/lib/lib.sh"

# configure NAME ARG...: configures a scratch build NAME with ARGs (the suites and the plug left
# out); prints what it printed if it fails.
configure() {
    local name=$1 out
    shift
    rm -rf "${work:?}/$name"
    out=$(cmake -S "$source_dir" -B "$work/$name" -DLOOPBACK_BUILD_TESTS=OFF \
        -DLOOPBACK_BUILD_PLUG=OFF "$@" 2>&1) && return 0
    echo "$out"
    return 1
}

# seeded NAME: scratch build NAME made anew with the seed build's cache (its compilers already
# found), so that a configure step that stops at an option's check takes a moment.
seeded() {
    rm -rf "${work:?}/$1"
    mkdir -p "$work/$1"
    cp -R "$work/seed/CMakeFiles" "$work/$1/"
    sed "s|$work/seed|$work/$1|g" "$work/seed/CMakeCache.txt" >"$work/$1/CMakeCache.txt"
}

# refused_anew NAME SAYS ARG...: the configure step of scratch build NAME, made anew, with ARGs
# (a toolchain among them) must fail with one error, which says SAYS.
refused_anew() {
    local name=$1 says=$2
    shift 2
    rm -rf "${work:?}/$name"
    check "$name: refused, saying $says" configure_refused "$says" -S "$source_dir" \
        -B "$work/$name" -DLOOPBACK_BUILD_TESTS=OFF -DLOOPBACK_BUILD_PLUG=OFF "$@"
}

# refused NAME SAYS ARG...: the same, seeded.
refused() {
    local name=$1 says=$2
    shift 2
    seeded "$name"
    check "$name: refused, saying $says" configure_refused "$says" -S "$source_dir" \
        -B "$work/$name" "$@"
}

# accepted NAME ARG...: scratch build NAME, seeded, configures with ARGs.
accepted() {
    local name=$1 out
    shift
    seeded "$name"
    out=$(cmake -S "$source_dir" -B "$work/$name" "$@" 2>&1) && return 0
    echo "$out"
    return 1
}

# compiled_with NAME DEFINITION: the program of scratch build NAME is compiled with -DDEFINITION
# (its compile command, as the build records it).
compiled_with() {
    grep -q -- "-D$2 " "$work/$1/compile_commands.json" && return 0
    grep -o -- "-D${2%%=*}=[^ ]*" "$work/$1/compile_commands.json" | sort -u
    return 1
}

# The commands that a man page's line runs, standing in: each says what it is given.
# shellcheck disable=SC2016 # the stand-ins' words, expanded by the shell that runs them
stand_ins='
# stty -F NODE [SETTINGS]: says "node NODE" on standard error; prints "saved" (for -g).
stty() { [ "$1" != -F ] || printf "node %s\n" "$2" >&2; echo saved; }
# readlink -f NODE: says "node NODE" on standard error and prints NODE; other uses print nothing.
readlink() { [ "$1" != -f ] || { printf "node %s\n" "$2" >&2; echo "$2"; }; }
# timeout LIMIT COMMAND...: does nothing.
timeout() { :; }
# loopback_test ARG...: does nothing.
loopback_test() { :; }
'

# runs_with_node LINE NODE COUNT: the shell reads the command LINE (a man page's, without its
# roff escapes) as written, and running it gives NODE, as one word, COUNT times to stty -F or
# readlink -f (stand_ins).
runs_with_node() {
    local out expected
    out=$(sh -n -c "$1" 2>&1) || { echo "sh -n: $out"; return 1; }
    out=$(sh -c "$stand_ins"'eval "$1" || :' sh "$1" 2>&1 >/dev/null)
    expected=$(for _ in $(seq "$3"); do echo "node $2"; done)
    [ "$out" = "$expected" ] && return 0
    echo "given: $out"
    return 1
}

# roff_line NAME TEXT: the line of scratch build NAME's man page that starts with TEXT, without
# its roff escapes.
roff_line() {
    grep -F -- "$2" "$work/$1/loopback_test/loopback_test.1" | head -n 1 | sed 's/\\-/-/g; s/\\e/\\/g'
}

# page_roff NAME: the man page of scratch build NAME.
page_roff() {
    cat "$work/$1/loopback_test/loopback_test.1"
}

# page_text NAME: page_roff's page as man shows it, each line without its indent.
page_text() {
    MANWIDTH=200 man -l "$work/$1/loopback_test/loopback_test.1" 2>/dev/null | sed 's/^ *//'
}

# renders_clean NAME: groff renders the page of build NAME with no warning.
renders_clean() {
    local warnings
    warnings=$(groff -man -ww -z "$work/$1/loopback_test/loopback_test.1" 2>&1)
    [ -z "$warnings" ] && return 0
    echo "$warnings"
    return 1
}

# has_text TEXT PART: PART stands in TEXT.
has_text() {
    [[ $1 == *"$2"* ]] && return 0
    echo "no '$2'"
    return 1
}

# lacks_text TEXT PART: PART does not stand in TEXT.
lacks_text() {
    [[ $1 != *"$2"* ]] && return 0
    echo "'$2' is there"
    return 1
}

require "a seed build configures" configure seed
device_says="LOOPBACK_DEVICE must be the absolute path of the serial port's device node"
refused empty_device "$device_says, such as -DLOOPBACK_DEVICE=/dev/ttyS1, not ''" \
    -DLOOPBACK_DEVICE=
refused relative_device "$device_says, such as -DLOOPBACK_DEVICE=/dev/ttyS1, not 'ttyS1'" \
    -DLOOPBACK_DEVICE=ttyS1
refused dot_device "$device_says, such as -DLOOPBACK_DEVICE=/dev/ttyS1, not './ttyS1'" \
    -DLOOPBACK_DEVICE=./ttyS1
# A character no device node's path has: the C string, and the shell's command lines of the man
# page and the README, would break.
characters_say="LOOPBACK_DEVICE may hold only letters, digits and the characters /._+,:@-, as \
device nodes' paths do:"
refused quoted_device "$characters_say '/dev/tty\"S1' holds [\"]" '-DLOOPBACK_DEVICE=/dev/tty"S1'
refused backslashed_device "$characters_say '/dev/tty\\S1' holds [\\]" \
    '-DLOOPBACK_DEVICE=/dev/tty\S1'
refused single_quoted_device "$characters_say '/dev/tty'S1' holds [']" \
    "-DLOOPBACK_DEVICE=/dev/tty'S1"
refused spaced_device "$characters_say '/dev/tty S1' holds [ ] (a space)" \
    '-DLOOPBACK_DEVICE=/dev/tty S1'
for character in '$' '`' ';' '*' '&' '|' '(' '<' '~' '#'; do
    refused "device_with_$(printf %d "'$character")" "holds [$character]" \
        "-DLOOPBACK_DEVICE=/dev/tty${character}S1"
done
# Every character that is allowed, in one node: the man page's command lines run as written.
node=/dev/serial/by-path/platform-3f980000.usb-usb-0:1.3:1.0-port0+A_b,c@d
check "a node with every character allowed configures" accepted every_character \
    -DLOOPBACK_DEVICE="$node"
check "its man page's save-and-restore line gives stty the node as one word" \
    runs_with_node "$(roff_line every_character "saved=\$(stty")" "$node" 2
check "its man page's holder check gives readlink the node as one word" \
    runs_with_node "$(roff_line every_character "node=\$(readlink")" "$node" 1
# Numbers are read as the decimal numbers they spell, or refused.
passes_says="LOOPBACK_PASSES must be a whole number from 0 to 1000000"
refused negative_passes "$passes_says, not '-1'" -DLOOPBACK_PASSES=-1
refused too_many_passes "$passes_says, not '1000001'" -DLOOPBACK_PASSES=1000001
refused passes_in_words "$passes_says, not 'forty'" -DLOOPBACK_PASSES=forty
refused passes_past_any_integer "$passes_says, not '100000000000000000000000'" \
    -DLOOPBACK_PASSES=100000000000000000000000
for passes in 012:12 09:9 0000:0 000000000000000000000000040:40; do
    check "LOOPBACK_PASSES=${passes%:*} configures" accepted "passes_${passes%:*}" \
        -DLOOPBACK_PASSES="${passes%:*}"
    check "LOOPBACK_PASSES=${passes%:*}: the program is compiled for ${passes#*:} passes" \
        compiled_with "passes_${passes%:*}" "LOOPBACK_PASSES=${passes#*:}"
done
refused no_test_time "LOOPBACK_TEST_TIMEOUT must be a whole number from 1 to 86400, not '0'" \
    -DLOOPBACK_TEST_TIMEOUT=0
refused test_time_in_words \
    "LOOPBACK_TEST_TIMEOUT must be a whole number from 1 to 86400, not 'ten'" \
    -DLOOPBACK_TEST_TIMEOUT=ten
# The line's format, the timings and the tests' pass counts are fixed: a -D of one is refused.
for fact in DEFAULT_PASSES=20 SHORT_PASSES=4 LONG_PASSES=80 PAUSE_MS=50 ECHO_WAIT_MS=200 \
    SEND_LIMIT_S=2 CLOSE_LIMIT_S=3 BAUD=115200 DATA_BITS=7 STOP_BITS=2 PARITY=EVEN PARITY=NONE; do
    name=LOOPBACK_${fact%=*}
    refused "fixed_${fact%=*}_${fact#*=}" "$name cannot be set: the line's format (9600 8N1) \
and the run's timings and pass counts are fixed, and a build chooses only its device node \
(LOOPBACK_DEVICE) and its passes (LOOPBACK_PASSES): take $name out of the cache with -U$name" \
        "-D$name=${fact#*=}"
done
refused maybe_tests "LOOPBACK_BUILD_TESTS must be ON, OFF or AUTO, not 'maybe'" \
    -DLOOPBACK_BUILD_TESTS=maybe
check "LOOPBACK_BUILD_TESTS=auto configures as AUTO" configure lower_case_auto \
    -DLOOPBACK_BUILD_TESTS=auto
if command -v arm-linux-gnueabi-gcc >/dev/null; then
    musl_toolchain=$source_dir/cmake/arm-linux-musleabi.cmake
    refused_anew missing_specs "apt-get install musl-dev:armel" \
        --toolchain "$musl_toolchain" -DCROSS_SPECS="$work/no-musl.specs"
    # Without a host plug, the board build's suites: AUTO leaves them out, ON refuses; both say
    # what to pass, as one sentence.
    plug_says="build natively first and pass -DLOOPBACK_HOST_PLUG=<native build>/bin/loopback_plug"
    refused_anew board_tests_without_plug "$plug_says, or set LOOPBACK_BUILD_TESTS=OFF" \
        --toolchain "$musl_toolchain" -DLOOPBACK_BUILD_TESTS=ON
    rm -rf "${work:?}/board_auto"
    auto_out=$(cmake -S "$source_dir" -B "$work/board_auto" --toolchain "$musl_toolchain" 2>&1)
    check "the board build without a host plug says: $plug_says" \
        has_text "$auto_out" "$plug_says"
else
    note "skipped: missing_specs, board_tests_without_plug (no arm-linux-gnueabi-gcc)"
fi

# What the page of a build that reads back says, and the endless build's must not.
require "the default build configures" configure default
require "the endless build configures" configure endless -DLOOPBACK_PASSES=0
default=$(page_text default) endless=$(page_text endless)
for word in "verdict" "254" "READING A RESULT" "Compare errors" "Test is passed"; do
    check "the default build's man page says '$word'" has_text "$default" "$word"
    check "the endless build's man page does not say '$word'" lacks_text "$endless" "$word"
    check "the endless build's roff does not say '$word'" lacks_text "$(page_roff endless)" "$word"
done
check "the endless build's man page says 'without end'" has_text "$endless" "without end"
passes="${facts[LOOPBACK_DEFAULT_PASSES]} passes in all"
check "the default build's man page says '$passes'" has_text "$default" "$passes"
readme_line=$(readme_section "The save-and-restore line" "$source_dir/README.md" |
    sed 's|NODE|/dev/ttySC0|g')
require "the README has its save-and-restore line" test -n "$readme_line"
check "the default build's man page has the README's save-and-restore line" \
    grep -qxF "$readme_line" <<<"$default"
if command -v groff >/dev/null; then
    check "groff renders the default build's man page without a warning" renders_clean default
    check "groff renders the endless build's man page without a warning" renders_clean endless
fi

# The man page's date is the packages' source date (cmake/packages.cmake): SOURCE_DATE_EPOCH's
# when set, else the last commit's.

# page_date NAME: the .TH date of the man page of scratch build NAME.
page_date() {
    awk '$1 == ".TH" { print $4 }' "$work/$1/loopback_test/loopback_test.1"
}

# configure_dated: the scratch build dated, configured with SOURCE_DATE_EPOCH=1700000000.
configure_dated() {
    SOURCE_DATE_EPOCH=1700000000 configure dated
}
require "a build with SOURCE_DATE_EPOCH=1700000000 configures" configure_dated
check "with SOURCE_DATE_EPOCH=1700000000, the man page's date is 2023-11-14" \
    same "$(page_date dated)" 2023-11-14
check "with SOURCE_DATE_EPOCH=1700000000, so is the packages'" \
    grep -qx 'set(CPACK_SOURCE_DATE_EPOCH "1700000000")' "$work/dated/CPackConfig.cmake"
if commit_epoch=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) && [ -n "$commit_epoch" ] &&
    [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    check "the default build's man page date is the last commit's" \
        same "$(page_date default)" "$(date -u -d "@$commit_epoch" +%F)"
fi

# The README's program behind the plug in a build of the test's PASSES (Debug: the quickest to
# build), stopped at the test's fact RUN_LIMIT_S.
passes=${facts[PASSES]}
demo=$work/demo_$passes
require "a build of $passes passes with the plug configures" configure "demo_$passes" \
    -DLOOPBACK_PASSES="$passes" -DLOOPBACK_BUILD_PLUG=ON -DCMAKE_BUILD_TYPE=Debug
require "its loopback_plug and loopback_test_pty build" logged "$demo/build.log" \
    cmake --build "$demo" -j2 --target loopback_plug loopback_test_pty
status=0
out=$(run_hex "${facts[RUN_LIMIT_S]}" "$demo/bin/loopback_plug" "$demo/ttyLOOP" \
    "$demo/bin/loopback_test_pty" -l) || status=$?
check "its loopback_test_pty behind the plug: status 0" same "$status" 0
check "its loopback_test_pty behind the plug: the exact -l log of $passes passes" \
    log_is "$out" "$(run_log "$passes" 0)"
test_end
