#!/usr/bin/env bash
# The loading thread's pooled paths of zm_malloc and zm_free make no call: no
# API call for the thread id, no helper. Each function's straight-line entry,
# from its first instruction to its first ret, is the pooled path the compiler
# lays out as the fall-through; a call anywhere in it fails the check.
set -euo pipefail

# Usage: check_fast_paths.sh <MemoryDll.dll> <objdump>
dll=$1
objdump=$2

listing=$("$objdump" -d --no-show-raw-insn "$dll")
fail=0
for symbol in __ZN4vesk3orl6memory9zm_mallocEji __ZN4vesk3orl6memory7zm_freeEPv; do
  entry=$(awk -v sym="<$symbol>:" '
    $2 == sym { on = 1; next }
    on && /^$/ { exit }
    on && NF >= 2 { sub(/^[^\t]*\t/, ""); print; if ($1 ~ /^ret/) exit }' <<<"$listing")
  if [[ -z $entry ]]; then
    echo "FAIL: $symbol not found in $(basename "$dll")"
    fail=1
    continue
  fi
  if ! grep -q '^ret' <<<"$entry"; then
    echo "FAIL: $symbol: no ret found"
    fail=1
  fi
  count=$(grep -c . <<<"$entry")
  pushes=$(grep -c '^push' <<<"$entry" || true)
  echo "$symbol: $count instructions to the first ret, $pushes pushes"
  if grep -q '^call' <<<"$entry"; then
    echo "FAIL: $symbol calls on its pooled path:"
    grep '^call' <<<"$entry"
    fail=1
  fi
done
exit $fail
