// Pooled allocator for the loading thread's small blocks: 17 size classes, each
// a chain of 1 MiB pools of equal chunks. Only the loading thread calls it, so
// there is no lock. The common take and give-back paths are inline so that they
// fold into zm_malloc and zm_free; everything else lives in chunk_pools.cpp.
#ifndef MEMORYDLL_ALLOC_CHUNK_POOLS_H
#define MEMORYDLL_ALLOC_CHUNK_POOLS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "alloc/block_header.h"
#include "alloc/pool_map.h"
#include "alloc/tool_hooks.h"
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
// bytes and chunk starts are only 4-byte aligned, hence byte copies.
MEMORYDLL_ALWAYS_INLINE void* loadChunkLink(const void* chunk) noexcept {
  return toolhooks::loadPointer(chunk);
}
MEMORYDLL_ALWAYS_INLINE void storeChunkLink(void* chunk, void* next) noexcept {
  toolhooks::storePointer(chunk, next);
}

struct PoolGroup;

// Fields that the pooled fast paths touch come first, so a release and a take
// meet in one cache line of the record.
struct ChunkPool {
  // First free chunk. Chunks are linked a page's worth at a time as the pool
  // reaches them (carveNext), in the order a list linked up front would give,
  // so a new pool costs no pass over its megabyte and only the pages it hands
  // out become resident. The last linked chunk holds null, so a take that
  // finds null behind its chunk goes the full way, which links the next page
  // or finds the pool full. A pool that the fast path may reach (one on its
  // group's list) never holds null here: without an area, or full while
  // still listed, it holds ChunkPools::noChunkLinked, a chunk with a null
  // link; a full pool off the list holds null, so that the chunk released
  // into it next carries a null link and its take goes the full way too.
  void* freeList;
  std::int32_t chunkSize;
  // What the headers of this pool's chunks look like: the index and pooled
  // bit to add the gross size to, and the range that a release accepts
  // without looking further (see acceptsHeader).
  std::uint32_t headerTag;
  std::uint32_t headerLow;
  std::uint32_t headerSpan;
  bool onSpaceList;
  ChunkPool* nextWithSpace;
  PoolGroup* group;  // the class that owns the pool, once it has a position

  std::uint8_t* carveNext;  // first chunk never linked; areaEnd once all are
  std::uint8_t* areaEnd;
  std::int32_t index;  // position in the chain
  std::int32_t chunkCount;
  std::int32_t poolBytes;
  ChunkPool* next;
  ChunkPool* previous;
  std::uint8_t* buffer;  // the chunk area, null until the pool serves its first chunk

  void setUp(std::int32_t classValue, std::int32_t bytes) noexcept;
  // Serves one chunk from this pool or, when full, from the chain behind it,
  // adding a pool at the end if needed. poolIndex is this pool's position on
  // entry and the serving pool's on return.
  void* alloc(int grossSize, int& poolIndex) noexcept;
  MEMORYDLL_ALWAYS_INLINE void releaseChunk(void* chunk) noexcept {
    storeChunkLink(chunk, freeList);
    freeList = chunk;
  }
  // Whether the address lies in the megabyte of this pool's area; false while
  // the pool has none.
  MEMORYDLL_ALWAYS_INLINE bool holds(const void* address) const noexcept {
    return buffer != nullptr && ((reinterpret_cast<std::uintptr_t>(address) ^
                                  reinterpret_cast<std::uintptr_t>(buffer)) >>
                                 kAreaShift) == 0;
  }
  // Takes the first free chunk of a pool that has its area and a free chunk.
  void* popChunk() noexcept;
  // Chunks handed out and not yet released: those linked so far less those on
  // the list. Counted when asked, so the fast paths keep no count; the walk
  // is bounded, so a list that a double release made circular still ends.
  std::int32_t usedChunks() const noexcept;
  // Whether every chunk is out: the area is linked to its end and nothing is
  // on the list. A pool without an area has all its chunks still to give.
  bool isFull() const noexcept;
  // Whether the next take empties the pool.
  bool nextTakeFills() const noexcept;
  // Obtains the chunk area; false when it cannot be had.
  bool obtainChunkArea() noexcept;
  void releaseChunkArea() noexcept;
  // Records the position and the class, which fix the headers of its chunks.
  void place(PoolGroup* owner, std::int32_t position) noexcept;

  // True when the header is exactly one that a chunk of this pool can carry:
  // pooled, bit 0 clear, this pool's index, a gross size of this class. The
  // fields do not overlap, so one subtraction leaves the gross-size offset
  // times 4, and the rotation turns any low bit other than the pooled one into
  // a high bit that fails the comparison.
  MEMORYDLL_ALWAYS_INLINE bool acceptsHeader(std::uint32_t word) const noexcept {
    const std::uint32_t d = word - headerLow;
    return ((d >> 2) | (d << 30)) <= headerSpan;
  }
};

struct PoolGroup {
  ChunkPool* first;
  ChunkPool* withSpace;           // pools with a free chunk, last in first out
  std::uint32_t lowestGrossSize;  // of the class; its value is the highest
  std::uint32_t classValue;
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
      serveFromHead();
    }
  }
  // Points the fast path's entries for the class's sizes at the head of
  // withSpace, or at a pool with no chunk linked while the list is empty.
  void serveFromHead() noexcept;
  ChunkPool* takePoolWithSpace() noexcept;
  // Chunks of the class handed out and not yet released. Summed over the
  // chain when asked rather than counted on every take and release.
  std::int32_t liveChunks() const noexcept;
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
    PoolGroup* group =
        grossSize - 1u < kLargestTableGrossSize ? groupByGrossSize[grossSize] : nullptr;
    return group != nullptr ? allocFromGroup(group, grossSize, poolIndex) : nullptr;
  }

  // The common case only: a chunk from the head of the with-space list when
  // that pool has its area and the take does not fill it. Null, with nothing
  // changed, in every other case; alloc() then does the full work. Kept free
  // of calls so that callers need no stack frame. The header to write comes
  // back in `header`. `size` is the caller's, 1..84.
  MEMORYDLL_ALWAYS_INLINE static void* allocFast(unsigned size, std::uint32_t& header) noexcept {
    // Indexed by size - 1: the value the caller's range check has computed.
    ChunkPool* pool = servingPoolBySize[size - 1];
    void* chunk = pool->freeList;
    // A last linked chunk (null behind it) goes the full way: it may need
    // the next page linked, or it fills the pool, which then leaves the list
    // first. So does a pool with nothing linked.
    void* next = loadChunkLink(chunk);
    if (MEMORYDLL_LIKELY(next != nullptr)) {
      pool->freeList = next;
      // Released chunks come back in the order the host freed them, often
      // scattered: fetch the next one now, while the host works, so the
      // following take of the class need not wait for its link.
      MEMORYDLL_PREFETCH_FOR_WRITE(next);
      header = pool->headerTag + (size + BlockHeader::kBytes) * 4;
      toolhooks::chunkTaken(chunk, size + BlockHeader::kBytes);
      return chunk;
    }
    return nullptr;
  }

  // Gives back a chunk of an area this pool owns whose header the pool
  // accepts; the caller has checked both.
  MEMORYDLL_ALWAYS_INLINE static void releaseOwned(ChunkPool* pool, void* chunk) noexcept {
    toolhooks::chunkReleased(chunk, pool->chunkSize);
    pool->releaseChunk(chunk);
    if (MEMORYDLL_UNLIKELY(!pool->onSpaceList)) {
      pool->group->addPoolWithSpace(pool);
    }
  }

  // True when the chunk was taken back; otherwise a fatal report that does not
  // return. The two header fields name the pool; the chunk must lie in its area.
  static bool free(void* chunk, int grossSize, unsigned poolIndex) noexcept;

  static void setInternalPoolByIndex(int grossSize, unsigned poolIndex, ChunkPool* pool) noexcept;

  // Module state. The tables are fixed-size static storage so the hot paths
  // reach them with one load; classCount and largestGrossSize say whether they
  // are in use.
  static std::int32_t largestGrossSize;
  static std::int32_t classCount;
  static PoolGroup groups[kClassCapacity];
  static PoolGroup* groupByGrossSize[kLargestTableGrossSize + 1];
  // The fast path's view of the with-space lists: for caller size 1..84, at
  // index size - 1, the head of its class's list, so a take needs one load to
  // find its pool. Never null: while a list is empty, and for a size no pool
  // serves, a pool with no chunk linked.
  static ChunkPool* servingPoolBySize[kLargestPooledSize];
  // What a pool links while it has no area: a chunk whose link is null.
  static void* noChunkLinked;

 private:
  static void* allocFromGroup(PoolGroup* group, unsigned grossSize, int& poolIndex) noexcept;
  MEMORYDLL_NORETURN MEMORYDLL_COLD static void freeFailed() noexcept;
};

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_ALLOC_CHUNK_POOLS_H
