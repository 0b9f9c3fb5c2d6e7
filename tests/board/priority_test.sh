#!/usr/bin/env bash
# usage: priority_test.sh WORK_DIR
#
# board_priority (tests/lib/board.sh), which every board, farm and LAVA test calls first under
# set -e, with stand-ins for id and renice first on PATH (WORK_DIR holds them and what renice
# was asked): as root it asks renice for LOOPBACK_BOARD_NICE (-10 unless set), 0 asks nothing,
# and a renice that fails is said in one line and the test goes on; as another user nothing is
# asked.
set -uo pipefail
work=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/board.sh
source "$here/../lib/board.sh"

rm -rf "$work"
mkdir -p "$work/bin"
# The stand-ins: id -u prints STAND_IN_UID; renice writes its arguments to asked and fails when
# STAND_IN_RENICE is "fails", as renice does for root without CAP_SYS_NICE.
cat >"$work/bin/id" <<'EOF'
#!/bin/sh
echo "$STAND_IN_UID"
EOF
cat >"$work/bin/renice" <<'EOF'
#!/bin/sh
echo "$*" >>"$STAND_IN_ASKED"
[ "$STAND_IN_RENICE" != fails ] && exit 0
echo "renice: failed to set priority for $4 (process ID): Permission denied" >&2
exit 1
EOF
chmod +x "$work/bin/id" "$work/bin/renice"

# priority NAME UID NICE RENICE ASKED SAYS: board_priority as user UID, with LOOPBACK_BOARD_NICE
# NICE ("unset": not set) and a renice that RENICE ("fails" or "works"), under set -e: it must
# ask renice for ASKED ("" for nothing; PID stands for this script's process number), print SAYS
# ("" for nothing) and let the test go on.
priority() {
    local name=$1 asked out
    rm -f "$work/asked"
    out=$(
        export STAND_IN_UID=$2 STAND_IN_RENICE=$4 STAND_IN_ASKED=$work/asked PATH=$work/bin:$PATH
        if [ "$3" = unset ]; then unset LOOPBACK_BOARD_NICE; else export LOOPBACK_BOARD_NICE=$3; fi
        set -e
        board_priority
        echo "went on"
    )
    check "$name: the test goes on" same "${out##*$'\n'}" "went on"
    out=${out%went on}
    out=${out%$'\n'}
    asked=$(cat "$work/asked" 2>/dev/null)
    check "$name: what renice is asked" same "$asked" "${5//PID/$$}"
    check "$name: what it says" same "$out" "${6//PID/$$}"
}

refused="# board_priority: the priority was left as it was (renice -n -10 failed: renice: failed \
to set priority for PID (process ID): Permission denied)"
priority "root, renice refused" 0 unset fails "-n -10 -p PID" "$refused"
priority "root, renice works" 0 unset works "-n -10 -p PID" ""
priority "root, LOOPBACK_BOARD_NICE=0" 0 0 fails "" ""
priority "root, LOOPBACK_BOARD_NICE=5" 0 5 works "-n 5 -p PID" ""
priority "another user" 1000 unset fails "" ""
test_end
