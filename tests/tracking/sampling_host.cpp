// A host for the sampled mode, run once exact and once sampled: sites that
// hold known amounts, churn across visual frames, a trace identifier, heap
// blocks that a worker thread allocates and the loading thread releases and
// the other way round. Writes the report to argv[1], the histogram to
// argv[1].histogram and the trace report to argv[1].trace, and prints the
// live and accumulated totals.
#include <cstdio>
#include <thread>
#include <vector>

#include "memory/MemoryDll.h"

namespace mem = vesk::orl::memory;

// Each site its own function: not inlined, so each keeps a frame of its own.
enum Site { kHoldEight, kHoldTwo, kChurn, kOnWorker };
template <Site>
__attribute__((noinline)) void* allocateAt(unsigned int size) {
  void* block = mem::zm_malloc(size, 0);
  __asm__ volatile("" ::: "memory");
  return block;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s REPORT\n", argv[0]);
    return 2;
  }
  const std::string report = argv[1];
  std::vector<void*> kept;
  // 8 MiB in pooled blocks of 64 bytes, 2 MiB in heap blocks of 2 KiB.
  for (int i = 0; i < 131072; ++i) {
    kept.push_back(allocateAt<kHoldEight>(64));
  }
  for (int i = 0; i < 1024; ++i) {
    kept.push_back(allocateAt<kHoldTwo>(2048));
  }
  int traced = -1;
  mem::startMemoryTrace(traced, "sampled.traced");
  std::vector<void*> tracedBlocks;
  for (int i = 0; i < 300; ++i) {
    tracedBlocks.push_back(allocateAt<kChurn>(i % 2 == 0 ? 40 : 400));
  }
  mem::endMemoryTrace(traced);
  for (std::size_t i = 0; i < tracedBlocks.size(); i += 2) {
    mem::zm_free(tracedBlocks[i]);
  }
  unsigned int seed = 12345;
  for (int frame = 0; frame < 12; ++frame) {
    std::vector<void*> temporary;
    for (int i = 0; i < 3000; ++i) {
      seed = seed * 1103515245u + 12345u;
      temporary.push_back(allocateAt<kChurn>(seed % 3000));
    }
    for (void* block : temporary) {
      mem::zm_free(block);
    }
    mem::nextVisualFrame();
  }
  // Across threads: the worker's heap blocks released here, and blocks made
  // here released on the worker.
  std::vector<void*> fromWorker;
  std::vector<void*> toWorker;
  for (int i = 0; i < 2000; ++i) {
    toWorker.push_back(allocateAt<kHoldTwo>(300 + i % 500));
  }
  std::thread worker([&] {
    for (int i = 0; i < 4000; ++i) {
      fromWorker.push_back(allocateAt<kOnWorker>(200 + i % 1800));
    }
    for (void* block : toWorker) {
      mem::zm_free(block);
    }
  });
  worker.join();
  for (std::size_t i = 0; i < fromWorker.size(); i += 2) {
    mem::zm_free(fromWorker[i]);
  }
  mem::nextVisualFrame();
  std::printf("total=%d accumulated=%lld count=%d calls=%d\n", mem::get_total_bytes_allocated(),
              mem::get_accumulated_bytes_allocated(), mem::get_total_allocation_call_count(),
              mem::get_accumulated_allocation_call_count());
  mem::histogramDumpToFile((report + ".histogram").c_str());
  mem::memoryTraceReportToFile((report + ".trace").c_str());
  const char* answer = mem::dump_active_allocations_to_file(report.c_str());
  return answer != nullptr ? 0 : 1;
}
