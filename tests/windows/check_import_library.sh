#!/usr/bin/env bash
# MemoryDll.lib, the import library for hosts linked by the MSVC toolchain,
# offers every decorated export of the .def file, both as an import slot
# (__imp_name) and as a call thunk (name). That they lead to MemoryDll.dll is
# shown by the MSVC-ABI host, which is linked against this library and run.
set -euo pipefail

while [[ $# -gt 0 ]]; do
  case "$1" in
    --lib) lib=$2 ;;
    --def) def=$2 ;;
    --nm) nm=$2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

[[ -f $lib ]] || { echo "FAIL: $lib was not built"; exit 1; }
fail=0
expected=$(awk '$1 ~ /^\?/ { split($1, a, "="); print a[1] }' "$def" | sort)
listing=$("$nm" "$lib")
slots=$(echo "$listing" | awk '$2 == "I" && $3 ~ /^__imp_\?/ { sub(/^__imp_/, "", $3); print $3 }' | sort)
thunks=$(echo "$listing" | awk '$2 == "T" && $3 ~ /^\?/ { print $3 }' | sort)
if [[ $slots != "$expected" ]]; then
  echo "FAIL: import slots differ from the .def exports:"
  diff <(echo "$expected") <(echo "$slots") || true
  fail=1
fi
if [[ $thunks != "$expected" ]]; then
  echo "FAIL: call thunks differ from the .def exports:"
  diff <(echo "$expected") <(echo "$thunks") || true
  fail=1
fi
[[ $fail -ne 0 ]] || echo "import library: $(echo "$expected" | wc -l) decorated names from MemoryDll.dll"
exit $fail
