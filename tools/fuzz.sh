#!/usr/bin/env bash
# Builds the fuzz harness with clang 14, libFuzzer, ASan and UBSan in a build
# folder of its own and runs it for a bounded time from the seed corpus.
# Fails on any finding (crash, model mismatch, leak, timeout, sanitizer report).
#
#   MEMORYDLL_FUZZ_BUILD_DIR  build folder (default: <repo>/build/fuzz)
#   MEMORYDLL_FUZZ_SECONDS    run time (default: 60)
#
# A finding is saved under <build>/artifacts; replay it with
#   <build>/fuzz/memorydll_fuzz <file>   or, in a plain build,
#   tests/reliability/reliability_fuzz_replay <file>
# and add it to fuzz/corpus once fixed, so the suite keeps replaying it.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MEMORYDLL_FUZZ_BUILD_DIR:-$repo/build/fuzz}"
seconds="${MEMORYDLL_FUZZ_SECONDS:-60}"

for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool not found" >&2; exit 1; }
done
if ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz.sh: libFuzzer runtime missing (apt-get install libclang-rt-14-dev)" >&2
  exit 1
fi

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
cmake -S "$repo" -B "$build" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMEMORYDLL_BUILD_FUZZ=ON -DMEMORYDLL_BUILD_TESTS=OFF -DMEMORYDLL_BUILD_EXAMPLES=OFF \
  -DMEMORYDLL_SANITIZER=address \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target memorydll_fuzz -j"$(nproc)" >/dev/null

# New inputs go to a scratch corpus; the seeds in the repo stay as they are.
work="$build/corpus"
artifacts="$build/artifacts"
rm -rf "$artifacts"
mkdir -p "$work" "$artifacts"
log="$build/fuzz.log"
status=0
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  "$build/fuzz/memorydll_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$artifacts/" \
  "$work" "$repo/fuzz/corpus" >"$log" 2>&1 || status=$?

execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
corpus="$(find "$work" -type f | wc -l)"
seeds="$(find "$repo/fuzz/corpus" -type f | wc -l)"
if [[ $status -ne 0 || -n "$(ls -A "$artifacts")" ]]; then
  tail -n 60 "$log" >&2
  echo "fuzz.sh: FAILED (exit $status); reproducers in $artifacts" >&2
  exit 1
fi
echo "fuzz.sh: ${execs:-?} executions in ${seconds}s, no findings; corpus $corpus inputs (seeds $seeds)"
