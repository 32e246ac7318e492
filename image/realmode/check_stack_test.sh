#!/usr/bin/env bash
# check-stack accepts a call graph within its budget and refuses each way past it, walks
# indirect calls into the targets its table names, and refuses an indirect call or a
# stored function address the table does not account for.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

node() { echo "node: { title: \"$1\" label: \"void $1()\\nx.cpp:1:1\\n$2 bytes ($3)\" }"; }
edge() { echo "edge: { sourcename: \"$1\" targetname: \"$2\" label: \"${3:-x.cpp:2:2}\" }"; }

# A graph whose deepest chain (main -> deep, 604 bytes with the entry's call) does not touch
# the BIOS, beside a shallower one (main -> shallow -> gate, 392 bytes) that does.
graph() {  # dir, frame of `deep`, its kind
  mkdir -p "$1"
  { echo 'graph: { title: "x.cpp"'
    node realmode_main 100 static
    node deep "$2" "$3"
    node shallow 200 static
    edge realmode_main deep
    edge realmode_main shallow
    edge shallow invoke_bios_interrupt
    echo '}'; } > "$1/x.cpp.ci"
}
graph "$work/ok" 500 static
graph "$work/dynamic" 500 dynamic
graph "$work/deep" 1000 static
mkdir -p "$work/cycle"
{ echo 'graph: { title: "x.cpp"'
  node realmode_main 16 static; node a 16 static; node b 16 static
  edge realmode_main a; edge a b; edge b a; echo '}'; } > "$work/cycle/x.cpp.ci"

# realmode_main calls through `hook`, whose target `far` reaches the BIOS: only walking the
# indirect call finds the 100 + 20 + 500 + 472 + 4 bytes of that chain.
indirect() {  # dir, source line of the call
  mkdir -p "$1"
  printf 'void realmode_main() {\n%s\n}\n' "$2" > "$1/x.cpp"
  { echo 'graph: { title: "x.cpp"'
    node realmode_main 100 static
    echo 'node: { title: "__indirect_call" label: "Indirect Call Placeholder" shape : ellipse }'
    edge realmode_main __indirect_call "$1/x.cpp:2:9"
    node far 20 static; node deeper 500 static
    edge far deeper; edge deeper invoke_bios_interrupt
    echo '}'; } > "$1/x.cpp.ci"
}
indirect "$work/hook" '  a.hook(1);'
indirect "$work/other" '  a.next(1);'
printf '* read_byte: far\nx.cpp hook: far\n' > "$work/table"
printf '* hook: far\n' > "$work/any-file"
printf '* read_byte: far\n' > "$work/no-row"
touch "$work/empty"

# A stored address of `stored` (a local function, reached through its section) that no row
# names; a table that names it passes.
mkdir -p "$work/taken"
{ echo 'graph: { title: "x.cpp"'; node realmode_main 16 static; node stored 16 static
  echo '}'; } > "$work/taken/x.cpp.ci"
printf '\t.text\nstored:\n\tret\nrealmode_main:\n\tret\n\t.type stored, @function\n\t.data\n\t.long stored\n' \
  > "$work/taken/x.s"
as --32 -o "$work/taken/x.cpp.o" "$work/taken/x.s"
printf 'x.cpp unused: stored\n' > "$work/names-stored"

status=0
# budget, BIOS reserve, graph, table, expected outcome, text the checker must print
while read -r budget reserve dir table expect text; do
  if out=$("$here/check-stack" "$budget" "$reserve" "$work/$dir" "$work/$table" x.cpp 2>&1); then
    got=pass
  else got=fail; fi
  if [[ $got != "$expect" || $out != *"${text//_/ }"* ]]; then
    echo "FAIL: budget $budget reserve $reserve on $dir with $table: $got, expected $expect with \"$text\"" >&2
    echo "$out" >&2
    status=1
  fi
done <<'CASES'
1024 384 ok      empty        pass 776_of_1024
776  384 ok      empty        pass 776_of_776
775  384 ok      empty        fail budget_is_exceeded
700  384 ok      empty        fail budget_is_exceeded
700  0   ok      empty        pass 604_of_700
1024 0   deep    empty        fail budget_is_exceeded
2048 384 dynamic empty        fail unbounded_frame
1024 384 cycle   empty        fail call_cycle
1096 384 hook    table        pass 1096_of_1096
1095 384 hook    table        fail budget_is_exceeded
1096 384 hook    any-file     pass 1096_of_1096
1092 384 hook    no-row       fail hook_at
1092 384 other   table        fail through_next
1024 384 taken   empty        fail address_of_stored_is_taken
1024 384 taken   names-stored pass 20_of_1024
CASES
exit $status
