#!/usr/bin/env bash
# ki_mkimage writes an image only around a real-mode setup it was given, or around the halting
# placeholder when that is asked for by name; without either it must refuse, not fall back.
# Usage: ki_mkimage_setup_test.sh <ki_mkimage> <pm.bin> <pm.syms> <setup.bin>
set -uo pipefail
mkimage=$1 pm=$2 syms=$3 setup=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Four bytes of the setup code, the first thing the entry jump reaches.
code_at_26c() { od -An -tx1 -j 0x26C -N 4 "$1" | tr -d ' \n'; }
run() { "$mkimage" "$@" --pm "$pm" --pm-symbols "$syms" --version-text test >"$work/log" 2>&1; }

run --out "$work/none"
rc=$?
[ $rc -ne 0 ] || fail "built an image without a real-mode setup"
grep -q "no real-mode setup" "$work/log" || fail "refusal does not say why: $(cat "$work/log")"
[ ! -e "$work/none" ] || fail "left an image behind after refusing"

run --setup "$setup" --placeholder-setup --out "$work/both" && fail "took a setup and the placeholder"

run --placeholder-setup --out "$work/placeholder" || fail "placeholder: $(cat "$work/log")"
[ "$(code_at_26c "$work/placeholder")" = faf4ebfd ] || fail "placeholder does not halt at 0x26c"

run --setup "$setup" --out "$work/real" || fail "real setup: $(cat "$work/log")"
[ "$(code_at_26c "$work/real")" = "$(code_at_26c "$setup")" ] || fail "the given setup is not in the image"
echo "ok"
