#!/usr/bin/env bash
# usage: shell_use_test.sh PLUG NODE PROGRAM WORK_DIR
#
# What the README tells a user's shell, on the plug's pseudo-terminal: PROGRAM is a build that
# opens the relative node NODE, PLUG the loopback plug (loopback_plug), and the plug's link is
# NODE in WORK_DIR, where the runs are made.
# - loopback_plug --help prints its usage and exits 0; a wrong option prints it on standard
#   error and exits 2;
# - a log that cannot be written (/dev/full) is lost and the status still carries the verdict;
# - a log whose reader goes away ends the run with SIGPIPE: status 128 + 13;
# - the README's save-and-restore line, as written: the port's settings come back after the run
#   and status is the run's; where stty -g fails (no node), the run still reports (255) and stty
#   is not called again.
# Each run behind the plug is stopped at the test's fact RUN_LIMIT_S.
set -uo pipefail
plug=$1 link=$2 program=$3 work=$(realpath -m "$4")
# shellcheck source=tests/lib/lib.sh
source "$(dirname "$0")/lib/lib.sh"
rm -rf "$work"
mkdir -p "$work/bin"
cd "$work" || exit 1

# expect NAME GOT WANTED: the check NAME, that GOT is WANTED.
expect() {
    check "$1" same "$2" "$3"
}
limit=${facts[RUN_LIMIT_S]}

# The plug's usage.
out=$("$plug" --help 2>"$work/stderr")
expect "loopback_plug --help, status" $? 0
expect "loopback_plug --help, first line" "$(head -n 1 <<<"$out")" \
    "usage: loopback_plug [FAULT...] [--record FILE] [--times FILE] LINK [COMMAND [ARG...]]"
expect "loopback_plug --help, standard error" "$(cat "$work/stderr")" ""
out=$("$plug" --no-such-option 2>"$work/stderr")
expect "loopback_plug --no-such-option, status" $? 2
expect "loopback_plug --no-such-option, standard output" "$out" ""
check "loopback_plug --no-such-option, its usage on standard error" \
    grep -q '^usage: loopback_plug' "$work/stderr"

# in_plug [FAULT...] -- SCRIPT: runs the bash SCRIPT behind the plug, within the run's limit,
# with the program and the link as its $1 and $2; prints what it printed.
in_plug() {
    local faults=()
    while [ "$1" != "--" ]; do faults+=("$1") && shift; done
    timeout "$limit" "$plug" "${faults[@]}" "$link" bash -c "$2" bash "$program" "$link"
}

# in_plug_beside NAME [FAULT...] -- SCRIPT: in_plug in the background, in a directory NAME of
# its own (its own link), what it printed going to NAME.out (wait waits for them).
in_plug_beside() {
    local name=$1
    shift
    mkdir -p "$work/$name"
    (cd "$work/$name" && in_plug "$@" >"$work/$name.out") &
}

# The log lost, the verdict kept; the log's reader gone: head takes one byte and exits, a later
# message meets no reader. These runs go side by side with the save-and-restore line's below.
# (The scripts' $1 and $? are the plug's command's.)
# shellcheck disable=SC2016 # the inner shell's $1 and $?, not this one's
in_plug_beside full_fitted -- '"$1" -l >/dev/full; echo $?'
# shellcheck disable=SC2016 # the inner shell's $1 and $?, not this one's
in_plug_beside full_silent --silent -- '"$1" -l >/dev/full; echo $?'
# shellcheck disable=SC2016 # the inner shell's $1 and $?, not this one's
in_plug_beside reader_gone -- '"$1" -l | head -c 1 >/dev/null; echo "${PIPESTATUS[0]}"'

# The README's save-and-restore line with "$2" for NODE and "$1" for loopback_test, run with a
# stand-in stty first on PATH, which writes each call's arguments to stty_calls.
line=$(readme_section "The save-and-restore line")
require "the README has its save-and-restore line" test -n "$line"
line=${line//NODE/\"\$2\"}
line=${line//loopback_test/\"\$1\"}
printf '#!/bin/sh\necho "$*" >>"%s"\nexec %s "$@"\n' "$work/stty_calls" "$(command -v stty)" \
    >"$work/bin/stty"
chmod +x "$work/bin/stty"
run_line="rm -f '$work/stty_calls'; PATH='$work/bin':\$PATH; { $line; } >/dev/null 2>&1
    echo \"\$status\""

# The port left at 19200 baud, cooked, with XON/XOFF before the line (what a pseudo-terminal
# keeps): its settings before, the run's status, and its settings after, one a line.
mapfile -t got < <(in_plug -- "stty -F \"\$2\" 19200 icanon echo opost ixon; stty -F \"\$2\" -g
    $run_line; stty -F \"\$2\" -g")
expect "the save-and-restore line, the run's status" "${got[1]:-}" 0
expect "the save-and-restore line, the settings after" "${got[2]:-}" "${got[0]:-none}"
# Without the node (the plug's link removed): the run reports, and nothing is restored.
expect "the save-and-restore line without the node, the run's status" \
    "$(in_plug -- "rm -f \"\$2\"; $run_line")" 255
expect "the save-and-restore line without the node, stty's calls" "$(cat "$work/stty_calls")" \
    "-F $link -g"

wait
expect "-l to /dev/full, plug fitted" "$(cat "$work/full_fitted.out")" 0
expect "-l to /dev/full, nothing echoing" "$(cat "$work/full_silent.out")" 254
expect "-l | head -c 1, the run's status" "$(cat "$work/reader_gone.out")" $((128 + 13))
test_end
