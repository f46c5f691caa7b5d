// A host that loads the library at run time, uses it from two threads, leaves
// pooled blocks behind for the unload to take, counts named resources and
// unloads it again. Run under a leak checker, anything the library still holds
// afterwards, beyond the identifier records that live for the process, is a
// leak.
#include <dlfcn.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "memory/MemoryDll.h"

namespace mem = vesk::orl::memory;

namespace {

template <typename F>
F lookUp(void* library, const char* symbol) {
  void* address = dlsym(library, symbol);
  if (address == nullptr) {
    std::fprintf(stderr, "leak host: %s missing\n", symbol);
  }
  return reinterpret_cast<F>(address);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: leak_host <path of the library>\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "leak host: %s\n", dlerror());
    return 2;
  }
  auto zmMalloc = lookUp<decltype(&mem::zm_malloc)>(library, "_ZN4vesk3orl6memory9zm_mallocEji");
  auto zmFree = lookUp<decltype(&mem::zm_free)>(library, "_ZN4vesk3orl6memory7zm_freeEPv");
  auto sizeOf = lookUp<decltype(&mem::getSizeOfAllocation)>(
      library, "_ZN4vesk3orl6memory19getSizeOfAllocationEPv");
  auto traceAllocate = lookUp<decltype(&mem::resourceTraceAllocate)>(
      library, "_ZN4vesk3orl6memory21resourceTraceAllocateERiPKci");
  auto traceFree = lookUp<decltype(&mem::resourceTraceFree)>(
      library, "_ZN4vesk3orl6memory17resourceTraceFreeERiPKci");
  if (!zmMalloc || !zmFree || !sizeOf || !traceAllocate || !traceFree) {
    return 2;
  }

  int failures = 0;
  auto expectSize = [&](void* p, int size) {
    if (p == nullptr || sizeOf(p) != size) {
      std::fprintf(stderr, "leak host: block of %d bytes wrong\n", size);
      ++failures;
    }
  };

  // Pooled and heap blocks of the loading thread; most go back, some stay.
  std::vector<void*> kept;
  for (int round = 0; round < 20; ++round) {
    std::vector<void*> blocks;
    for (int size = 1; size <= 300; ++size) {
      void* p = zmMalloc(static_cast<unsigned>(size), 0);
      expectSize(p, size);
      blocks.push_back(p);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      // Every 7th pooled block of the first rounds stays live until unload.
      if (round < 5 && i % 7 == 0 && sizeOf(blocks[i]) <= 84) {
        kept.push_back(blocks[i]);
      } else {
        zmFree(blocks[i]);
      }
    }
  }

  // Heap blocks made on another thread and released on this one, and back.
  std::vector<void*> fromWorker;
  std::thread([&] {
    for (int size = 0; size < 200; ++size) {
      fromWorker.push_back(zmMalloc(static_cast<unsigned>(size * 13), 0));
    }
  }).join();
  for (void* p : fromWorker) zmFree(p);
  void* fromMain = zmMalloc(5000, 0);
  std::thread([&] { zmFree(fromMain); }).join();

  // Named resource counters: every new name is one record for the process.
  const char* const names[] = {"textures", "sounds", "meshes", "TEXTURES", "scripts"};
  constexpr int kDistinctNames = 4;  // TEXTURES is textures
  int caches[5] = {-1, -1, -1, -1, -1};
  for (int i = 0; i < 5; ++i) {
    traceAllocate(caches[i], names[i], 100 * (i + 1));
    traceFree(caches[i], names[i], 100 * (i + 1));
  }
  if (caches[3] != caches[0]) {
    std::fprintf(stderr, "leak host: names compared with letter case\n");
    ++failures;
  }

  std::printf("leak host: %zu pooled blocks left for the unload, %d identifier records\n",
              kept.size(), kDistinctNames);
  if (dlclose(library) != 0) {
    std::fprintf(stderr, "leak host: %s\n", dlerror());
    return 2;
  }
  // The library must really be gone, or its unload never ran.
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr) {
    std::fprintf(stderr, "leak host: library still loaded after dlclose\n");
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
