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

// A release inside a pool's area whose header the pool does not accept. Only
// the reserved bit 0 set is harmless; anything else would put a chunk on a
// list it does not belong to, so the pools refuse it.
// It reads the header again, so the fast path need not keep it.
MEMORYDLL_NOINLINE MEMORYDLL_COLD void releaseInsideArea(ChunkPool* pool, char* storage) {
  if (pool->acceptsHeader(BlockHeader::load(storage).word & ~std::uint32_t{1})) {
    ChunkPools::releaseOwned(pool, storage);
    return;
  }
  toolhooks::releaseRefused(storage + BlockHeader::kBytes);
  reportFatalMemoryError(kPoolsCannotTakeBackText);
}

}  // namespace

// The tracking build exports these under a recording wrapper (diag/tracking.h).
void* MEMORYDLL_UNTRACKED(zm_malloc)(unsigned int size, int /*unused*/) {
  // Sizes 1..84 from the loading thread, outside pass-through mode: the
  // pooled path. Size 0 wraps and takes the slow path with the zero rule.
  if (MEMORYDLL_LIKELY(size - 1u < kLargestPooledSize &&
                       os::threadToken() == pooledPathOwner.load(std::memory_order_relaxed))) {
    std::uint32_t header = 0;
    if (void* chunk = ChunkPools::allocFast(size, header)) {
      BlockHeader{header}.store(chunk);
      return static_cast<char*>(chunk) + BlockHeader::kBytes;
    }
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
  const std::uintptr_t headerAddress =
      reinterpret_cast<std::uintptr_t>(block) - BlockHeader::kBytes;
  auto* storage = reinterpret_cast<char*>(headerAddress);
  // The owner check comes first: it covers pass-through mode before any
  // header is read, and spares other threads the look-up.
  if (MEMORYDLL_LIKELY(os::threadToken() == pooledPathOwner.load(std::memory_order_relaxed))) {
    // The pool comes from the address, so nothing waits for the header, which
    // may be a cache miss: it only has to confirm what the address implies, a
    // branch that is always predicted right. A null block's header address
    // has no pool in the map.
    if (ChunkPool* pool = PoolMap::lookup(storage); MEMORYDLL_LIKELY(pool != nullptr)) {
      const BlockHeader header = BlockHeader::load(storage);
      if (MEMORYDLL_LIKELY(pool->acceptsHeader(header.word))) {
        ChunkPools::releaseOwned(pool, storage);
        return;
      }
      // Inside the pool's own area, a header it does not accept is no block:
      // a chunk released already (its first word is a free-list link now), a
      // pointer into a block, a header overwritten from the block in front.
      if (pool->holds(storage)) {
        releaseInsideArea(pool, storage);
        return;
      }
    }
  } else if (inPassThroughMode()) {
    return;
  }
  // A heap block, or wherever the header's own fields lead.
  if (block == nullptr) {
    return;
  }
  const BlockHeader header = BlockHeader::load(storage);
  if (MEMORYDLL_LIKELY(!header.pooled())) {
    heapFree(storage);
    return;
  }
  releasePooledSlow(storage, header);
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
