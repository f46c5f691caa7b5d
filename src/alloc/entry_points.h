// The work of zm_malloc and zm_free, as always-inline functions, so that the
// exported pair can be one plain call around them in either configuration:
// the final build's exports are nothing but these bodies, and the tracking
// build wraps them with its recording. The pooled fast paths are straight-line
// code with ChunkPools inlined; every rare case drops into a cold function
// that follows the full algorithm.
#ifndef MEMORYDLL_ALLOC_ENTRY_POINTS_H
#define MEMORYDLL_ALLOC_ENTRY_POINTS_H

#include <atomic>
#include <cstdint>

#include "platform/os.h"

// The variables and helpers declared below are defined inside the library and
// never exported; saying so lets the compiler read the pass-through flag
// straight from its address instead of through the GOT, and call the helpers
// directly.
#if defined(__ELF__)
#pragma GCC visibility push(hidden)
#endif
#include "alloc/block_header.h"
#include "alloc/chunk_pools.h"
#include "alloc/failure.h"
#include "alloc/pool_map.h"
#include "platform/runtime_heap.h"

namespace vesk::orl::memory {

// A heap block for a plausible size that needs no pool attempt.
MEMORYDLL_NOINLINE void* serveFromHeap(std::uint32_t grossSize);
// Everything else an allocation can meet: size 0, implausible and oversized
// sizes, pass-through mode, an uncached thread id.
MEMORYDLL_NOINLINE MEMORYDLL_COLD void* allocateSlow(unsigned int size);
// A pooled block released by a thread whose id is not cached yet, or by a
// thread other than the loading one.
MEMORYDLL_NOINLINE MEMORYDLL_COLD void releasePooledSlow(char* storage, BlockHeader header);
// A release inside a pool's area whose header the pool does not accept.
MEMORYDLL_NOINLINE MEMORYDLL_COLD void releaseInsideArea(ChunkPool* pool, char* storage);

MEMORYDLL_ALWAYS_INLINE void* allocateBlock(unsigned int size) {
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

MEMORYDLL_ALWAYS_INLINE void releaseBlock(void* block) {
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

}  // namespace vesk::orl::memory

#if defined(__ELF__)
#pragma GCC visibility pop
#endif

#endif  // MEMORYDLL_ALLOC_ENTRY_POINTS_H
