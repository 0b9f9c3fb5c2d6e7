#!/usr/bin/env bash
# usage: configure_test.sh SOURCE_DIR WORK_DIR
#
# What the configure step says, in scratch builds in WORK_DIR:
# - options that cannot work stop it with one error that names the option and what to do: an
#   empty or relative LOOPBACK_DEVICE, a LOOPBACK_PASSES that is not a count, a musl specs file
#   that is not there (the board build without musl-dev:armel; skipped without Debian's armel
#   compiler);
# - the man page it makes: the endless build's (LOOPBACK_PASSES=0) says nothing of a verdict, of
#   254 or of the reading table, which the default build's has, with the README's save-and-
#   restore line for its node; both render without a warning from groff.
set -uo pipefail
source_dir=$(realpath "$1") work=$(realpath -m "$2")
# shellcheck source-path=SCRIPTDIR source=lib/lib.sh
source "$source_dir/tests/lib/lib.sh"

# configure NAME ARG...: configures a scratch build NAME with ARGs (the suites and the plug
# left out); sets out to what it printed and returns its status.
configure() {
    local name=$1
    shift
    rm -rf "${work:?}/$name"
    out=$(cmake -S "$source_dir" -B "$work/$name" -DLOOPBACK_BUILD_TESTS=OFF \
        -DLOOPBACK_BUILD_PLUG=OFF "$@" 2>&1)
}

# refused NAME SAYS ARG...: the configure step of scratch build NAME with ARGs must fail with
# one error, which says SAYS.
refused() {
    local name=$1 says=$2
    shift 2
    rm -rf "${work:?}/$name"
    expect_refused "$name" "$says" -S "$source_dir" -B "$work/$name" -DLOOPBACK_BUILD_TESTS=OFF \
        -DLOOPBACK_BUILD_PLUG=OFF "$@"
}

device_says="LOOPBACK_DEVICE must be the absolute path of the serial port's device node"
refused empty_device "$device_says, such as -DLOOPBACK_DEVICE=/dev/ttyS1, not ''" \
    -DLOOPBACK_DEVICE=
refused relative_device "$device_says, such as -DLOOPBACK_DEVICE=/dev/ttyS1, not 'ttyS1'" \
    -DLOOPBACK_DEVICE=ttyS1
refused dot_device "$device_says, such as -DLOOPBACK_DEVICE=/dev/ttyS1, not './ttyS1'" \
    -DLOOPBACK_DEVICE=./ttyS1
refused negative_passes "LOOPBACK_PASSES must be a whole number from 0 to 1000000" \
    -DLOOPBACK_PASSES=-1
if command -v arm-linux-gnueabi-gcc >/dev/null; then
    refused missing_specs "apt-get install musl-dev:armel" \
        --toolchain "$source_dir/cmake/arm-linux-musleabi.cmake" -DCROSS_SPECS="$work/no-musl.specs"
else
    echo "skipped: missing_specs (no arm-linux-gnueabi-gcc)"
fi

# page_roff NAME: the man page of scratch build NAME; page_text NAME: the same as man shows it,
# each line without its indent.
page_roff() {
    cat "$work/$1/loopback_test/loopback_test.1"
}
page_text() {
    MANWIDTH=200 man -l "$work/$1/loopback_test/loopback_test.1" 2>/dev/null | sed 's/^ *//'
}
# renders_clean NAME: groff renders the page of build NAME with no warning.
renders_clean() {
    local warnings
    warnings=$(groff -man -ww -z "$work/$1/loopback_test/loopback_test.1" 2>&1)
    [ -z "$warnings" ] || fail "$1: groff warns about its man page: $warnings"
}

# What the page of a build that reads back says, and the endless build's must not.
verdict_words=("verdict" "254" "READING A RESULT" "Compare errors" "Test is passed")
if ! configure default; then
    fail "the default build did not configure: $out"
elif ! configure endless -DLOOPBACK_PASSES=0; then
    fail "the endless build did not configure: $out"
else
    default=$(page_text default) endless=$(page_text endless)
    for word in "${verdict_words[@]}"; do
        [[ $default == *"$word"* ]] || fail "the default build's man page has no '$word'"
        [[ $endless != *"$word"* ]] || fail "the endless build's man page says '$word'"
        [[ $(page_roff endless) != *"$word"* ]] || fail "the endless build's roff has '$word'"
    done
    [[ $endless == *"without end"* ]] || fail "the endless build's man page has no 'without end'"
    passes="$LOOPBACK_DEFAULT_PASSES passes in all"
    [[ $default == *"$passes"* ]] || fail "the default build's man page has no '$passes'"
    readme_line=$(sed -n '/^<!-- The save-and-restore line/{n;s/^    //;s|NODE|/dev/ttySC0|g;p}' \
        "$source_dir/README.md")
    [ -n "$readme_line" ] || fail "the README has no save-and-restore line"
    grep -qxF "$readme_line" <<<"$default" ||
        fail "the default build's man page has not the README's save-and-restore line: $readme_line"
    if command -v groff >/dev/null; then
        renders_clean default
        renders_clean endless
    fi
    [ "$failures" -eq 0 ] && echo "ok: each build's man page says what that build does"
fi
[ "$failures" -eq 0 ]
