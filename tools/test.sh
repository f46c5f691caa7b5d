#!/usr/bin/env bash
# The whole test run: checks README.md and docs/ against the tree
# (tools/check-docs, with its tests), installs what is missing, compares the final
# build's machine code with the parent commit's when the last commit leaves
# its sources alone (tools/compare-final-text.sh), then builds and tests the
# default build and its Debian package, plain Release builds with g++ and
# clang, the ASan+UBSan build, every test under memcheck with the tool hooks,
# the TSan build (threaded tests), the tracking build (also in Debug, which
# checks the lock order, and its own tests under TSan), and, when present, the
# Windows DLLs (32-bit and x64) under Wine and the fuzzers.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

jobs=$(nproc 2>/dev/null || echo 2)
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$jobs}

declare -a done_stages=()
current=""
started=$SECONDS

stage() {
  current=$1
  stage_started=$SECONDS
  printf '\n==================== %s ====================\n' "$current"
}

stage_done() {
  done_stages+=("$(printf '%-28s ok  (%ds)' "$current" $((SECONDS - stage_started)))")
}

summary() {
  local rc=$?
  printf '\n==================== summary ====================\n'
  local s
  for s in "${done_stages[@]}"; do printf '  %s\n' "$s"; done
  if [[ $rc -ne 0 ]]; then
    printf '  %-28s FAILED (exit %d)\n' "$current" "$rc"
    printf 'tests FAILED after %ds\n' $((SECONDS - started))
  else
    printf 'all stages passed in %ds\n' $((SECONDS - started))
  fi
}
trap summary EXIT

# The TSan runtime of g++ 12 cannot map its shadow memory when the kernel
# randomises mmap with more than 28 bits; run those tests without ASLR then.
tsan_runner=()
rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)
if [[ $rnd_bits -gt 28 ]] && setarch "$(uname -m)" -R true 2>/dev/null; then
  tsan_runner=(setarch "$(uname -m)" -R)
fi

preset() {
  local name=$1
  local -a runner=()
  [[ $name == tsan || $name == tracking-tsan ]] && runner=("${tsan_runner[@]}")
  cmake --preset "$name"
  cmake --build --preset "$name" -j"$jobs"
  "${runner[@]}" ctest --preset "$name" --output-on-failure -j"$jobs"
}

# A plain Release build as a user makes it, without presets, but with
# warnings as errors, so a compiler's new warning shows here first.
plain_release() {
  local dir=build/release-$1 cc=$2 cxx=$3
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DMEMORYDLL_WERROR=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 300 -j"$jobs"
}

# Seconds, with nothing but Python: a link, path, setting or option that went
# stale fails the run before anything is installed or built.
stage "docs check"
python3 tools/check-docs
python3 tests/docs/check_docs_test.py
stage_done

stage "dependencies"
bash tools/deps.sh
stage_done

# A few seconds: when the last commit leaves the final build's sources alone
# (tracking, tools, tests, docs), its Release .text must be byte for byte its
# parent's, for the Linux library and both DLLs.
stage "final build's code unchanged"
for target in linux windows-i686 windows-x64; do
  bash tools/compare-final-text.sh --if-untouched --target "$target"
done
stage_done

stage "default build"
preset default
stage_done

stage "debian package (lintian)"
rm -f build/default/*.deb
(cd build/default && cpack -G DEB)
lintian --fail-on error build/default/*.deb
stage_done

stage "release build (g++)"
plain_release gcc gcc g++
stage_done

stage "release build (clang)"
plain_release clang clang-14 clang++-14
stage_done

stage "asan+ubsan build"
preset asan
stage_done

stage "memcheck (every test)"
preset memcheck
stage_done

stage "tsan build (threads)"
preset tsan
stage_done

stage "tracking build"
preset tracking
stage_done

# Debug: the lock order is checked at every entry (release builds leave it out).
stage "tracking build (debug)"
preset tracking-debug
stage_done

stage "tracking under tsan"
preset tracking-tsan
stage_done

if [[ -f tools/test-windows.sh ]]; then
  stage "windows dlls 32-bit (wine)"
  bash tools/test-windows.sh --width 32
  stage_done

  stage "windows dlls x64 (wine64)"
  bash tools/test-windows.sh --width 64
  stage_done
fi

if [[ -f tools/fuzz.sh ]]; then
  stage "fuzz"
  bash tools/fuzz.sh
  stage_done
fi
