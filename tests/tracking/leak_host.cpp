// A host that leaks three blocks from two functions of its own and releases
// everything else, then writes the leak report to argv[1]. The library writes
// the same leaks again at unload when MEMORYDLL_LEAK_REPORT names a file.
#include <cstdio>
#include <cstring>
#include <vector>

#include "memory/MemoryDll.h"

namespace mem = vesk::orl::memory;

// Not inlined, so that each keeps a frame of its own in the captured stacks.
extern "C" __attribute__((noinline)) void* leakTwoBlocksHere(unsigned int size) {
  void* block = mem::zm_malloc(size, 0);
  __asm__ volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return block;
}

extern "C" __attribute__((noinline)) void* leakOneBlockHere(unsigned int size) {
  void* block = mem::zm_malloc(size, 0);
  __asm__ volatile("" ::: "memory");
  return block;
}

__attribute__((noinline)) void* shortLived(unsigned int size) {
  void* block = mem::zm_malloc(size, 0);
  __asm__ volatile("" ::: "memory");
  return block;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s REPORT\n", argv[0]);
    return 2;
  }
  std::vector<void*> released;
  for (unsigned int size = 1; size < 300; size += 7) {
    released.push_back(shortLived(size));
  }
  // One call site each, since a site is the whole stack; the volatile bound
  // keeps the loop from being unrolled into several.
  void* kept[3] = {};
  volatile int twice = 2;
  for (int i = 0; i < twice; ++i) {
    kept[i] = leakTwoBlocksHere(24);
  }
  kept[2] = leakOneBlockHere(1000);
  for (void* block : released) {
    mem::zm_free(block);
  }
  const char* answer = mem::dump_active_allocations_to_file(argv[1]);
  std::printf("%s\n", answer);
  // Still held at unload, so that the unload report has them too.
  (void)kept;
  return std::strcmp(answer, "leak report written") == 0 ? 0 : 1;
}
