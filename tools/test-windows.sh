#!/usr/bin/env bash
# Builds MemoryDll.dll with mingw-w64 and runs its tests: the export, import
# and import-library checks on this machine, the test hosts under Wine. Without
# Wine those hosts are reported as skipped; everything else still runs. Each
# width has two presets, the final DLL and the tracking DLL:
#   32-bit: windows-i686, windows-i686-tracking (build/windows-i686[-tracking])
#   x64:    windows-x64,  windows-x64-tracking  (build/windows-x64[-tracking])
#
#   bash tools/test-windows.sh [--width 32|64] [build-dir]
# Without --width both widths run, 32-bit first. build-dir replaces the final
# DLL's build directory (of the one width asked for).
set -euo pipefail
cd "$(dirname "$0")/.."

widths=(32 64)
build=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --width)
      [[ ${2:-} == 32 || ${2:-} == 64 ]] || { echo "test-windows: --width 32 or 64" >&2; exit 2; }
      widths=("$2")
      shift 2
      ;;
    *) build=$1; shift ;;
  esac
done
if [[ -n $build && ${#widths[@]} -ne 1 ]]; then
  echo "test-windows: a build directory goes with --width 32 or --width 64" >&2
  exit 2
fi

missing=()
for width in "${widths[@]}"; do
  if [[ $width == 32 ]]; then triple=i686-w64-mingw32; else triple=x86_64-w64-mingw32; fi
  for tool in $triple-g++ $triple-windres $triple-objdump; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
done
command -v clang++-14 >/dev/null 2>&1 || missing+=(clang++-14)
command -v lld-link-14 >/dev/null 2>&1 || command -v lld-link >/dev/null 2>&1 || missing+=(lld-link)
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "test-windows: missing ${missing[*]}" >&2
  echo "test-windows: install g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64" \
       "binutils-mingw-w64-x86-64 clang-14 lld-14 (bash tools/deps.sh)" >&2
  exit 1
fi

jobs=$(nproc 2>/dev/null || echo 2)

if command -v wine >/dev/null 2>&1; then
  echo "test-windows: $(wine --version) runs the test hosts"
else
  echo "test-windows: wine is not installed; the Wine tests will be SKIPPED" \
       "(install: dpkg --add-architecture i386; apt-get update;" \
       "apt-get install wine wine32:i386 wine64)"
fi

# Builds and tests one configuration; leaves no wineserver behind for its prefix.
run_preset() {
  local preset=$1 dir=$2 rc=0
  cmake --preset "$preset" -B "$dir"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" || rc=$?
  local prefix
  prefix=$(cd "$dir" && pwd)/wineprefix
  if command -v wineserver >/dev/null 2>&1 && [[ -d $prefix ]]; then
    WINEPREFIX="$prefix" wineserver -w || true
  fi
  return $rc
}

status=0
for width in "${widths[@]}"; do
  if [[ $width == 32 ]]; then name=windows-i686; else name=windows-x64; fi
  run_preset $name "${build:-build/$name}" || status=$?
  run_preset $name-tracking build/$name-tracking || status=$?
done
exit $status
