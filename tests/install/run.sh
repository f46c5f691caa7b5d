#!/usr/bin/env bash
# Installs a built tree into a fresh prefix, then builds and runs a consumer
# against it twice: through the CMake package and through pkg-config. Then,
# as root with dpkg present, makes the Debian package with cpack, installs it
# into the machine, does the same against /usr and removes the package again.
# The installed report tools run from the prefix on the consumer's own
# report (a tracking build writes one; the final build must write none).
#   run.sh <build-dir> <work-dir> <version> <c++ compiler> <cxx flags> <exe linker flags> <cpack>
#          <tracking | final>
set -euo pipefail

build=$1 work=$2 version=$3 cxx=$4 cxxflags=$5 ldflags=$6 cpack=$7 flavour=${8:-final}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
soname=libMemoryDll.so.${version%%.*}

rm -rf "$work"
mkdir -p "$work"

fail() { echo "install test: $*" >&2; exit 1; }

# The real file, the soname link and the development link, in that chain.
check_library_layout() {
  local libdir=$1 real=$libdir/libMemoryDll.so.$version
  [[ -f $real && ! -L $real ]] || fail "$real is not installed as a file"
  [[ -L $libdir/$soname && $(readlink "$libdir/$soname") == "libMemoryDll.so.$version" ]] ||
    fail "$libdir/$soname is not a link to libMemoryDll.so.$version"
  [[ -L $libdir/libMemoryDll.so && $(readlink "$libdir/libMemoryDll.so") == "$soname" ]] ||
    fail "$libdir/libMemoryDll.so is not a link to $soname"
  [[ $(objdump -p "$real" | awk '$1 == "SONAME" {print $2}') == "$soname" ]] ||
    fail "$real does not carry the soname $soname"
  # Only the library's own interface may be exported.
  if nm -D --defined-only "$real" | awk '{print $3}' | grep -v '^_ZN4vesk3orl6memory' | grep -q .; then
    nm -D --defined-only "$real" | awk '{print $3}' | grep -v '^_ZN4vesk3orl6memory' >&2
    fail "the installed library exports symbols outside vesk::orl::memory"
  fi
}

# The consumer must ask for the soname and load the installed copy, not the
# build tree's.
check_resolves_to() {
  local exe=$1 libdir=$2 resolved
  objdump -p "$exe" | awk '$1 == "NEEDED" {print $2}' | grep -qx "$soname" ||
    fail "$exe does not ask for $soname"
  resolved=$(LD_LIBRARY_PATH=${3:-} ldd "$exe" | awk '/libMemoryDll\.so/ {print $3}')
  [[ -n $resolved ]] || fail "$exe does not depend on libMemoryDll.so"
  [[ $(realpath "$resolved") == "$(realpath "$libdir")"/* ]] ||
    fail "$exe resolves libMemoryDll.so to $resolved, outside $libdir"
}

# Builds and runs the consumer through find_package and through pkg-config.
#   build_consumers <name> <prefix> <libdir> <pkg-config dir, empty for the default path>
#                   <LD_LIBRARY_PATH for the pkg-config build>
build_consumers() {
  local name=$1 prefix=$2 libdir=$3 pcdir=$4 runpath=$5 dir=$work/$1 pc_version flags
  mkdir -p "$dir"
  echo "--- $name: CMake package (find_package(MemoryDll))"
  cmake -S "$here/consumer" -B "$dir/cmake-consumer" -DMEMORYDLL_WANTED_VERSION="$version" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$dir/cmake-consumer.log" ||
    { cat "$dir/cmake-consumer.log" >&2; fail "$name: consumer configure failed"; }
  cmake --build "$dir/cmake-consumer" >>"$dir/cmake-consumer.log" 2>&1 ||
    { cat "$dir/cmake-consumer.log" >&2; fail "$name: consumer build failed"; }
  check_resolves_to "$dir/cmake-consumer/consumer" "$libdir"
  "$dir/cmake-consumer/consumer"

  echo "--- $name: pkg-config (pkg-config --cflags --libs MemoryDll)"
  pc_version=$(PKG_CONFIG_PATH="$pcdir" pkg-config --modversion MemoryDll)
  [[ $pc_version == "$version" ]] || fail "$name: pkg-config reports version $pc_version, not $version"
  flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs MemoryDll) ||
    fail "$name: pkg-config does not know MemoryDll"
  echo "pkg-config: $flags"
  # shellcheck disable=SC2086 # the flags are words
  "$cxx" -std=c++20 -Wall -Wextra -Werror $cxxflags "$here/consumer/main.cpp" \
    -o "$dir/pc-consumer" $flags -pthread $ldflags
  check_resolves_to "$dir/pc-consumer" "$libdir" "$runpath"
  LD_LIBRARY_PATH="$runpath" "$dir/pc-consumer"
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
[[ -f $prefix/include/memory/MemoryDll.h ]] || fail "header not installed"
library=$(find "$prefix" -name "libMemoryDll.so.$version" -type f | head -n1)
config=$(find "$prefix" -name MemoryDllConfig.cmake | head -n1)
pcfile=$(find "$prefix" -name MemoryDll.pc | head -n1)
[[ -n $library ]] || fail "libMemoryDll.so.$version not installed"
[[ -n $config ]] || fail "MemoryDllConfig.cmake not installed"
[[ -n $pcfile ]] || fail "MemoryDll.pc not installed"
[[ -x $prefix/bin/memorydll-symbolize ]] || fail "memorydll-symbolize not installed"
"$prefix/bin/memorydll-symbolize" --help >/dev/null || fail "memorydll-symbolize does not run"
[[ -x $prefix/bin/memorydll-report ]] || fail "memorydll-report not installed"
# It names frames through the installed symbolizer beside it.
printf '%s\n' '# Leak report format v1.10' '' '# Module dump' '' '# Allocation history (leaks only)' \
  'alloc depth=1 peakSize=8 peakNumAllocs=1 currentNumAllocs=1 currentTotalSize=8 minAllocSize=8 maxAllocSize=8 0x00001234' \
  '' '# AllocInfo hash table summary:' '# hash size: 1' '# populated bucket indices: 1 (  1e+02%)' \
  '# total elements: 1' '# longest chain: 1' >"$work/leaks.txt"
"$prefix/bin/memorydll-report" "$work/leaks.txt" -o "$work/report.html" --folded "$work/stacks.txt" ||
  fail "memorydll-report does not run"
[[ $(cat "$work/stacks.txt") == "0x1234 8" ]] || fail "memorydll-report wrote $(cat "$work/stacks.txt")"
# The package the launchers run, with the page's assets, outside bin/.
for file in memorydll_tools/cli.py memorydll_tools/page/assets/page.js memorydll_tools/page/assets/page.css; do
  [[ -f $prefix/share/memorydll/$file ]] || fail "share/memorydll/$file not installed"
done
libdir=$(dirname "$library")
check_library_layout "$libdir"
build_consumers prefix "$prefix" "$libdir" "$(dirname "$pcfile")" "$libdir"

# The installed memorydll-report (run from its prefix, not the tree) on the
# report the consumer's run writes. Its one site is the block it leaves.
#   check_real_report <memorydll-report> <consumer> <LD_LIBRARY_PATH> <dir>
check_real_report() {
  local tool=$1 consumer=$2 runpath=$3 dir=$4
  rm -rf "$dir"
  mkdir -p "$dir"
  MEMORYDLL_CONSUMER_LEAK=1 MEMORYDLL_LEAK_REPORT="$dir/leaks.txt" \
    MEMORYDLL_TIMELINE="$dir/frames.tsv" LD_LIBRARY_PATH="$runpath" "$consumer" >/dev/null
  if [[ $flavour != tracking ]]; then
    [[ ! -e $dir/leaks.txt ]] || fail "the final build wrote a leak report"
    return 0
  fi
  [[ -s $dir/leaks.txt ]] || fail "the tracking build wrote no leak report"
  (cd "$dir" && "$tool" leaks.txt --timeline frames.tsv -o report.html --json summary.json \
    --folded stacks.txt) || fail "the installed memorydll-report refused the consumer's report"
  python3 - "$dir" <<'PY' || fail "the installed memorydll-report wrote a wrong page or summary"
import json, sys
d = sys.argv[1]
s = json.load(open(d + "/summary.json"))
# The sites the blocks file adds (released blocks) come after the one live.
assert (s["live_bytes"], s["live_blocks"], s["sites"][0]["live_bytes"]) == (40, 1, 40), s
assert s["sites"][0]["stack"][0].startswith("main "), s["sites"][0]
page = open(d + "/report.html").read()
assert "script-src 'sha256-" in page and "unsafe-inline" not in page
assert 'id="report-data"' in page and "MemoryDll report: leaks.txt" in page
PY
  echo "--- $tool: the consumer's report made into a page"
}
check_real_report "$prefix/bin/memorydll-report" "$work/prefix/cmake-consumer/consumer" "" "$work/real-prefix"

# --- the Debian package, installed into this machine -----------------------
if [[ $(id -u) -ne 0 ]]; then
  echo "install test: SKIPPED the Debian package part: dpkg -i needs root"
  exit 0
fi
if ! command -v dpkg >/dev/null 2>&1 || ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "install test: SKIPPED the Debian package part: dpkg is not installed"
  exit 0
fi

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$(find "$work/deb" -maxdepth 1 -name '*.deb' | head -n1)
[[ -n $deb ]] || fail "cpack made no .deb"
package=$(dpkg-deb -f "$deb" Package)
echo "--- Debian package $(basename "$deb")"

# One install test at a time touches the machine's package database; a
# marker tells this test's own leftover (from a killed run) from a package
# that someone installed on purpose.
lock=/var/lock/memorydll-install-test.lock
marker=/var/tmp/memorydll-install-test.$package
if command -v flock >/dev/null 2>&1; then
  exec 9>"$lock"
  flock -w 600 9 || fail "waited 10 minutes for $lock"
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
# Known to dpkg at all, installed or with its maintainer scripts kept.
known() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) || return 1
  [[ -n $status && $status != not-installed ]]
}

# dpkg refuses to run while apt or another dpkg holds its lock; wait that out.
dpkg_retrying() {
  local attempt out
  for attempt in $(seq 60); do
    if out=$(dpkg "$@" 2>&1); then
      return 0
    fi
    grep -qi 'lock' <<<"$out" || { echo "$out" >&2; return 1; }
    sleep 5
  done
  echo "$out" >&2
  return 1
}

if installed "$package"; then
  if [[ ! -e $marker ]]; then
    echo "install test: SKIPPED the Debian package part: $package is already installed" \
      "on this machine and not by this test; leaving it alone"
    exit 0
  fi
  echo "install test: removing $package left behind by an interrupted run"
fi

# dpkg -r keeps the package's record for its maintainer scripts; the purge
# drops that too, so the machine is as before.
remove_package() {
  if installed "$package"; then
    dpkg_retrying -r "$package" >/dev/null || return 1
  fi
  if known "$package"; then
    dpkg_retrying --purge "$package" >/dev/null || return 1
  fi
  rm -f "$marker"
}
[[ ! -e $marker ]] || remove_package || fail "cannot remove the leftover $package"

on_exit() {
  local rc=$?
  remove_package || { echo "install test: could not remove $package" >&2; rc=1; }
  exit "$rc"
}
trap on_exit EXIT
trap 'exit 1' INT TERM HUP
touch "$marker"
dpkg_retrying -i "$deb" || fail "dpkg -i $deb failed"

debdir=$(dpkg -L "$package" | grep "/libMemoryDll\.so\.$version\$" | xargs -r dirname || true)
[[ -n $debdir ]] || fail "$package holds no libMemoryDll.so.$version"
[[ -f /usr/include/memory/MemoryDll.h ]] || fail "$package does not install the header"
check_library_layout "$debdir"
build_consumers package /usr "$debdir" "" ""
[[ -f /usr/share/memorydll/memorydll_tools/cli.py ]] || fail "$package does not install the report tools' package"
check_real_report /usr/bin/memorydll-report "$work/package/cmake-consumer/consumer" "" "$work/real-package"

dpkg_retrying -r "$package" >/dev/null || fail "dpkg -r $package failed"
! installed "$package" || fail "$package is still installed after dpkg -r"
remove_package || fail "dpkg --purge $package failed"
! known "$package" || fail "dpkg still knows $package after the purge"
for file in "$debdir/libMemoryDll.so.$version" "$debdir/$soname" "$debdir/libMemoryDll.so" \
  /usr/include/memory/MemoryDll.h /usr/share/memorydll /usr/bin/memorydll-report; do
  [[ ! -e $file && ! -L $file ]] || fail "$file is still there after dpkg -r"
done
echo "install test: $package installed, used and removed again"
