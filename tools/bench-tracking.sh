#!/usr/bin/env bash
# What the tracking build costs against the final build, and against
# heaptrack over the C library's malloc, in one run: builds both
# configurations in Release with the benchmark hosts, installs heaptrack and
# the Lua 5.4 library when they are missing, and prints one table.
#   bash tools/bench-tracking.sh [--rounds N] [--baseline OLD_TRACKING/libMemoryDll.so]
# BENCH_BUILD_DIR overrides where the two builds go (default: build/bench-tracking-{final,tracking}).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base="${BENCH_BUILD_DIR:-$root/build/bench-tracking}"

need=()
command -v heaptrack >/dev/null || need+=(heaptrack)
for pkg in liblua5.4-dev libunwind-dev pkg-config; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "installing ${need[*]}" >&2
  if [[ $(id -u) -ne 0 ]]; then
    echo "bench-tracking: run as root, or: apt-get install ${need[*]}" >&2
    exit 1
  fi
  apt-get install -y "${need[@]}" >&2 || { apt-get update >&2 && apt-get install -y "${need[@]}" >&2; }
fi

for kind in final tracking; do
  tracking=OFF
  [[ $kind == tracking ]] && tracking=ON
  cmake -S "$root" -B "$base-$kind" -DCMAKE_BUILD_TYPE=Release -DMEMORYDLL_BUILD_BENCH=ON \
    -DMEMORYDLL_BUILD_TESTS=OFF -DMEMORYDLL_BUILD_EXAMPLES=OFF -DMEMORYDLL_TRACKING=$tracking >/dev/null
  cmake --build "$base-$kind" --target MemoryDll memorydll_bench memorydll_lua_host -j8 >/dev/null
done

# The threads-scaling program needs only the C++ compiler and the loader.
"${CXX:-c++}" -std=c++20 -O2 -pthread "$root/bench/tracking_scaling.cpp" \
  -o "$base-final/memorydll_tracking_scaling" -ldl
"${CXX:-c++}" -std=c++20 -O2 -pthread "$root/bench/snapshot_frame.cpp" \
  -o "$base-final/memorydll_snapshot_frame" -ldl
"${CXX:-c++}" -std=c++20 -O2 "$root/bench/category_frame.cpp" \
  -o "$base-final/memorydll_category_frame" -ldl

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); $(heaptrack --version 2>/dev/null | head -1)"
python3 "$root/bench/run_tracking_bench.py" --bench "$base-final/bench/memorydll_bench" \
  --lua-host "$base-final/bench/memorydll_lua_host" --final "$base-final/libMemoryDll.so" \
  --tracking "$base-tracking/libMemoryDll.so" --scripts "$root/bench/lua" \
  --scaling "$base-final/memorydll_tracking_scaling" \
  --snapshot-frame "$base-final/memorydll_snapshot_frame" \
  --category-frame "$base-final/memorydll_category_frame" "$@"
