#!/usr/bin/env bash
# Feeds check-lz4-object small objects whose LZ4_decompress_safe each does one thing the image
# cannot allow, and clean ones (among them the library's real object), and expects it to
# refuse exactly the former, each for its own reason.
# Usage: check_lz4_object_test.sh <c compiler> <check-lz4-object> <the library's lz4.o>
set -euo pipefail
cc=$1
check=$(realpath "$2")
real=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# name | body of LZ4_decompress_safe | text the refusal must hold ("" = accepted)
# A body that ends in a label ("after:") leaves the fixture's closing ret to the symbol it starts.
cases=(
  "clean|mov %fs:0x28,%rax; movdqu (%rdi),%xmm0; movups %xmm0,(%rsi); pshufd \$0,%xmm1,%xmm1; sub %fs:0x28,%rax; call memmove; call __stack_chk_fail; lea table(%rip),%rax|"
  "avx|vmovdqu (%rdi),%ymm0|uses AVX"
  "avx on xmm|vpaddd %xmm1,%xmm2,%xmm3|uses AVX"
  "x87|fldz|uses x87"
  "ssse3|pshufb %xmm1,%xmm0|beyond SSE2"
  "sse4.1|pminud %xmm1,%xmm0|beyond SSE2"
  "sse4.1 signed bytes|pmaxsb %xmm1,%xmm0|beyond SSE2"
  "sse4.1 unsigned words|pminuw %xmm1,%xmm0|beyond SSE2"
  "sse2 minimum and maximum|pminub %xmm1,%xmm0; pmaxub %xmm1,%xmm0; pminsw %xmm1,%xmm0; pmaxsw %xmm1,%xmm0|"
  "mmx|paddb %mm1,%mm0|uses MMX"
  "mmx move|movq %mm0,(%rdi)|uses MMX"
  "mmx state cleared|emms|uses MMX"
  "fs beyond the canary|mov %fs:0x30,%rax|beyond its canary"
  "gs|mov %gs:0x28,%rax|beyond its canary"
  "fs written|mov %rax,%fs:0x28|beyond its canary"
  "other callee|call malloc|refers to malloc"
  "global data|mov counter(%rip),%eax|refers to counter"
  "indirect call|call *%rax|indirect call"
  "indirect jump|jmp *%rax|indirect jump"
  "indirect jump through memory|jmp *8(%rdi)|indirect jump"
  "jump table|notrack jmp *%rax|indirect jump"
  "unseen local code|call helper|outside its body"
  "loop out of the body|loop helper|outside its body"
  "loope out of the body|loope helper|outside its body"
  "loopne out of the body|loopne helper|outside its body"
  "jecxz out of the body|jecxz helper|outside its body"
  "jrcxz out of the body|jrcxz helper|outside its body"
  "transaction abort path out of the body|xbegin helper|outside its body"
  "counted branches inside the body|1: loop 1b; loopne 1b; jrcxz 1b; xbegin 1b|"
  "runs on into the next symbol|xor %eax,%eax; after:|past its end"
  "conditional branch last|test %eax,%eax; jne LZ4_decompress_safe; after:|past its end"
  "call last|call memmove; after:|past its end"
  "ends in the canary's failure, then padding|call __stack_chk_fail; nopl 0(%rax); after:|"
  "ends in a jump, then padding|jmp LZ4_decompress_safe; int3; nopw 0(%rax,%rax,1); after:|"
  "bmi2 multiply|mulx %rax,%rbx,%rcx|beyond SSE2"
  "adx carry add|adcx %rax,%rbx|beyond SSE2"
  "adx overflow add|adox %rax,%rbx|beyond SSE2"
  "absolute address|movabs \$table,%rax|other than PC-relative"
)
fail=0
for c in "${cases[@]}"; do
  IFS='|' read -r name body want <<<"$c"
  cat > t.s <<ASM
	.text
	.globl LZ4_decompress_safe
LZ4_decompress_safe:
	$(sed 's/; /\n\t/g' <<<"$body")
	ret
helper:
	ret
	.section .rodata
table:	.quad 0
	.data
	.globl counter
counter: .long 0
ASM
  "$cc" -c t.s -o t.o
  out=$("$check" t.o 2>&1) && rc=0 || rc=$?
  if [ -z "$want" ]; then
    [ $rc = 0 ] || { echo "FAIL: $name refused: $out"; fail=1; }
  elif [ $rc = 0 ]; then
    echo "FAIL: $name accepted"; fail=1
  elif [[ $out != *"$want"* ]]; then
    echo "FAIL: $name refused for another reason: $out"; fail=1
  fi
done
"$check" "$real" || { echo "FAIL: the library's own object is refused"; fail=1; }
# An object without the routine cannot be checked, so it is refused.
printf '\t.text\n\t.globl LZ4_decompress_fast\nLZ4_decompress_fast:\n\tret\n' > none.s
"$cc" -c none.s -o none.o
if "$check" none.o 2>/dev/null; then echo "FAIL: an object without the decoder accepted"; fail=1; fi
[ $fail = 0 ] && echo "ok: check-lz4-object refuses each case for its reason"
exit $fail
