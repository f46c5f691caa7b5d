#!/usr/bin/env bash
# Runs a Windows program under Wine. Without Wine it says so and exits 77,
# which the Wine tests declare as their skip code.
set -u
if ! command -v wine >/dev/null 2>&1; then
  echo "SKIPPED: wine is not installed (apt-get install wine wine32:i386); not running: $*" >&2
  exit 77
fi
# A win64 prefix (the x64 tests) needs the 64-bit loader beside the 32-bit one.
if [[ ${WINEARCH:-} == win64 ]] && ! command -v wine64 >/dev/null 2>&1 &&
  [[ ! -x /usr/lib/wine/wine64 ]]; then
  echo "SKIPPED: 64-bit wine is not installed (apt-get install wine64); not running: $*" >&2
  exit 77
fi
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono/Gecko installers when a fresh prefix is set up.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
