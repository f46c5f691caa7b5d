// Pooled allocator for the loading thread's small blocks: 17 size classes, each
// a chain of 1 MiB pools of equal chunks. Only the loading thread calls it, so
// there is no lock. The common take and give-back paths are inline so that they
// fold into zm_malloc and zm_free; everything else lives in chunk_pools.cpp.
#ifndef MEMORYDLL_ALLOC_CHUNK_POOLS_H
#define MEMORYDLL_ALLOC_CHUNK_POOLS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/compiler.h"

namespace vesk::orl::memory {

// Gross sizes (caller's size plus the 4-byte header), ascending, ended by -1.
// 58 is not a typo: its chunks are 60 bytes and 59..60 go to the class of 64.
inline constexpr std::int32_t sizeClassTable[] = {4,  8,  12, 16, 20, 24, 28, 32, 48,
                                                  58, 64, 68, 72, 76, 80, 84, 88, -1};
inline constexpr int kClassCapacity = 17;
inline constexpr unsigned kLargestTableGrossSize = 88;
inline constexpr int kPoolsPerClass = 512;
inline constexpr std::int32_t kPoolBytes = 1 << 20;

// Free chunks link through their first bytes. On 64-bit targets the link is 8
// bytes and chunk starts are only 4-byte aligned, hence memcpy.
MEMORYDLL_ALWAYS_INLINE void* loadChunkLink(const void* chunk) noexcept {
  void* next = nullptr;
  std::memcpy(&next, chunk, sizeof next);
  return next;
}
MEMORYDLL_ALWAYS_INLINE void storeChunkLink(void* chunk, void* next) noexcept {
  std::memcpy(chunk, &next, sizeof next);
}

struct ChunkPool {
  std::int32_t liveChunks;  // first pool of a class only: chunks of the class out
  std::int32_t chunkSize;
  std::int32_t poolBytes;
  ChunkPool* next;
  ChunkPool* previous;
  std::uint8_t* buffer;  // null until the pool serves its first chunk
  void* freeList;
  std::int32_t usedChunks;
  std::int32_t chunkCount;
  std::int32_t index;  // position in the chain
  bool onSpaceList;
  ChunkPool* nextWithSpace;

  void setUp(std::int32_t classValue, std::int32_t bytes) noexcept;
  // Serves one chunk from this pool or, when full, from the chain behind it,
  // adding a pool at the end if needed. poolIndex is this pool's position on
  // entry and the serving pool's on return.
  void* alloc(int grossSize, int& poolIndex) noexcept;
  MEMORYDLL_ALWAYS_INLINE void releaseChunk(void* chunk) noexcept {
    storeChunkLink(chunk, freeList);
    --usedChunks;
    freeList = chunk;
  }
  // Obtains and links the chunk area; false when it cannot be had.
  bool obtainChunkArea() noexcept;
};

struct PoolGroup {
  ChunkPool* first;
  ChunkPool* withSpace;  // pools with a free chunk, last in first out
  ChunkPool* pools[kPoolsPerClass];

  ChunkPool* poolAt(unsigned i) const noexcept {
    return i < static_cast<unsigned>(kPoolsPerClass) ? pools[i] : nullptr;
  }
  bool setPoolByIndex(unsigned i, ChunkPool* pool) noexcept;
  MEMORYDLL_ALWAYS_INLINE void addPoolWithSpace(ChunkPool* pool) noexcept {
    if (!pool->onSpaceList) {
      pool->onSpaceList = true;
      pool->nextWithSpace = withSpace;
      withSpace = pool;
    }
  }
  ChunkPool* takePoolWithSpace() noexcept;
};

class ChunkPools {
 public:
  static void init() noexcept;
  static void shutdown() noexcept;
  static bool isActivated() noexcept { return classCount > 0; }
  // Writes the summary into buffer (at least 558 bytes) and returns the
  // address of its terminating zero.
  static char* printSummary(char* buffer) noexcept;

  // Null when no chunk can be had (size out of range, not activated, no memory,
  // or every one of the class's 512 pools full).
  MEMORYDLL_ALWAYS_INLINE static void* alloc(unsigned grossSize, int& poolIndex) noexcept {
    if (void* chunk = allocFast(grossSize, poolIndex)) {
      return chunk;
    }
    PoolGroup* group =
        grossSize - 1u < kLargestTableGrossSize ? groupByGrossSize[grossSize] : nullptr;
    return group != nullptr ? allocFromGroup(group, grossSize, poolIndex) : nullptr;
  }

  // The common case only: a chunk from the head of the with-space list when
  // that pool has its chunks linked and does not fill. Null, with nothing
  // changed, in every other case; alloc() then does the full work. Kept free
  // of calls so that callers need no stack frame.
  // The size is taken at full width so callers that add the header to a
  // narrower size let the addition fold into the table's address.
  MEMORYDLL_ALWAYS_INLINE static void* allocFast(std::size_t grossSize, int& poolIndex) noexcept {
    if (grossSize - 1u < kLargestTableGrossSize) {
      PoolGroup* group = groupByGrossSize[grossSize];
      if (MEMORYDLL_LIKELY(group != nullptr)) {
        ChunkPool* pool = group->withSpace;
        if (MEMORYDLL_LIKELY(pool != nullptr)) {
          void* chunk = pool->freeList;
          if (MEMORYDLL_LIKELY(chunk != nullptr)) {
            // A linked pool's free list holds exactly its chunkCount -
            // usedChunks free chunks, so a last chunk with no successor is
            // the take that fills the pool (usedChunks + 1 == chunkCount):
            // that one goes the full way, which takes the pool off the list.
            void* next = loadChunkLink(chunk);
            if (MEMORYDLL_LIKELY(next != nullptr)) {
              pool->freeList = next;
              ++pool->usedChunks;
              poolIndex = pool->index;
              ++group->first->liveChunks;
              return chunk;
            }
          }
        }
      }
    }
    return nullptr;
  }

  // True when the chunk was taken back; otherwise a fatal report that does not
  // return.
  MEMORYDLL_ALWAYS_INLINE static bool free(void* chunk, int grossSize,
                                           unsigned poolIndex) noexcept {
    const auto gross = static_cast<unsigned>(grossSize);
    if (gross <= kLargestTableGrossSize && poolIndex < static_cast<unsigned>(kPoolsPerClass)) {
      PoolGroup* group = groupByGrossSize[gross];
      if (MEMORYDLL_LIKELY(group != nullptr)) {
        ChunkPool* pool = group->pools[poolIndex];
        if (MEMORYDLL_LIKELY(pool != nullptr)) {
          pool->releaseChunk(chunk);
          --group->first->liveChunks;
          group->addPoolWithSpace(pool);
          return true;
        }
      }
    }
    freeFailed();
  }

  static void setInternalPoolByIndex(int grossSize, unsigned poolIndex, ChunkPool* pool) noexcept;

  // Module state. The tables are fixed-size static storage so the hot paths
  // reach them with one load; classCount and largestGrossSize say whether they
  // are in use.
  static std::int32_t largestGrossSize;
  static std::int32_t classCount;
  static PoolGroup groups[kClassCapacity];
  static PoolGroup* groupByGrossSize[kLargestTableGrossSize + 1];

 private:
  static void* allocFromGroup(PoolGroup* group, unsigned grossSize, int& poolIndex) noexcept;
  MEMORYDLL_NORETURN MEMORYDLL_COLD static void freeFailed() noexcept;
};

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_ALLOC_CHUNK_POOLS_H
