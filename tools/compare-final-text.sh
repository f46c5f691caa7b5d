#!/usr/bin/env bash
# Builds the final library (Release, no tests; Linux unless --target) at two commits and
# compares their machine code: objcopy --only-section of each section asked
# for, then cmp. Both trees are built in turn at one path with one build
# directory, so no path of the checkout can reach the code.
#
#   bash tools/compare-final-text.sh [--sections .text[,.rodata...]] [--target T] [BASE [NEW]]
#   bash tools/compare-final-text.sh --if-untouched [BASE [NEW]]
#
# BASE defaults to NEW's first parent, NEW to HEAD (committed trees; what is
# not committed is not compared). Exit 0 when every section is the same, 1
# when one differs, 2 on a usage or build error.
#
# --target picks the library: linux (libMemoryDll.so, the default),
# windows-i686 or windows-x64 (MemoryDll.dll, cross-built with mingw-w64).
# --if-untouched compares only when the change from BASE to NEW touches none
# of the final build's sources (FINAL_SOURCES below) and says "skipped"
# otherwise, with exit 0: a change to those may change the code on purpose.
# MEMORYDLL_COMPARE_DIR overrides the scratch folder (default:
# build/compare-final-text); -j comes from MEMORYDLL_COMPARE_JOBS (default 8).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# What the final Release library is built from: every source and header of
# src/ but the tracking build's own folder (src/diag/tracking/, compiled only
# with MEMORYDLL_TRACKING=ON), the public header, and the CMake files that
# set its flags and sources. Tests, tools, docs, bench, examples, fuzz and
# windows/ (the DLLs' export lists and version resource, which --target
# windows-* builds from but which leave the code alone) are no part of it.
FINAL_SOURCES=(src include CMakeLists.txt cmake)
FINAL_EXCLUDED=(src/diag/tracking)

usage() {
  sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

sections=.text
target=linux
only_untouched=0
revs=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --sections) [[ -n ${2:-} ]] || usage; sections=$2; shift 2 ;;
    --if-untouched) only_untouched=1; shift ;;
    --target)
      case "${2:-}" in linux|windows-i686|windows-x64) target=$2 ;; *) usage ;; esac
      shift 2 ;;
    -h|--help) usage ;;
    -*) echo "compare-final-text: unknown option $1" >&2; usage ;;
    *) revs+=("$1"); shift ;;
  esac
done
[[ ${#revs[@]} -le 2 ]] || usage

if ! git rev-parse --git-dir >/dev/null 2>&1; then
  if ((only_untouched)); then
    echo "compare-final-text: skipped: not a git checkout"
    exit 0
  fi
  echo "compare-final-text: not a git checkout; nothing to compare" >&2
  exit 2
fi
new=$(git rev-parse --verify --quiet "${revs[1]:-HEAD}^{commit}") ||
  { echo "compare-final-text: no commit ${revs[1]:-HEAD}" >&2; exit 2; }
if [[ ${#revs[@]} -ge 1 ]]; then
  base=$(git rev-parse --verify --quiet "${revs[0]}^{commit}") ||
    { echo "compare-final-text: no commit ${revs[0]}" >&2; exit 2; }
else
  base=$(git rev-parse --verify --quiet "$new^1") || {
    # A shallow clone or the first commit has no parent to compare with.
    echo "compare-final-text: skipped: $(git rev-parse --short "$new") has no parent here"
    exit 0
  }
fi
short_base=$(git rev-parse --short "$base")
short_new=$(git rev-parse --short "$new")

touched=()
pathspec=("${FINAL_SOURCES[@]}")
for p in "${FINAL_EXCLUDED[@]}"; do pathspec+=(":(exclude)$p"); done
mapfile -t touched < <(git diff --name-only "$base" "$new" -- "${pathspec[@]}")
if ((only_untouched)) && ((${#touched[@]})); then
  echo "compare-final-text: skipped: $short_base..$short_new changes the final build's sources" \
       "(${touched[0]}$( ((${#touched[@]} > 1)) && echo " and $((${#touched[@]} - 1)) more"))"
  exit 0
fi

work=${MEMORYDLL_COMPARE_DIR:-$root/build/compare-final-text}/$target
objcopy=objcopy objdump=objdump toolchain=()
case $target in
  windows-i686) triple=i686-w64-mingw32 ;;
  windows-x64) triple=x86_64-w64-mingw32 ;;
  *) triple= ;;
esac
if [[ -n $triple ]]; then
  objcopy=$triple-objcopy objdump=$triple-objdump
  toolchain=(--toolchain "$root/cmake/toolchains/$triple.cmake")
  command -v "$triple-g++" >/dev/null ||
    { echo "compare-final-text: $triple-g++ is missing (bash tools/deps.sh)" >&2; exit 2; }
fi
jobs=${MEMORYDLL_COMPARE_JOBS:-8}
mkdir -p "$work"
work=$(cd "$work" && pwd)

# One tree at a time at $work/src, built in $work/build; the library's
# sections are kept under $work/<commit>/.
build_at() {
  local rev=$1 out=$work/$1
  rm -rf "$work/src" "$work/build" "$out"
  mkdir -p "$work/src" "$out"
  git archive --format=tar "$rev" | tar -x -C "$work/src"
  if ! { cmake -S "$work/src" -B "$work/build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
           -DMEMORYDLL_BUILD_TESTS=OFF -DMEMORYDLL_BUILD_EXAMPLES=OFF \
           -DMEMORYDLL_BUILD_BENCH=OFF -DMEMORYDLL_TRACKING=OFF &&
         cmake --build "$work/build" --target MemoryDll -j"$jobs"; } >"$out/build.log" 2>&1; then
    tail -n 30 "$out/build.log" >&2
    echo "compare-final-text: the final build of $(git rev-parse --short "$rev") failed" \
         "(log: $out/build.log)" >&2
    exit 2
  fi
  local lib
  if [[ -n $triple ]]; then
    lib=$work/build/MemoryDll.dll
    [[ -f $lib ]] || lib=
  else
    lib=$(find "$work/build" -maxdepth 1 -name 'libMemoryDll.so.*.*' -type f | head -n 1)
  fi
  [[ -n $lib ]] || { echo "compare-final-text: no library in $work/build" >&2; exit 2; }
  local section
  for section in ${sections//,/ }; do
    if ! "$objdump" -h "$lib" | awk '{print $2}' | grep -qxF -- "$section"; then
      echo "compare-final-text: $(git rev-parse --short "$rev")'s library has no $section" >&2
      exit 2
    fi
    "$objcopy" -O binary --only-section="$section" "$lib" "$out/$section.bin"
  done
}

echo "compare-final-text: the final Release library ($target) at $short_base and at $short_new"
if ((${#touched[@]})); then
  echo "compare-final-text: (the change touches the final build's sources: ${touched[*]})"
fi
build_at "$base"
build_at "$new"

status=0
for section in ${sections//,/ }; do
  a=$work/$base/$section.bin b=$work/$new/$section.bin
  if cmp -s "$a" "$b"; then
    echo "compare-final-text: $section: the same, $(stat -c %s "$b") bytes"
  else
    echo "compare-final-text: $section DIFFERS: $(stat -c %s "$a") bytes at $short_base," \
         "$(stat -c %s "$b") at $short_new; first difference: $(cmp "$a" "$b" | head -n 1)"
    status=1
  fi
done
rm -rf "$work/src" "$work/build"
exit $status
