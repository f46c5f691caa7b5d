#!/usr/bin/env bash
# The loading thread's pooled paths of zm_malloc and zm_free make no call: no
# API call for the thread id, no helper. Each function's straight-line entry,
# from its first instruction to its first ret, is the pooled path the compiler
# lays out as the fall-through; a call anywhere in it fails the check, and so
# does an entry that does not read the thread id from the thread block.
set -euo pipefail

# Usage: check_fast_paths.sh <MemoryDll.dll> <objdump>
dll=$1
objdump=$2

# 32-bit symbols carry a leading underscore, x64 ones none; the thread block
# sits at fs:0 (id at 0x24) or gs:0 (id at 0x48).
case $("$objdump" -f "$dll") in
  *pei-i386*) prefix=_ id_read='%fs:0x24' ;;
  *pei-x86-64*) prefix= id_read='%gs:0x48' ;;
  *) echo "FAIL: $(basename "$dll") is neither pei-i386 nor pei-x86-64"; exit 1 ;;
esac

listing=$("$objdump" -d --no-show-raw-insn "$dll")
fail=0
for symbol in _ZN4vesk3orl6memory9zm_mallocEji _ZN4vesk3orl6memory7zm_freeEPv; do
  symbol=$prefix$symbol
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
  if ! grep -qF "$id_read" <<<"$entry"; then
    echo "FAIL: $symbol does not read the thread id at $id_read on its pooled path"
    fail=1
  fi
done
exit $fail
