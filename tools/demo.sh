#!/usr/bin/env bash
# Builds the library and the demo host, then runs the demo: it loads
# libMemoryDll.so by path, runs a frame loop on the loading thread and three
# workers, and prints what came from the pools and what from the heap.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash tools/deps.sh --light

build=${MEMORYDLL_DEMO_BUILD:-build/demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMEMORYDLL_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target memorydll_demo_host
echo
"$build/examples/memorydll_demo_host" "$build/libMemoryDll.so" "$@"
