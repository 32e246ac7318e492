#!/usr/bin/env bash
# check-pm-image accepts a position-independent part and rejects each way of breaking it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc=${CC:-cc}
ld=${LD:-ld}

link() {  # name, extra objects...; the linker's own refusals go to stderr
  local name=$1; shift
  "$ld" -m elf_x86_64 -pie -static -nostdlib --no-dynamic-linker -z noexecstack \
    --no-warn-rwx-segments --emit-relocs -T "$here/pm.ld" -o "$work/$name.elf" \
    "$work/fixture_head.o" "$work/paging_toggle.o" "$@"
}

"$cc" -c "$here/paging_toggle.S" -o "$work/paging_toggle.o"
for s in fixture_head misplaced_entry64 misplaced_toggle bad_absolute64 bad_absolute32 bad_got bad_precopy_in_bss; do
  "$cc" -c "$here/testdata/$s.S" -o "$work/$s.o"
done

status=0
if ! link good || ! "$here/check-pm-image" "$work/good.elf" "$here/precopy-globals.txt"; then
  echo "FAIL: a position-independent part was rejected" >&2; status=1
fi

# Each bad object must be refused, by the linker or by the check, naming the fault.
while read -r obj expect; do
  if out=$({ link "$obj" "$work/$obj.o" &&
             "$here/check-pm-image" "$work/$obj.elf" "$here/precopy-globals.txt"; } 2>&1); then
    echo "FAIL: $obj was accepted" >&2; status=1
  elif ! grep -q "$expect" <<<"$out"; then
    echo "FAIL: $obj rejected without \"$expect\": $out" >&2; status=1
  else
    echo "ok: $obj rejected"
  fi
done <<'CASES'
bad_absolute64 R_X86_64_64
bad_absolute32 R_X86_64_32
bad_got GOT
bad_precopy_in_bss sev_status_bits
CASES
# The fixed offsets are the linker script's to assert.
if out=$("$ld" -m elf_x86_64 -pie -static -nostdlib --no-dynamic-linker -z noexecstack \
           --no-warn-rwx-segments -T "$here/pm.ld" -o "$work/misplaced.elf" \
           "$work/misplaced_entry64.o" "$work/paging_toggle.o" 2>&1); then
  echo "FAIL: a misplaced head_entry64 was linked" >&2; status=1
elif ! grep -q "0x200 bytes after head_entry32" <<<"$out"; then
  echo "FAIL: misplaced head_entry64 refused without naming it: $out" >&2; status=1
else
  echo "ok: misplaced head_entry64 refused"
fi
# Copiers of the paging switch rely on its offsets.
if out=$("$ld" -m elf_x86_64 -pie -static -nostdlib --no-dynamic-linker -z noexecstack \
           --no-warn-rwx-segments -T "$here/pm.ld" -o "$work/misplaced-toggle.elf" \
           "$work/fixture_head.o" "$work/misplaced_toggle.o" 2>&1); then
  echo "FAIL: a paging switch with a moved epilogue was linked" >&2; status=1
elif ! grep -q "epilogue must start at 0x1D" <<<"$out"; then
  echo "FAIL: the moved epilogue was refused without naming it: $out" >&2; status=1
else
  echo "ok: moved paging-switch epilogue refused"
fi
exit $status
