// Host for the terminal notice test: makes one memory error report, chosen by
// its argument, and says on stdout when the allocation returned.
//   notice_host recoverable   a size above the sanity limit, served after the notice
//   notice_host fatal         a heap that refuses the block: the process stops
#include <cstdio>
#include <cstring>

#include "memory/MemoryDll.h"
#include "platform/runtime_heap.h"

extern "C" const char* __asan_default_options() { return "handle_segv=0"; }
extern "C" const char* __tsan_default_options() { return "handle_segv=0"; }

namespace mem = vesk::orl::memory;

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  unsigned size = 0x6000001;
  if (std::strcmp(argv[1], "fatal") == 0) {
    mem::heapRefusal = [](mem::HeapUse use, std::size_t) { return use == mem::HeapUse::HostBlock; };
    size = 100;
  } else if (std::strcmp(argv[1], "recoverable") != 0) {
    return 2;
  }
  void* block = mem::zm_malloc(size, 0);
  std::printf("allocation returned %s\n", block != nullptr ? "a block" : "null");
  std::fflush(stdout);
  mem::zm_free(block);
  return block != nullptr ? 0 : 3;
}
