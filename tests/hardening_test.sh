#!/usr/bin/env bash
# usage: hardening_test.sh [--no-fortify] READELF PROGRAM
# Reads the hardening of PROGRAM off the binary: stack protector and fortified calls (not with
# --no-fortify, for a C library that has none), full RELRO, and for a dynamic program PIE and
# immediate binding.
set -euo pipefail
fortify=yes
if [ "$1" = --no-fortify ]; then
    fortify=no
    shift
fi
readelf=$1
program=$2
failures=0

expect() {
    if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

headers=$("$readelf" -hlW "$program")
symbols=$("$readelf" -sW "$program")
expect "stack protector (__stack_chk_fail)" 'grep -q "__stack_chk_fail" <<<"$symbols"'
if [ "$fortify" = yes ]; then
    expect "fortified calls (__printf_chk)" 'grep -q "__printf_chk" <<<"$symbols"'
fi
expect "RELRO segment" 'grep -q "GNU_RELRO" <<<"$headers"'
if grep -q "Requesting program interpreter" <<<"$headers"; then
    dynamic=$("$readelf" -dW "$program")
    expect "PIE (type DYN)" 'grep -Eq "Type: +DYN" <<<"$headers"'
    expect "full RELRO (BIND_NOW)" 'grep -Eq "\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW" <<<"$dynamic"'
else
    echo "static program: PIE and BIND_NOW do not apply (relocated before main, no lazy binding)"
fi
[ "$failures" -eq 0 ]
