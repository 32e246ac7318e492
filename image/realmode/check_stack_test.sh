#!/usr/bin/env bash
# check-stack accepts a call graph within its budget and refuses each way past it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

node() { echo "node: { title: \"$1\" label: \"$1()\\nx.cpp:1:1\\n$2 bytes ($3)\" }"; }
edge() { echo "edge: { sourcename: \"$1\" targetname: \"$2\" label: \"x.cpp:2:2\" }"; }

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

status=0
# budget, BIOS reserve, graph, expected outcome, text the checker must print
while read -r budget reserve dir expect text; do
  if out=$("$here/check-stack" "$budget" "$reserve" "$work/$dir" x.cpp 2>&1); then got=pass
  else got=fail; fi
  if [[ $got != "$expect" || $out != *"${text//_/ }"* ]]; then
    echo "FAIL: budget $budget reserve $reserve on $dir: $got, expected $expect with \"$text\"" >&2
    echo "$out" >&2
    status=1
  fi
done <<'CASES'
1024 384 ok      pass 776_of_1024
776  384 ok      pass 776_of_776
775  384 ok      fail budget_is_exceeded
700  384 ok      fail budget_is_exceeded
700  0   ok      pass 604_of_700
1024 0   deep    fail budget_is_exceeded
2048 384 dynamic fail unbounded_frame
1024 384 cycle   fail call_cycle
CASES
exit $status
