#!/usr/bin/env bash
# MemoryDll.dll may depend on system DLLs only: the GCC runtime, libstdc++ and
# winpthread must be linked into it, never loaded beside it.
set -euo pipefail

while [[ $# -gt 0 ]]; do
  case "$1" in
    --dll) dll=$2 ;;
    --objdump) objdump=$2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

# What ships with every Windows: the kernel, the user interface and the C runtime.
allowed="kernel32.dll user32.dll msvcrt.dll"

imports=$("$objdump" -p "$dll" | awk '/^\tDLL Name: / { print $3 }')
echo "imports of $(basename "$dll"):" $imports
[[ -n $imports ]] || { echo "FAIL: no import table found"; exit 1; }

fail=0
for name in $imports; do
  lower=$(echo "$name" | tr '[:upper:]' '[:lower:]')
  if [[ " $allowed " != *" $lower "* ]]; then
    echo "FAIL: $name is not a system DLL"
    fail=1
  fi
done
for needed in kernel32.dll user32.dll; do
  if ! echo "$imports" | tr '[:upper:]' '[:lower:]' | grep -qx "$needed"; then
    echo "FAIL: $needed is not imported"
    fail=1
  fi
done
exit $fail
