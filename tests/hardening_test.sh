#!/usr/bin/env bash
# usage: hardening_test.sh [--no-fortify] READELF PROGRAM
# Reads the hardening of PROGRAM off the binary: stack protector and fortified calls (not with
# --no-fortify, for a C library that has none), full RELRO, and for a dynamic program PIE and
# immediate binding.
set -euo pipefail
# shellcheck source=tests/lib/lib.sh
source "$(dirname "$0")/lib/lib.sh"
fortify=yes
if [ "$1" = --no-fortify ]; then
    fortify=no
    shift
fi
readelf=$1 program=$2

headers=$("$readelf" -hlW "$program")
symbols=$("$readelf" -sW "$program")
check "stack protector (__stack_chk_fail)" grep -q "__stack_chk_fail" <<<"$symbols"
if [ "$fortify" = yes ]; then
    check "fortified calls (__printf_chk)" grep -q "__printf_chk" <<<"$symbols"
fi
check "RELRO segment" grep -q "GNU_RELRO" <<<"$headers"
if grep -q "Requesting program interpreter" <<<"$headers"; then
    dynamic=$("$readelf" -dW "$program")
    check "PIE (type DYN)" grep -Eq "Type: +DYN" <<<"$headers"
    check "full RELRO (BIND_NOW)" grep -Eq "\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW" <<<"$dynamic"
else
    note "static program: PIE and BIND_NOW do not apply (relocated before main, no lazy binding)"
fi
test_end
