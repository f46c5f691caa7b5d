// zm_malloc, zm_free and getSizeOfAllocation. The pooled fast paths are
// straight-line code with ChunkPools inlined; every rare case drops into a cold
// function that follows the full algorithm.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory/MemoryDll.h"
#include "platform/os.h"

// The variables declared in these headers are defined inside the library and
// never exported; saying so lets the compiler read the pass-through flag
// straight from its address instead of through the GOT.
#if defined(__ELF__)
#pragma GCC visibility push(hidden)
#endif
#include "alloc/block_header.h"
#include "alloc/chunk_pools.h"
#include "alloc/failure.h"
#include "alloc/pool_map.h"
#include "alloc/tool_hooks.h"
#include "diag/tracking.h"
#include "platform/runtime_heap.h"
#if defined(__ELF__)
#pragma GCC visibility pop
#endif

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

// A heap block for a plausible size that needs no pool attempt.
MEMORYDLL_NOINLINE void* serveFromHeap(std::uint32_t grossSize) {
  if (void* storage = heapAlloc(grossSize, HeapUse::HostBlock)) {
    BlockHeader::heapBlock(grossSize).store(storage);
    toolhooks::heapHeaderWritten(storage);
    return static_cast<char*>(storage) + BlockHeader::kBytes;
  }
  allocationFailed(grossSize - BlockHeader::kBytes);
}

MEMORYDLL_NOINLINE MEMORYDLL_COLD void* allocateSlow(unsigned int size) {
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

// A pooled size from the loading thread outside pass-through mode whose
// take the fast path leaves to the full way: `chunk` is the pool's first free
// chunk, which the fast path has already unlinked.
MEMORYDLL_NOINLINE void* allocatePooled(unsigned int size, ChunkPool* pool, void* chunk) {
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

// A pooled block released by a thread whose id is not cached yet, or by a
// thread other than the loading one.
MEMORYDLL_NOINLINE MEMORYDLL_COLD void releasePooledSlow(char* storage, BlockHeader header) {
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

// A release inside a pool's area that the fast path did not take: into a
// pool off its list (full until now), or one whose address is off the chunk
// grid or whose header the pool does not accept. Only the reserved bit 0 set
// is harmless; anything else would put an address on a list it does not
// belong to (a pointer into a block, a chunk released already, a header
// overwritten from the block in front), so the pools refuse it.
MEMORYDLL_NOINLINE void releaseInsideArea(char* storage, ChunkPool* pool) {
  if (pool->onGrid(storage, pool->gridFactor, pool->gridFactor) &&
      pool->acceptsHeader(BlockHeader::load(storage).word & ~std::uint32_t{1})) {
    ChunkPools::releaseOwned(pool, storage);
    return;
  }
  toolhooks::releaseRefused(storage + BlockHeader::kBytes);
  reportFatalMemoryError(kPoolsCannotTakeBackText);
}

// A release that only the header can place: a heap block, a null block, or
// wherever a pooled header's own fields lead. Takes the header's address, so
// that callers need not keep the block's.
MEMORYDLL_ALWAYS_INLINE void releaseByHeader(char* storage) {
  if (reinterpret_cast<std::uintptr_t>(storage) == std::uintptr_t{0} - BlockHeader::kBytes) {
    return;  // a null block
  }
  const BlockHeader header = BlockHeader::load(storage);
  if (MEMORYDLL_LIKELY(!header.pooled())) {
    heapFree(storage);
    return;
  }
  releasePooledSlow(storage, header);
}

// A release on the loading thread that the fast path did not take; `pool` is
// what the map holds for the header's address.
MEMORYDLL_NOINLINE void releaseOffFastPath(char* storage, ChunkPool* pool) {
  if (pool->holds(storage)) {
    releaseInsideArea(storage, pool);
    return;
  }
  releaseByHeader(storage);
}

}  // namespace

// The tracking build exports these under a recording wrapper (diag/tracking.h).
void* MEMORYDLL_UNTRACKED(zm_malloc)(unsigned int size, int /*unused*/) {
  // Sizes 1..84 from the loading thread, outside pass-through mode: the
  // pooled path. Size 0 wraps and takes the slow path with the zero rule.
  if (MEMORYDLL_LIKELY(size - 1u < kLargestPooledSize &&
                       os::threadToken() == pooledPathOwner.load(std::memory_order_relaxed))) {
    ChunkPool* pool = ChunkPools::servingPool(size);
    void* chunk = pool->freeList;
    void* next = loadChunkLink(chunk);
    // Unlinked before the test, which then needs no copy of the link; the
    // full way puts the chunk back first. A link that stays in the area is
    // the common case: not the pool's last linked chunk (null behind it), not
    // a pool with nothing linked, not a link that a write past the end of
    // the block in front has bent out of the area.
    pool->freeList = next;
    if (MEMORYDLL_LIKELY(ChunkPools::sameArea(next, chunk))) {
      BlockHeader{pool->headerTag + (size + BlockHeader::kBytes) * 4}.store(chunk);
      toolhooks::chunkTaken(chunk, size + BlockHeader::kBytes);
      return static_cast<char*>(chunk) + BlockHeader::kBytes;
    }
    return allocatePooled(size, pool, chunk);
  }
  // Plausible sizes that the pools never serve (85 and up), and plausible
  // sizes from threads other than the loading one, go straight to the heap;
  // everything else the full way. Only tail calls, so still no stack frame.
  // The loading thread's id is cached from the load on, so an uncached (zero)
  // id is another thread's.
  if (size - 1u < heapPathSizeLimit.load(std::memory_order_relaxed) &&
      (size > kLargestPooledSize || os::cachedThreadIdOrZero() != mainThreadId)) {
    return serveFromHeap(size + BlockHeader::kBytes);
  }
  return allocateSlow(size);
}

void MEMORYDLL_UNTRACKED(zm_free)(void* block) {
  // Integer arithmetic: for a null block this address is only looked up.
  std::uintptr_t headerAddress = reinterpret_cast<std::uintptr_t>(block) - BlockHeader::kBytes;
  MEMORYDLL_OPAQUE(headerAddress);
  auto* storage = reinterpret_cast<char*>(headerAddress);
  // The owner check comes first: it covers pass-through mode before any
  // header is read, and spares other threads the look-up.
  if (MEMORYDLL_LIKELY(os::threadToken() == pooledPathOwner.load(std::memory_order_relaxed))) {
    // The pool comes from the address, so nothing waits for the header, which
    // may be a cache miss: it only has to confirm what the address implies, a
    // branch that is always predicted right. A null block's header address
    // finds the stand-in of a slot that never holds an area, and the grid
    // test refuses it before any header is read.
    ChunkPool* pool = PoolMap::lookup(storage);
    if (MEMORYDLL_LIKELY(pool->onGrid(storage, pool->releaseFactor, pool->releaseLimit))) {
      const BlockHeader header = BlockHeader::load(storage);
      if (MEMORYDLL_LIKELY(pool->acceptsHeader(header.word))) {
        pool->releaseChunk(storage);  // on its list: releaseFactor says so
        return;
      }
    }
    // Found the stand-in, no area lies in this megabyte: most likely a heap
    // block, which the header alone places.
    if (pool != &ChunkPools::noPool) {
      releaseOffFastPath(storage, pool);
      return;
    }
  } else if (inPassThroughMode()) {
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
