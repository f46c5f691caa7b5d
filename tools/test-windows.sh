#!/usr/bin/env bash
# Builds MemoryDll.dll (32-bit Windows, mingw-w64) with the windows-i686 preset
# and runs its tests: the export, import and import-library checks on this
# machine, the test hosts under Wine. Without Wine those hosts are reported as
# skipped; everything else still runs. Then the same for the tracking DLL
# (windows-i686-tracking preset, build/windows-i686-tracking).
#
#   bash tools/test-windows.sh [build-dir]   (default: the preset's build/windows-i686)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/windows-i686}

missing=()
for tool in i686-w64-mingw32-g++ i686-w64-mingw32-windres i686-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
command -v clang++-14 >/dev/null 2>&1 || missing+=(clang++-14)
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "test-windows: missing ${missing[*]}" >&2
  echo "test-windows: install g++-mingw-w64-i686 binutils-mingw-w64-i686 clang-14 (bash tools/deps.sh)" >&2
  exit 1
fi

jobs=$(nproc 2>/dev/null || echo 2)

if command -v wine >/dev/null 2>&1; then
  echo "test-windows: $(wine --version) runs the test hosts"
else
  echo "test-windows: wine is not installed; the Wine tests will be SKIPPED" \
       "(install: dpkg --add-architecture i386; apt-get update; apt-get install wine wine32:i386)"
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
run_preset windows-i686 "$build" || status=$?
run_preset windows-i686-tracking build/windows-i686-tracking || status=$?
exit $status
