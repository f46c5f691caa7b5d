#!/usr/bin/env bash
# The multi-thread stress (tests/reliability/stress_test.cpp) run for a long
# time instead of CI's 2.5 s: the loading thread and four workers, every block
# pattern-checked, pooled blocks lent to workers, heap blocks traded between
# them, the histogram back at zero at the end.
#
#   bash tools/soak.sh [SECONDS]     default 600
#   taskset -c 0,1 bash tools/soak.sh   to hold it to two cores
#
# Builds the default preset's stress binary, runs it, and prints operations,
# blocks verified and corruptions found. Exits non-zero on any failure.
# MEMORYDLL_SOAK_BUILD_DIR overrides the build folder (default: build/default).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-600}"
build="${MEMORYDLL_SOAK_BUILD_DIR:-$root/build/default}"
if ! [[ $seconds =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: soak.sh [SECONDS]" >&2
  exit 2
fi

if [[ -z ${MEMORYDLL_SOAK_BUILD_DIR:-} ]]; then
  (cd "$root" && cmake --preset default >/dev/null)
else
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target reliability_stress -j"$(nproc)" >/dev/null

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
echo "soak: ${seconds} s on $(nproc) cores (load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
status=0
MEMORYDLL_STRESS_SECONDS="$seconds" "$build/tests/reliability/reliability_stress" >"$log" 2>&1 ||
  status=$?
echo "soak: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

line="$(grep -m1 '^stress: ' "$log" || true)"
if [[ -z $line ]]; then
  cat "$log" >&2
  echo "soak: FAILED (exit $status), the stress printed no figures" >&2
  exit 1
fi
read -r run_time ops verified corruptions < <(
  sed -E 's/^stress: ([0-9.]+) s, ([0-9]+) operations, ([0-9]+) blocks verified, ([0-9]+) corruptions.*/\1 \2 \3 \4/' \
    <<<"$line")
printf 'soak: %s s, %s operations, %s blocks verified, %s corruptions found\n' \
  "$run_time" "$ops" "$verified" "$corruptions"
if [[ $status -ne 0 || $corruptions != 0 ]]; then
  grep -v '^stress: ' "$log" | tail -n 30 >&2
  echo "soak: FAILED (exit $status)" >&2
  exit 1
fi
echo "soak: passed"
