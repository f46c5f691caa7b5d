#!/usr/bin/env bash
# The tracking host's leak report, symbolized on this machine: both leaking
# functions are named with their source lines, by the default look-up and by
# the width's mingw addr2line alone, and the report page's folded stacks end
# in them.
set -euo pipefail
symbolizer=$1
report=$2
report_tool=$3
fail=0
for using in auto addr2line; do
  out=$(python3 "$symbolizer" --using "$using" "$report")
  echo "--- --using $using"
  echo "$out"
  for fn in leakTwoBlocksHere leakOneBlockHere; do
    if ! grep -Eq "#0 $fn \(.*leak_sites\.h:[0-9]+\)" <<<"$out"; then
      echo "FAIL: $fn is not named with its source line (--using $using)"
      fail=1
    fi
  done
  grep -Eq '^module base=0x([0-9a-f]{8}|[0-9a-f]{16}) ' <<<"$out" || { echo "FAIL: no module dump"; fail=1; }
done
folded=$(python3 "$report_tool" "$report" --folded -)
echo "$folded"
for fn in leakTwoBlocksHere leakOneBlockHere; do
  grep -Eq ";$fn [0-9]+\$" <<<"$folded" || { echo "FAIL: no folded stack ends in $fn"; fail=1; }
done
exit $fail
