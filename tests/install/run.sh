#!/usr/bin/env bash
# Installs a built tree into a fresh prefix, then builds and runs a consumer
# against it twice: through the CMake package and through pkg-config.
#   run.sh <build-dir> <work-dir> <version> <c++ compiler> <cxx flags> <exe linker flags>
set -euo pipefail

build=$1 work=$2 version=$3 cxx=$4 cxxflags=$5 ldflags=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

header=$prefix/include/memory/MemoryDll.h
library=$(find "$prefix" -name 'libMemoryDll.so*' \( -type f -o -type l \) | head -n1)
config=$(find "$prefix" -name MemoryDllConfig.cmake | head -n1)
pcfile=$(find "$prefix" -name MemoryDll.pc | head -n1)
[[ -f $header ]] || fail "header not installed"
[[ -n $library ]] || fail "libMemoryDll.so not installed"
[[ -n $config ]] || fail "MemoryDllConfig.cmake not installed"
[[ -n $pcfile ]] || fail "MemoryDll.pc not installed"
[[ -x $prefix/bin/memorydll-symbolize ]] || fail "memorydll-symbolize not installed"
"$prefix/bin/memorydll-symbolize" --help >/dev/null || fail "memorydll-symbolize does not run"
libdir=$(dirname "$library")

# Only the library's own interface may be exported.
if nm -D --defined-only "$library" | awk '{print $3}' | grep -v '^_ZN4vesk3orl6memory' | grep -q .; then
  nm -D --defined-only "$library" | awk '{print $3}' | grep -v '^_ZN4vesk3orl6memory' >&2
  fail "the installed library exports symbols outside vesk::orl::memory"
fi

# The consumer must load the installed copy, not the build tree's.
check_resolves_to_prefix() {
  local exe=$1 resolved
  resolved=$(LD_LIBRARY_PATH=${2:-} ldd "$exe" | awk '/libMemoryDll\.so/ {print $3}')
  [[ -n $resolved ]] || fail "$exe does not depend on libMemoryDll.so"
  [[ $(realpath "$resolved") == "$(realpath "$libdir")"/* ]] ||
    fail "$exe resolves libMemoryDll.so to $resolved, outside the install prefix"
}

echo "--- CMake package (find_package(MemoryDll))"
cmake -S "$here/consumer" -B "$work/cmake-consumer" -DMEMORYDLL_WANTED_VERSION="$version" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$work/cmake-consumer.log" ||
  { cat "$work/cmake-consumer.log" >&2; fail "consumer configure failed"; }
cmake --build "$work/cmake-consumer" >>"$work/cmake-consumer.log" 2>&1 ||
  { cat "$work/cmake-consumer.log" >&2; fail "consumer build failed"; }
check_resolves_to_prefix "$work/cmake-consumer/consumer"
"$work/cmake-consumer/consumer"

echo "--- pkg-config (pkg-config --cflags --libs MemoryDll)"
pc_version=$(PKG_CONFIG_PATH="$(dirname "$pcfile")" pkg-config --modversion MemoryDll)
[[ $pc_version == "$version" ]] || fail "pkg-config reports version $pc_version, not $version"
flags=$(PKG_CONFIG_PATH="$(dirname "$pcfile")" pkg-config --cflags --libs MemoryDll) ||
  fail "pkg-config does not know MemoryDll"
echo "pkg-config: $flags"
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++20 -Wall -Wextra -Werror $cxxflags "$here/consumer/main.cpp" -o "$work/pc-consumer" \
  $flags -pthread $ldflags
check_resolves_to_prefix "$work/pc-consumer" "$libdir"
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"
