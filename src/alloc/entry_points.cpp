// The cold helpers of the allocation pair, getSizeOfAllocation and
// getCrashLocation. The pair itself is the inline work in entry_points.h,
// exported by src/frame/allocation_exports.cpp in the final build and by the
// tracking layer's wrapper in the tracking build.
#include "alloc/entry_points.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory/MemoryDll.h"
#include "platform/os.h"

namespace vesk::orl::memory {

std::uint32_t mainThreadId = 0;

namespace {

MEMORYDLL_ALWAYS_INLINE char* servePooled(void* chunk, std::uint32_t grossSize, int poolIndex) {
  BlockHeader::pooledBlock(grossSize, static_cast<std::uint32_t>(poolIndex)).store(chunk);
  return static_cast<char*>(chunk) + BlockHeader::kBytes;
}

MEMORYDLL_NORETURN MEMORYDLL_NOINLINE MEMORYDLL_COLD void allocationFailed(unsigned int size) {
  char text[96];
  std::snprintf(text, sizeof text, "memory.dll: all alloc attempts failed for size %u", size);
  reportFatalMemoryError(text);
}

}  // namespace

void* serveFromHeap(std::uint32_t grossSize) {
  if (void* storage = heapAlloc(grossSize, HeapUse::HostBlock)) {
    BlockHeader::heapBlock(grossSize).store(storage);
    toolhooks::heapHeaderWritten(storage);
    return static_cast<char*>(storage) + BlockHeader::kBytes;
  }
  allocationFailed(grossSize - BlockHeader::kBytes);
}

void* allocateSlow(unsigned int size) {
  if (inPassThroughMode()) {
    return heapAlloc(size, HeapUse::HostBlock);
  }
  if (size == 0) {
    size = 1;
  }
  char text[160];
  if (size > saneBlockSizeLimit) {
    std::snprintf(text, sizeof text,
                  "memory.dll: sanity check: block size %u (%5.2f MB) doesn't seem sane", size,
                  static_cast<double>(size) / (1024.0 * 1024.0));
    errCallback(true, text);
  }
  const std::uint64_t grossSize = std::uint64_t{size} + BlockHeader::kBytes;
  // A size whose gross size the header cannot hold is refused outright rather
  // than served under a truncated header.
  if (grossSize <= BlockHeader::kMaxHeapGrossSize) {
    const auto gross = static_cast<std::uint32_t>(grossSize);
    if (os::currentThreadId() == mainThreadId) {
      int poolIndex = 0;
      if (void* chunk = ChunkPools::alloc(gross, poolIndex)) {
        return servePooled(chunk, gross, poolIndex);
      }
    }
    return serveFromHeap(gross);
  }
  allocationFailed(size);
}

void* allocatePooled(unsigned int size, ChunkPool* pool, void* chunk) {
  pool->freeList = chunk;
  const std::uint32_t gross = size + BlockHeader::kBytes;
  if (ChunkPools::allocLast(pool, chunk) != nullptr) {
    toolhooks::chunkTaken(chunk, gross);
    return servePooled(chunk, gross, pool->index);
  }
  int poolIndex = 0;
  if (void* served = ChunkPools::alloc(gross, poolIndex)) {
    return servePooled(served, gross, poolIndex);
  }
  return serveFromHeap(gross);
}

void releasePooledSlow(char* storage, BlockHeader header) {
  const std::uint32_t caller = os::currentThreadId();
  if (caller == mainThreadId) {
    ChunkPools::free(storage, static_cast<int>(header.pooledGrossSize()), header.poolIndex());
    return;
  }
  crashLocation.store(storage, std::memory_order_relaxed);
  char text[96];
  std::snprintf(text, sizeof text, "memory.dll: thread %u is deallocating main thread memory",
                caller);
  reportFatalMemoryError(text);
}

void releaseInsideArea(char* storage, ChunkPool* pool) {
  if (pool->onGrid(storage, pool->gridFactor, pool->gridFactor) &&
      pool->acceptsHeader(BlockHeader::load(storage).word & ~std::uint32_t{1})) {
    ChunkPools::releaseOwned(pool, storage);
    return;
  }
  toolhooks::releaseRefused(storage + BlockHeader::kBytes);
  reportFatalMemoryError(kPoolsCannotTakeBackText);
}

void releaseOffFastPath(char* storage, ChunkPool* pool) {
  if (pool->holds(storage)) {
    releaseInsideArea(storage, pool);
    return;
  }
  releaseByHeader(storage);
}

int getSizeOfAllocation(void* block) {
  // A block handed out in pass-through mode has no header, and no block can be
  // told apart from one that has; so there is nothing safe to read.
  if (block == nullptr || inPassThroughMode()) {
    return 0;
  }
  const BlockHeader header = BlockHeader::load(static_cast<char*>(block) - BlockHeader::kBytes);
  return static_cast<int>(header.grossSize() - BlockHeader::kBytes);
}

void* getCrashLocation() { return crashLocation.load(std::memory_order_relaxed); }

}  // namespace vesk::orl::memory
