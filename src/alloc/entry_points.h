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
#include "alloc/tool_hooks.h"
#include "platform/runtime_heap.h"

namespace vesk::orl::memory {

// A heap block for a plausible size that needs no pool attempt.
MEMORYDLL_NOINLINE MEMORYDLL_REGISTER_ARGS void* serveFromHeap(std::uint32_t grossSize);
// Everything else an allocation can meet: size 0, implausible and oversized
// sizes, pass-through mode, an uncached thread id.
MEMORYDLL_NOINLINE MEMORYDLL_REGISTER_ARGS MEMORYDLL_COLD void* allocateSlow(unsigned int size);
// A pooled size from the loading thread outside pass-through mode whose
// take the fast path leaves to the full way: `chunk` is the pool's first free
// chunk, which the fast path has already unlinked.
MEMORYDLL_NOINLINE MEMORYDLL_REGISTER_ARGS void* allocatePooled(unsigned int size, ChunkPool* pool, void* chunk);
// A pooled block released by a thread whose id is not cached yet, or by a
// thread other than the loading one.
MEMORYDLL_NOINLINE MEMORYDLL_REGISTER_ARGS MEMORYDLL_COLD void releasePooledSlow(char* storage, BlockHeader header);
// A release inside a pool's area that the fast path did not take: into a
// pool off its list (full until now), or one whose address is off the chunk
// grid or whose header the pool does not accept. Only the reserved bit 0 set
// is harmless; anything else would put an address on a list it does not
// belong to (a pointer into a block, a chunk released already, a header
// overwritten from the block in front), so the pools refuse it.
MEMORYDLL_NOINLINE MEMORYDLL_REGISTER_ARGS void releaseInsideArea(char* storage, ChunkPool* pool);
// A release on the loading thread that the fast path did not take; `pool` is
// what the map holds for the header's address.
MEMORYDLL_NOINLINE MEMORYDLL_REGISTER_ARGS void releaseOffFastPath(char* storage, ChunkPool* pool);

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


// The pooled path's take for a size of 1..84 on the loading thread: false
// when the full way, allocatePooled, must take it, with the chunk already
// unlinked from `pool`. Apart, so that a wrapper can take the common case
// inline and every other out of line.
MEMORYDLL_ALWAYS_INLINE bool takeChunk(unsigned int size, ChunkPool*& pool, void*& chunk) {
  pool = ChunkPools::servingPool(size);
  chunk = pool->freeList;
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
    return true;
  }
  return false;
}

MEMORYDLL_ALWAYS_INLINE void* allocateBlock(unsigned int size) {
  // Sizes 1..84 from the loading thread, outside pass-through mode: the
  // pooled path. Size 0 wraps and takes the slow path with the zero rule.
  if (MEMORYDLL_LIKELY(size - 1u < kLargestPooledSize &&
                       os::threadToken() == pooledPathOwner.load(std::memory_order_relaxed))) {
    ChunkPool* pool = nullptr;
    void* chunk = nullptr;
    if (MEMORYDLL_LIKELY(takeChunk(size, pool, chunk))) {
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

// releaseBlock on the loading thread, outside pass-through mode, apart for a
// wrapper that has made the owner check already: false when only the header
// can place the block (releaseByHeader).
MEMORYDLL_ALWAYS_INLINE bool releasedAsOwner(char* storage) {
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
      return true;
    }
  }
  // Found the stand-in, no area lies in this megabyte: most likely a heap
  // block, which the header alone places.
  if (pool != &ChunkPools::noPool) {
    releaseOffFastPath(storage, pool);
    return true;
  }
  return false;
}

MEMORYDLL_ALWAYS_INLINE void releaseBlock(void* block) {
  // Integer arithmetic: for a null block this address is only looked up.
  std::uintptr_t headerAddress = reinterpret_cast<std::uintptr_t>(block) - BlockHeader::kBytes;
  MEMORYDLL_OPAQUE(headerAddress);
  auto* storage = reinterpret_cast<char*>(headerAddress);
  // The owner check comes first: it covers pass-through mode before any
  // header is read, and spares other threads the look-up.
  if (MEMORYDLL_LIKELY(os::threadToken() == pooledPathOwner.load(std::memory_order_relaxed))) {
    if (releasedAsOwner(storage)) {
      return;
    }
  } else if (inPassThroughMode()) {
    return;
  }
  releaseByHeader(storage);
}

}  // namespace vesk::orl::memory

#if defined(__ELF__)
#pragma GCC visibility pop
#endif

#endif  // MEMORYDLL_ALLOC_ENTRY_POINTS_H
