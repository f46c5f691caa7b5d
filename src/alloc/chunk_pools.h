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
  // The chunk grid, for telling a chunk's address from a pointer into one
  // (see onGrid): the chunk size's inverse, ceil(2^32 / chunkSize). The
  // release's fast path
  // reads releaseFactor and releaseLimit, which are the inverse only while
  // the pool is on its group's list and 0 otherwise, so that a release into
  // a pool that must rejoin the list, or into the stand-in of an empty map
  // slot, fails the grid test and goes the full way without a test of its
  // own. Two fields of one value, so that each is read where it is used.
  std::uint32_t releaseFactor;
  std::uint32_t releaseLimit;
  std::uint32_t gridFactor;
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
    toolhooks::chunkReleased(chunk, chunkSize);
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

  // True when the address lies on the grid of chunks that starts at its
  // megabyte, which for an address in this pool's area (its megabyte, modulo
  // 4 GiB) is the pool's grid: areas start at a megabyte. For the offset n in
  // the megabyte, below 2^20, n * ceil(2^32 / d) mod 2^32 is below that
  // factor exactly when d divides n: the error the rounding adds is
  // n / d * (factor * d - 2^32) < 2^20, far below the factor. A factor of 0
  // refuses every address.
  MEMORYDLL_ALWAYS_INLINE static bool onGrid(const void* chunk, std::uint32_t factor,
                                             std::uint32_t limit) noexcept {
    const auto n =
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(chunk) & (kAreaAlignment - 1));
    return n * factor < limit;
  }
  // The fast path takes releases only while the pool is on its list.
  MEMORYDLL_ALWAYS_INLINE void setListed(bool listed) noexcept {
    onSpaceList = listed;
    releaseFactor = listed ? gridFactor : 0;
    releaseLimit = releaseFactor;
  }
};

struct PoolGroup {
  ChunkPool* first;
  ChunkPool* withSpace;           // pools with a free chunk, last in first out
  std::uint32_t lowestGrossSize;  // of the class; its value is the highest
  std::uint32_t classValue;
  // What the fast path serves from: the head of withSpace, or a pool with no
  // chunk linked while the list is empty. One word to rewrite when the head
  // changes, which a full pool leaving the list and coming back makes the
  // common case once a class's pools have filled.
  ChunkPool* serving;
  ChunkPool* pools[kPoolsPerClass];

  ChunkPool* poolAt(unsigned i) const noexcept {
    return i < static_cast<unsigned>(kPoolsPerClass) ? pools[i] : nullptr;
  }
  bool setPoolByIndex(unsigned i, ChunkPool* pool) noexcept;
  MEMORYDLL_ALWAYS_INLINE void addPoolWithSpace(ChunkPool* pool) noexcept {
    if (!pool->onSpaceList) {
      pool->setListed(true);
      pool->nextWithSpace = withSpace;
      withSpace = pool;
      serveFromHead();
    }
  }
  // Points `serving` at the head of withSpace, or at a pool with no chunk
  // linked while the list is empty.
  MEMORYDLL_ALWAYS_INLINE void serveFromHead() noexcept;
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

  // The pool the fast path serves caller size 1..84 from: the head of its
  // class's list, or a pool with no chunk linked.
  MEMORYDLL_ALWAYS_INLINE static ChunkPool* servingPool(unsigned size) noexcept {
    // Indexed by size - 1: the value the caller's range check has computed.
    return *servingPoolBySize[size - 1];
  }

  // Whether a link loaded from a chunk leads to a chunk of the same area; a
  // null link and the stand-in's chunk do not.
  MEMORYDLL_ALWAYS_INLINE static bool sameArea(const void* next, const void* chunk) noexcept {
    return ((reinterpret_cast<std::uintptr_t>(next) ^ reinterpret_cast<std::uintptr_t>(chunk)) >>
            kAreaShift) == 0;
  }

  // The take that the fast path leaves to the full way, for a caller size
  // 1..84 from the loading thread outside pass-through mode: `chunk` is the
  // first free chunk of `pool` = servingPool(size). Its common case inline:
  // the pool's last free chunk, after which the pool is full and leaves the
  // list. A link that leaves the area is damage and gets the pools' report
  // before anything is handed out. Null, with nothing changed, when the full
  // way (alloc) must serve.
  MEMORYDLL_ALWAYS_INLINE static void* allocLast(ChunkPool* pool, void* chunk) noexcept {
    const void* following = loadChunkLink(chunk);
    if (following != nullptr) {
      if (chunk != &noChunkLinked && following != &noChunkLinked) {
        linkDamaged();
      }
      return nullptr;
    }
    if (chunk == &noChunkLinked || pool->carveNext != pool->areaEnd) {
      return nullptr;
    }
    // As the full way leaves it: off the list, holding null.
    pool->freeList = nullptr;
    pool->setListed(false);
    PoolGroup* group = pool->group;
    group->withSpace = pool->nextWithSpace;
    group->serveFromHead();
    return chunk;
  }

  // Gives back a chunk of an area this pool owns, on its grid, whose header
  // the pool accepts; the caller has checked all three.
  MEMORYDLL_ALWAYS_INLINE static void releaseOwned(ChunkPool* pool, void* chunk) noexcept {
    pool->releaseChunk(chunk);
    if (MEMORYDLL_UNLIKELY(!pool->onSpaceList)) {
      pool->group->addPoolWithSpace(pool);
    }
  }

  // True when the chunk was taken back; otherwise a fatal report that does not
  // return. The two header fields name the pool; the chunk must lie in its area.
  static bool free(void* chunk, int grossSize, unsigned poolIndex) noexcept;

  static void setInternalPoolByIndex(int grossSize, unsigned poolIndex, ChunkPool* pool) noexcept;

  // The pools' report for a free chunk whose link leads out of its area.
  MEMORYDLL_NORETURN MEMORYDLL_COLD static void linkDamaged() noexcept;

  // Module state. The tables are fixed-size static storage so the hot paths
  // reach them with one load; classCount and largestGrossSize say whether they
  // are in use.
  static std::int32_t largestGrossSize;
  static std::int32_t classCount;
  static PoolGroup groups[kClassCapacity];
  static PoolGroup* groupByGrossSize[kLargestTableGrossSize + 1];
  // The fast path's view of the with-space lists: for caller size 1..84, at
  // index size - 1, where its class keeps the pool to serve from (`serving`),
  // so a take needs two loads to find its pool. Never null, nor is what it
  // points to: for a size no pool serves, a pool with no chunk linked.
  static ChunkPool* const* servingPoolBySize[kLargestPooledSize];
  // What a pool links while it has no area: a chunk whose link is null.
  static void* noChunkLinked;
  // Serves nothing: the fast path finds no chunk linked and goes the full way.
  // Also the map's stand-in for a slot without an area: it has no grid, so
  // the release's fast path refuses every address it is found for.
  static ChunkPool noPool;

 private:
  static void* allocFromGroup(PoolGroup* group, unsigned grossSize, int& poolIndex) noexcept;
  MEMORYDLL_NORETURN MEMORYDLL_COLD static void freeFailed() noexcept;
};

void PoolGroup::serveFromHead() noexcept {
  serving = withSpace != nullptr ? withSpace : &ChunkPools::noPool;
}

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_ALLOC_CHUNK_POOLS_H
