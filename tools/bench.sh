#!/usr/bin/env bash
# Builds the library, the three reference pools (the called ideal, the format
# floor and the order floor) and the benchmark host in Release, then runs every workload for
# MemoryDll, the reference pools and the peer allocators and
# prints one table; the table also goes to <build>/bench.md and a chart of it
# to <build>/bench.svg.
#   bash tools/bench.sh [--rounds N] [--quick] [--docs] [--baseline OLD/libMemoryDll.so]
#   bash tools/bench.sh --windows [--rounds N] [--docs]
#   bash tools/bench.sh --runtime-heaps [--rounds N]
#   bash tools/bench.sh --asan [--rounds N]
# --docs also writes the chart to docs/ (docs/bench.svg, docs/bench-windows.svg,
# docs/bench-windows-x64.svg), where the README shows it. --windows cross-builds
# the DLL, the reference pools and the host with mingw-w64, once 32-bit and once
# x64, and runs each width under Wine. --runtime-heaps runs the library alone,
# over glibc and over jemalloc, tcmalloc and mimalloc preloaded, for the heap
# rows (lifo 100 B and 1000 B, threads); it installs those heaps' runtime
# packages. --asan times the library with and without the tool hooks, loaded
# by the benchmark host built with AddressSanitizer and by the plain one.
# BENCH_BUILD_DIR overrides the build directory (default: build/bench, the
# "bench" preset's, or build/bench-windows and build/bench-windows-x64).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

windows=0
heaps=0
asan=0
pass=()
for a in "$@"; do
  case "$a" in
    --windows) windows=1 ;;
    --runtime-heaps) heaps=1 ;;
    --asan) asan=1 ;;
    --docs) pass+=(--docs "$root/docs") ;;
    *) pass+=("$a") ;;
  esac
done

machine="$(nproc --all) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
# Run under taskset, it says on how many of them.
if [[ $(nproc) != "$(nproc --all)" ]]; then machine+=", run on $(nproc)"; fi
configure=(-DCMAKE_BUILD_TYPE=Release -DMEMORYDLL_BUILD_BENCH=ON
  -DMEMORYDLL_BUILD_TESTS=OFF -DMEMORYDLL_BUILD_EXAMPLES=OFF)

if ((windows)); then
  # Each width in a build directory of its own, each DLL against the ideal and
  # the host of its width.
  base="${BENCH_BUILD_DIR:-$root/build/bench-windows}"
  for tool in i686-w64-mingw32-g++ x86_64-w64-mingw32-g++ wine wineboot wineserver; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (bash tools/deps.sh)" >&2; exit 1; }
  done
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  status=0
  for width in 32 64; do
    if ((width == 32)); then
      build=$base triple=i686-w64-mingw32 arch=win32
    else
      build=$base-x64 triple=x86_64-w64-mingw32 arch=win64
    fi
    cmake -S "$root" -B "$build" --toolchain "$root/cmake/toolchains/$triple.cmake" \
      "${configure[@]}" >/dev/null
    cmake --build "$build" --target memorydll_bench_win -j8 >/dev/null
    # A prefix of its own inside the build directory; the first start sets it
    # up (about half a minute).
    export WINEPREFIX="$build/wineprefix" WINEARCH=$arch
    wineboot --init >/dev/null 2>&1
    echo "machine: $machine; $(wine --version); $width-bit"
    python3 "$root/bench/run_bench.py" --windows --width "$width" \
      --bench "$build/bench/memorydll_bench_win.exe" --wine-prefix "$WINEPREFIX" --out "$build" \
      --machine "$machine; $(wine --version)" "${pass[@]}" || status=$?
    wineserver -w || true
  done
  exit $status
fi

build="${BENCH_BUILD_DIR:-$root/build/bench}"

if ((heaps)); then
  need=()
  command -v valgrind >/dev/null || need+=(valgrind)
  for pkg in libjemalloc2 libtcmalloc-minimal4 libmimalloc2.0; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  if ((${#need[@]})); then
    echo "installing ${need[*]}" >&2
    # Another install on this machine may hold the package lock for a while.
    apt-get install -y -o DPkg::Lock::Timeout=600 "${need[@]}" >&2 ||
      { apt-get update >&2 && apt-get install -y -o DPkg::Lock::Timeout=600 "${need[@]}" >&2; }
  fi
  cmake -S "$root" -B "$build" "${configure[@]}" >/dev/null
  cmake --build "$build" --target MemoryDll memorydll_bench -j8 >/dev/null
  echo "machine: $machine"
  exec python3 "$root/bench/run_bench.py" --runtime-heaps --bench "$build/bench/memorydll_bench" \
    --lib "$build/libMemoryDll.so" --out "$build" --machine "$machine" "${pass[@]}"
fi

if ((asan)); then
  cmake -S "$root" -B "$build" "${configure[@]}" >/dev/null
  cmake --build "$build" --target MemoryDll memorydll_bench -j8 >/dev/null
  hooks="$build-hooks"
  cmake -S "$root" -B "$hooks" "${configure[@]}" -DMEMORYDLL_TOOL_HOOKS=ON >/dev/null
  cmake --build "$hooks" --target MemoryDll -j8 >/dev/null
  # Only the host is built with the sanitizer, as a host being debugged is;
  # the library is the one such a host loads.
  g++ -std=c++20 -O3 -g -fsanitize=address -Wall -Wextra -Werror \
    "$root/bench/alloc_bench.cpp" -o "$hooks/memorydll_bench_asan" -ldl -pthread
  echo "machine: $machine"
  exec python3 "$root/bench/run_bench.py" --asan --bench "$build/bench/memorydll_bench" \
    --bench-asan "$hooks/memorydll_bench_asan" --lib "$build/libMemoryDll.so" \
    --hooks-lib "$hooks/libMemoryDll.so" --out "$build" --machine "$machine" "${pass[@]}"
fi

need=()
command -v valgrind >/dev/null || need+=(valgrind)
for pkg in libmimalloc-dev libjemalloc-dev libgoogle-perftools-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "installing ${need[*]}" >&2
  apt-get install -y "${need[@]}" >&2
fi

cmake -S "$root" -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" --target MemoryDll memorydll_bench -j8 >/dev/null

echo "machine: $machine"
python3 "$root/bench/run_bench.py" --bench "$build/bench/memorydll_bench" \
  --lib "$build/libMemoryDll.so" --ideal "$build/bench/ideal_pool.so" \
  --floor "$build/bench/format_floor.so" --ordered "$build/bench/ordered_floor.so" \
  --out "$build" --machine "$machine" "${pass[@]}"
