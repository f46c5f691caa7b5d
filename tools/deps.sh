#!/usr/bin/env bash
# Installs with apt-get what building and testing MemoryDll needs, and only
# what is missing. `--light` limits it to what the demo host needs.
set -euo pipefail

light=0
case "${1:-}" in
  --light) light=1 ;;
  "") ;;
  *) echo "usage: $0 [--light]" >&2; exit 2 ;;
esac

packages=(cmake g++ make pkg-config)
if [[ $light -eq 0 ]]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev valgrind gdb
             clang-14 llvm-14 lld-14 libclang-rt-14-dev
             libunwind-dev dpkg-dev file lintian
             g++-mingw-w64-i686 binutils-mingw-w64-i686
             g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
             wine wine32:i386 wine64
             chromium chromium-driver python3-selenium nodejs)
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

need_i386=0
if [[ $light -eq 0 ]] && ! dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386; then
  need_i386=1
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 && $need_i386 -eq 0 ]]; then
  echo "deps: everything needed is installed"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "deps: missing packages: ${missing[*]:-none}" >&2
  if [[ $need_i386 -eq 1 ]]; then
    echo "deps: the i386 architecture is not enabled (needed for wine32)" >&2
    echo "deps: run as root:  dpkg --add-architecture i386" >&2
  fi
  echo "deps: then as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [[ $need_i386 -eq 1 ]]; then
  echo "deps: enabling the i386 architecture"
  dpkg --add-architecture i386
  # wine32 comes from the i386 lists, so make sure it is on the list.
  installed wine32:i386 || [[ " ${missing[*]} " == *" wine32:i386 "* ]] || missing+=(wine32:i386)
fi
echo "deps: installing ${missing[*]}"
apt-get update
apt-get install -y "${missing[@]}"
