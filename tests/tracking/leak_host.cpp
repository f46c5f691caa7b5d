// A host that leaks three blocks from two functions of its own and releases
// everything else, then writes the leak report to argv[1]. The library writes
// the same leaks again at unload when MEMORYDLL_LEAK_REPORT names a file.
#include <cstdio>
#include <cstring>
#include <vector>

#include "leak_sites.h"
#include "memory/MemoryDll.h"

namespace mem = vesk::orl::memory;

// Not inlined, so that each keeps a frame of its own in the captured stacks.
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
  void* kept[3] = {};
  leakThreeBlocks(kept);
  for (void* block : released) {
    mem::zm_free(block);
  }
  const char* answer = mem::dump_active_allocations_to_file(argv[1]);
  std::printf("%s\n", answer);
  // Still held at unload, so that the unload report has them too.
  (void)kept;
  return std::strcmp(answer, "leak report written") == 0 ? 0 : 1;
}
