#!/usr/bin/env bash
# Builds the library and the benchmark host in Release, then runs every
# workload for MemoryDll and the peer allocators and prints one table.
#   bash tools/bench.sh [--rounds N] [--quick]
# BENCH_BUILD_DIR overrides the build directory (default: build/bench, the
# "bench" preset's).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build/bench}"

need=()
command -v valgrind >/dev/null || need+=(valgrind)
for pkg in libmimalloc-dev libjemalloc-dev libgoogle-perftools-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "installing ${need[*]}" >&2
  apt-get install -y "${need[@]}" >&2
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMEMORYDLL_BUILD_BENCH=ON \
  -DMEMORYDLL_BUILD_TESTS=OFF -DMEMORYDLL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target MemoryDll memorydll_bench -j"$(nproc)" >/dev/null

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
python3 "$root/bench/run_bench.py" --bench "$build/bench/memorydll_bench" \
  --lib "$build/libMemoryDll.so" "$@"
