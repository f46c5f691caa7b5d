// Memory per live thread: THREADS threads (1,000 by default) each allocate
// 16 blocks of 32 to 2,031 bytes through LIB and wait until all of them
// have, so that every thread is alive at once; then they release their
// blocks and end. The process's peak memory, measured from outside, is the
// figure; the line printed gives the resident memory with every thread
// alive, for a look without a measuring tool.
//
//   c++ -std=c++20 -O2 -pthread bench/thread_memory.cpp -o thread_memory -ldl
//   ./thread_memory build/tracking/libMemoryDll.so [THREADS]
#include <dlfcn.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Malloc = void* (*)(unsigned int, int);
using Free = void (*)(void*);

long residentKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::atol(line.c_str() + 6);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIB [THREADS]\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  auto* zmMalloc = reinterpret_cast<Malloc>(dlsym(library, "_ZN4vesk3orl6memory9zm_mallocEji"));
  auto* zmFree = reinterpret_cast<Free>(dlsym(library, "_ZN4vesk3orl6memory7zm_freeEPv"));
  if (zmMalloc == nullptr || zmFree == nullptr) {
    std::fprintf(stderr, "%s has no zm_malloc/zm_free\n", argv[1]);
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const long before = residentKib();
  std::barrier all(count + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      void* blocks[16];
      for (int i = 0; i < 16; ++i) {
        blocks[i] = zmMalloc(static_cast<unsigned>(32 + (t * 16 + i) % 2000), 0);
      }
      all.arrive_and_wait();  // every thread alive, its blocks held
      all.arrive_and_wait();
      for (void* block : blocks) {
        zmFree(block);
      }
    });
  }
  all.arrive_and_wait();
  const long alive = residentKib();
  all.arrive_and_wait();
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::printf("threads %d resident_before_kib %ld resident_all_alive_kib %ld per_thread_kib %.1f\n",
              count, before, alive, static_cast<double>(alive - before) / count);
  return 0;
}
