#!/usr/bin/env bash
# The decorated names that an MSVC-ABI compile of the public header references
# must be exactly the decorated names MemoryDll.dll exports, and each of them
# must lead to the same code as the g++ export of the same function.
set -euo pipefail

while [[ $# -gt 0 ]]; do
  case "$1" in
    --dll) dll=$2 ;;
    --header) header=$2 ;;
    --source) source=$2 ;;
    --clang) clang=$2 ;;
    --target) target=$2 ;;
    --objdump) objdump=$2 ;;
    --nm) nm=$2 ;;
    --work) work=$2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

mkdir -p "$work"
fail=0
problem() { echo "FAIL: $*"; fail=1; }

# 1. What a host built with MSVC references.
"$clang" --target="$target" -std=c++17 -O1 -Wall -Werror \
  -I"$(dirname "$(dirname "$header")")" -c "$source" -o "$work/msvc_host.obj"
"$nm" -u "$work/msvc_host.obj" | awk '{print $NF}' | grep '@memory@orl@vesk@@' \
  | sort -u > "$work/referenced.raw"
if grep -v '^__imp_' "$work/referenced.raw"; then
  problem "the names above are referenced without dllimport"
fi
sed 's/^__imp_//' "$work/referenced.raw" | sort -u > "$work/referenced.txt"

# Every function the header declares is among them.
declared=$(grep -c '^MEMORYDLL_API ' "$header")
referenced=$(wc -l < "$work/referenced.txt")
if [[ $declared -ne $referenced ]]; then
  problem "the header declares $declared functions, $source references $referenced"
fi

# 2. What the DLL exports, with the address of each name.
"$objdump" -p "$dll" > "$work/objdump.txt"
awk '
  /^Export Address Table -- Ordinal Base/ { section = "eat"; next }
  /^\[Ordinal\/Name Pointer\] Table/ { section = "names"; next }
  /^[^\t]/ { section = "" }
  section == "eat" && /Export RVA/ {
    gsub(/[\[\]]/, " "); rva[$1] = $4
  }
  section == "names" && NF >= 3 {
    gsub(/[\[\]]/, " "); print $2, rva[$1]
  }' "$work/objdump.txt" | sort > "$work/exports.txt"
grep '^?' "$work/exports.txt" | cut -d' ' -f1 > "$work/exported-decorated.txt"

module=$(awk '/^Name[ \t]/ { print $3; exit }' "$work/objdump.txt")
[[ $module == "MemoryDll.dll" ]] || problem "export directory names the module '$module'"

# 3. The two sets are the same.
if ! diff -u "$work/referenced.txt" "$work/exported-decorated.txt" > "$work/diff.txt"; then
  problem "referenced (-) and exported (+) decorated names differ:"
  cat "$work/diff.txt"
fi
[[ $referenced -eq 33 ]] || problem "expected 33 decorated names, found $referenced"

# 4. Each decorated name sits on the same code as the g++ name of its function.
while read -r name address; do
  function=${name#\?}
  function=${function%%@*}
  mangled="_ZN4vesk3orl6memory${#function}${function}E"
  gnu=$(awk -v m="$mangled" 'index($1, m) == 1 { print $2 }' "$work/exports.txt")
  if [[ -z $gnu ]]; then
    problem "$name: no g++ export of $function"
  elif [[ $gnu != "$address" ]]; then
    problem "$name is at $address, the g++ export of $function at $gnu"
  fi
done < <(grep '^?' "$work/exports.txt")

if [[ $fail -ne 0 ]]; then
  exit 1
fi
echo "exports: the $referenced decorated names of the header are exported, each on its function"
