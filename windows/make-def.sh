#!/usr/bin/env bash
# Writes the module-definition file of one width to standard output: every
# function of the public header under the decorated name that an MSVC-ABI
# compile references, mapped to the name g++ gives the same function.
#
#   bash windows/make-def.sh i686 > windows/MemoryDll.def
#   bash windows/make-def.sh x64  > windows/MemoryDll-x64.def
#
# The names come from compiling tests/windows/msvc_host.cpp, which calls all
# of them, once with clang for the MSVC target and once with mingw-w64 g++.
# windows.exports_match_header checks the result against the built DLL.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  i686) msvc=i686-pc-windows-msvc triple=i686-w64-mingw32
    about="(mingw adds the leading underscore itself)" ;;
  x64) msvc=x86_64-pc-windows-msvc triple=x86_64-w64-mingw32
    about="(x64 symbols carry no leading underscore)" ;;
  *) echo "usage: $0 i686|x64" >&2; exit 2 ;;
esac
clang=$(command -v clang++-14 || command -v clang++)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source=$root/tests/windows/msvc_host.cpp

"$clang" --target=$msvc -std=c++17 -O1 -I"$root/include" -c "$source" -o "$work/msvc.obj"
"$triple-g++" -std=c++17 -O1 -I"$root/include" -c "$source" -o "$work/gnu.o"

# function name <TAB> name, for each side
"$triple-nm" -u "$work/msvc.obj" | awk '{ print $NF }' | sed -n 's/^__imp_\(?.*@memory@orl@vesk@@.*\)/\1/p' \
  | awk '{ f = substr($0, 2); sub(/@.*/, "", f); print f "\t" $0 }' | LC_ALL=C sort > "$work/msvc.txt"
"$triple-nm" -u "$work/gnu.o" | awk '{ print $NF }' | sed -n 's/^_\{0,2\}imp_\{0,1\}_\{0,1\}\(_ZN4vesk3orl6memory.*\)/\1/p' \
  | LC_ALL=C sort -u | while read -r mangled; do
      rest=${mangled#_ZN4vesk3orl6memory}
      length=${rest%%[!0-9]*}
      rest=${rest#"$length"}
      printf '%s\t%s\n' "${rest:0:$length}" "$mangled"
    done | LC_ALL=C sort > "$work/gnu.txt"

if [[ $(cut -f1 "$work/msvc.txt") != "$(cut -f1 "$work/gnu.txt")" ]]; then
  echo "make-def: the two compiles reference different functions:" >&2
  diff <(cut -f1 "$work/msvc.txt") <(cut -f1 "$work/gnu.txt") >&2 || true
  exit 1
fi

echo "; Exports of the Windows DLL: the decorated names a host built with MSVC imports,"
echo "; each mapped to the g++ function $about."
echo 'LIBRARY "MemoryDll.dll"'
echo "EXPORTS"
join -t $'\t' "$work/msvc.txt" "$work/gnu.txt" | LC_ALL=C sort -t $'\t' -k2,2 \
  | awk -F '\t' '{ print "    " $2 "=" $3 }'
