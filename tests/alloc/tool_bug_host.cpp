// A host that commits one memory bug on one block, for AddressSanitizer or
// memcheck to report:
//
//   tool_bug_host <library> <bug> pooled|heap
//
// It loads the library by path on its first thread, so "pooled" blocks come
// from the pools; "heap" commits the same bug on a block of the same size
// made on a second thread, which the heap serves. It prints "host: done" when
// the bug did not stop it.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "memory/MemoryDll.h"

namespace {

namespace mem = vesk::orl::memory;

decltype(&mem::zm_malloc) zmMalloc = nullptr;
decltype(&mem::zm_free) zmFree = nullptr;

volatile char sink;

char* block20() { return static_cast<char*>(zmMalloc(20, 0)); }

// Each bug in a function of its own, so a report's stack names it.
__attribute__((noinline)) void overflowByOne() {
  char* block = block20();
  static_cast<volatile char*>(block)[20] = 'x';
  zmFree(block);
}

// Puts back the header the block has, so only the write itself is wrong.
__attribute__((noinline)) void writeOverHeader(std::uint32_t header) {
  char* block = block20();
  *reinterpret_cast<volatile std::uint32_t*>(block - 4) = header;
  zmFree(block);
}

__attribute__((noinline)) void readAfterRelease() {
  char* block = block20();
  block[0] = 'a';
  zmFree(block);
  sink = static_cast<volatile char*>(block)[0];
}

__attribute__((noinline)) void releaseTwice() {
  char* block = block20();
  zmFree(block);
  zmFree(block);
}

__attribute__((noinline)) void branchOnUninitialised() {
  char* block = block20();
  if (block[7] == 'q') {
    std::puts("host: q");
  }
  zmFree(block);
}

__attribute__((noinline)) void leakThreeBlocks() {
  for (int i = 0; i < 3; ++i) {
    static_cast<char*>(zmMalloc(40, 0))[0] = 'l';
  }
}

bool commit(const std::string& bug, bool pooled) {
  if (bug == "overflow") {
    overflowByOne();
  } else if (bug == "header") {
    // Gross size 24: a pooled block of pool 0, or a heap block.
    writeOverHeader(pooled ? 24 * 4 + 2 : 24 * 4);
  } else if (bug == "read-after-release") {
    readAfterRelease();
  } else if (bug == "double-release") {
    releaseTwice();
  } else if (bug == "uninitialised") {
    branchOnUninitialised();
  } else if (bug == "leak") {
    leakThreeBlocks();
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <library> <bug> pooled|heap\n", argv[0]);
    return 2;
  }
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
    return 2;
  }
  void* mallocSymbol = ::dlsym(library, "_ZN4vesk3orl6memory9zm_mallocEji");
  void* freeSymbol = ::dlsym(library, "_ZN4vesk3orl6memory7zm_freeEPv");
  if (mallocSymbol == nullptr || freeSymbol == nullptr) {
    std::fprintf(stderr, "dlsym: %s\n", ::dlerror());
    return 2;
  }
  std::memcpy(&zmMalloc, &mallocSymbol, sizeof zmMalloc);
  std::memcpy(&zmFree, &freeSymbol, sizeof zmFree);

  const std::string bug = argv[2];
  const std::string where = argv[3];
  bool known = false;
  if (where == "pooled") {
    known = commit(bug, true);
  } else if (where == "heap") {
    std::thread([&] { known = commit(bug, false); }).join();
  }
  if (!known) {
    std::fprintf(stderr, "unknown bug or place: %s %s\n", argv[2], argv[3]);
    return 2;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "host: done\n");
  return 0;
}
