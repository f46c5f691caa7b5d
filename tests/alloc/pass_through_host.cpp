// Host for the pass-through test, run on a pseudo-terminal so that the fatal
// notice waits for Enter. One thread makes a fatal report; while its notice
// waits, the main thread and another thread use the entry points and print
// what they found on one line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "alloc/chunk_pools.h"
#include "alloc/failure.h"
#include "memory/MemoryDll.h"
#include "platform/runtime_heap.h"

extern "C" const char* __asan_default_options() { return "handle_segv=0"; }
extern "C" const char* __tsan_default_options() { return "handle_segv=0"; }

namespace mem = vesk::orl::memory;

namespace {

// What the library last asked of the heap for a host block.
std::size_t lastHostRequest = 0;
int hostRequests = 0;

bool recordHostRequest(mem::HeapUse use, std::size_t bytes) {
  if (use == mem::HeapUse::HostBlock) {
    lastHostRequest = bytes;
    ++hostRequests;
  }
  return false;
}

int liveChunksOfClass24() { return mem::ChunkPools::groupByGrossSize[24]->liveChunks(); }

}  // namespace

int main() {
  void* pooled = mem::zm_malloc(20, 0);
  void* spare = mem::zm_malloc(20, 0);
  auto* heapBlock = static_cast<unsigned char*>(mem::zm_malloc(200, 0));
  std::memset(heapBlock, 0x5C, 200);
  const int liveBefore = liveChunksOfClass24();

  std::thread reporter([pooled] { mem::zm_free(pooled); });
  for (int waited = 0; !mem::inPassThroughMode(); ++waited) {
    if (waited == 10000) {
      std::puts("no fatal report");
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  mem::heapRefusal = recordHostRequest;
  std::size_t otherBytes = 0;
  std::uintptr_t otherMisalign = 1;
  std::thread other([&] {
    void* block = mem::zm_malloc(100, 0);
    otherBytes = lastHostRequest;
    otherMisalign = reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t);
    std::memset(block, 0, 100);
    mem::zm_free(block);  // no header in front: a release would read garbage
  });
  other.join();

  void* mainBlock = mem::zm_malloc(20, 0);
  const std::size_t mainBytes = lastHostRequest;
  mem::zm_malloc(0, 0);
  const std::size_t zeroBytes = lastHostRequest;
  mem::zm_free(spare);
  mem::zm_free(heapBlock);
  mem::zm_free(mainBlock);
  bool patternKept = true;
  for (int i = 0; i < 200; ++i) {
    patternKept = patternKept && heapBlock[i] == 0x5C;
  }
  std::printf(
      "findings: other=%zu misalign=%zu main=%zu zero=%zu requests=%d live=%d->%d heap=%s\n",
      otherBytes, static_cast<std::size_t>(otherMisalign), mainBytes, zeroBytes, hostRequests,
      liveBefore, liveChunksOfClass24(), patternKept ? "kept" : "released");
  std::fflush(stdout);
  reporter.join();  // the process ends by the fault once the notice is dismissed
  std::puts("reporter returned");
  return 1;
}
