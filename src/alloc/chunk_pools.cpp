#include "alloc/chunk_pools.h"

#include <cstddef>
#include <cstdio>
#include <new>

#include "alloc/block_header.h"
#include "alloc/failure.h"
#include "alloc/pool_map.h"
#include "platform/os.h"
#include "platform/runtime_heap.h"

namespace vesk::orl::memory {

std::int32_t ChunkPools::largestGrossSize = 0;
std::int32_t ChunkPools::classCount = 0;
PoolGroup ChunkPools::groups[kClassCapacity] = {};
PoolGroup* ChunkPools::groupByGrossSize[kLargestTableGrossSize + 1] = {};
void* ChunkPools::noChunkLinked = nullptr;

ChunkPool ChunkPools::noPool = [] {
  ChunkPool pool{};
  pool.freeList = &ChunkPools::noChunkLinked;
  return pool;
}();

namespace {
ChunkPool* const noPoolServed = &ChunkPools::noPool;
// Every size's entry back to noPool; the groups then claim theirs.
void serveNothing() noexcept {
  for (ChunkPool* const*& entry : ChunkPools::servingPoolBySize) {
    entry = &noPoolServed;
  }
}
}  // namespace

ChunkPool* const* ChunkPools::servingPoolBySize[kLargestPooledSize] = {};

namespace {
// Points the entries of the caller sizes 1..84 whose gross sizes the class
// takes at its `serving`.
void claimServedSizes(PoolGroup& group) noexcept {
  for (std::uint32_t gross = group.lowestGrossSize; gross <= group.classValue; ++gross) {
    const std::uint32_t size = gross - BlockHeader::kBytes;
    if (gross > BlockHeader::kBytes && size <= kLargestPooledSize) {
      ChunkPools::servingPoolBySize[size - 1] = &group.serving;
    }
  }
}
}  // namespace

namespace {

ChunkPool* newPoolRecord() noexcept {
  void* raw = heapAlloc(sizeof(ChunkPool), HeapUse::PoolRecord);
  if (raw == nullptr) {
    return nullptr;
  }
  return new (raw) ChunkPool{};  // every field zero, null or false
}

void releasePool(ChunkPool* pool) noexcept {
  pool->releaseChunkArea();
  heapFree(pool);
}

}  // namespace

void ChunkPool::setUp(std::int32_t classValue, std::int32_t bytes) noexcept {
  buffer = nullptr;
  freeList = &ChunkPools::noChunkLinked;
  carveNext = nullptr;
  areaEnd = nullptr;
  poolBytes = bytes;
  chunkSize = (classValue + 3) & ~3;
  chunkCount = poolBytes / chunkSize;
}

void ChunkPool::place(PoolGroup* owner, std::int32_t position) noexcept {
  group = owner;
  index = position;
  const auto tag = (static_cast<std::uint32_t>(position) << 17) + BlockHeader::kPooledBit;
  headerTag = tag;
  headerLow = tag + owner->lowestGrossSize * 4;
  headerSpan = owner->classValue - owner->lowestGrossSize;
}

namespace {
// Chunks are linked about a page at a time: what a take will touch next anyway.
constexpr std::size_t kLinkBytes = 4096;

// Links the chunks from `from` (at least one, at most a page's worth, none at
// or past `end`) in ascending order, the last one to null; returns where the
// next batch starts.
std::uint8_t* linkBatch(std::uint8_t* from, std::uint8_t* end, std::size_t stride) noexcept {
  std::size_t count = kLinkBytes / stride;
  if (count == 0) {
    count = 1;
  }
  const auto left = static_cast<std::size_t>(end - from) / stride;
  if (count > left) {
    count = left;
  }
  std::uint8_t* chunk = from;
  for (std::size_t i = 1; i < count; ++i, chunk += stride) {
    storeChunkLink(chunk, chunk + stride);
  }
  storeChunkLink(chunk, nullptr);
  return chunk + stride;
}
}  // namespace

bool ChunkPool::obtainChunkArea() noexcept {
  // A chunk narrower than an address cannot hold its free-list link. Only the
  // class of 4 on 64-bit targets is that narrow, and no host request maps to
  // it; such a pool behaves as one whose area cannot be obtained.
  if (chunkSize < static_cast<std::int32_t>(sizeof(void*)) || chunkCount <= 0) {
    return false;
  }
  const std::size_t stride = static_cast<std::size_t>(chunkSize);
  const std::size_t bytes = stride * static_cast<std::size_t>(chunkCount);
  if (bytes > kAreaAlignment || heapRefused(HeapUse::ChunkArea, bytes)) {
    return false;
  }
  auto* area = static_cast<std::uint8_t*>(os::mapAlignedArea(bytes, kAreaAlignment));
  if (area == nullptr) {
    return false;
  }
  toolhooks::areaMapped(area, bytes);
  // An area the map cannot hold still serves; its releases follow the header.
  PoolMap::insert(area, this);
  buffer = area;
  areaEnd = area + bytes;
  gridFactor = static_cast<std::uint32_t>((std::uint64_t{1} << 32) / stride) +
               ((std::uint64_t{1} << 32) % stride != 0 ? 1 : 0);
  setListed(onSpaceList);
  freeList = area;
  carveNext = linkBatch(area, areaEnd, stride);
  return true;
}

void ChunkPool::releaseChunkArea() noexcept {
  if (buffer != nullptr) {
    PoolMap::erase(buffer, this);
    toolhooks::areaUnmapping(buffer, static_cast<std::size_t>(areaEnd - buffer));
    os::unmapArea(buffer, static_cast<std::size_t>(areaEnd - buffer));
    buffer = nullptr;
    areaEnd = nullptr;
    carveNext = nullptr;
    freeList = &ChunkPools::noChunkLinked;
    gridFactor = 0;
    setListed(onSpaceList);
  }
}

void* ChunkPool::popChunk() noexcept {
  void* chunk = freeList;
  void* following = loadChunkLink(chunk);
  if (following != nullptr && following != &ChunkPools::noChunkLinked && !holds(following)) {
    ChunkPools::linkDamaged();
  }
  if (following == nullptr && carveNext != areaEnd) {
    following = carveNext;
    carveNext = linkBatch(carveNext, areaEnd, static_cast<std::size_t>(chunkSize));
  }
  // Emptied: see freeList for why a listed pool must not hold null.
  if (following == nullptr && onSpaceList) {
    following = &ChunkPools::noChunkLinked;
  }
  freeList = following;
  return chunk;
}

bool ChunkPool::isFull() const noexcept {
  if (buffer == nullptr) {
    return chunkCount <= 0;
  }
  return freeList == nullptr || freeList == &ChunkPools::noChunkLinked;
}

std::int32_t ChunkPool::usedChunks() const noexcept {
  if (buffer == nullptr) {
    return 0;
  }
  const auto stride = static_cast<std::size_t>(chunkSize);
  const auto linked =
      static_cast<std::int32_t>(static_cast<std::size_t>(carveNext - buffer) / stride);
  std::int32_t listed = 0;
  for (const void* chunk = freeList;
       chunk != nullptr && chunk != &ChunkPools::noChunkLinked && listed < linked;
       chunk = loadChunkLink(chunk)) {
    ++listed;
  }
  return linked - listed;
}

bool ChunkPool::nextTakeFills() const noexcept {
  if (buffer == nullptr) {
    return chunkCount <= 1;
  }
  return isFull() || (loadChunkLink(freeList) == nullptr && carveNext == areaEnd);
}

void* ChunkPool::alloc(int grossSize, int& poolIndex) noexcept {
  ChunkPool* pool = this;
  for (;;) {
    if (pool->index != poolIndex || pool->group == nullptr) {
      PoolGroup* owner = ChunkPools::groupByGrossSize[grossSize];
      pool->place(owner, poolIndex);
    }
    if (!pool->isFull()) {
      if (pool->buffer == nullptr && !pool->obtainChunkArea()) {
        return nullptr;
      }
      return pool->popChunk();
    }
    ++poolIndex;
    if (pool->next == nullptr) {
      // A class with all 512 pools full is no error: the request goes to the
      // heap like one whose pool memory cannot be had.
      if (poolIndex >= kPoolsPerClass) {
        return nullptr;
      }
      ChunkPool* fresh = newPoolRecord();
      if (fresh == nullptr) {
        return nullptr;
      }
      fresh->setUp(pool->chunkSize, pool->poolBytes);
      fresh->previous = pool;
      pool->next = fresh;
      ChunkPools::setInternalPoolByIndex(grossSize, static_cast<unsigned>(poolIndex), fresh);
    }
    pool = pool->next;
  }
}

bool PoolGroup::setPoolByIndex(unsigned i, ChunkPool* pool) noexcept {
  if (i >= static_cast<unsigned>(kPoolsPerClass)) {
    return false;
  }
  pools[i] = pool;
  pool->place(this, static_cast<std::int32_t>(i));
  addPoolWithSpace(pool);
  return true;
}

ChunkPool* PoolGroup::takePoolWithSpace() noexcept {
  ChunkPool* pool = withSpace;
  if (pool != nullptr && pool->nextTakeFills()) {
    if (pool->buffer != nullptr && pool->isFull()) {
      pool->freeList = nullptr;  // off the list now
    }
    pool->setListed(false);
    withSpace = pool->nextWithSpace;
    serveFromHead();
  }
  return pool;
}

std::int32_t PoolGroup::liveChunks() const noexcept {
  std::int32_t live = 0;
  for (const ChunkPool* pool = first; pool != nullptr; pool = pool->next) {
    live += pool->usedChunks();
  }
  return live;
}

void ChunkPools::init() noexcept {
  std::int32_t count = 0;
  std::int32_t largest = 0;
  for (const std::int32_t* value = sizeClassTable; *value != -1; ++value) {
    ++count;
    if (*value > largest) {
      largest = *value;
    }
  }
  classCount = count;
  largestGrossSize = largest;
  for (PoolGroup*& entry : groupByGrossSize) {
    entry = nullptr;
  }
  serveNothing();
  PoolMap::clear(&noPool);
  unsigned gross = 0;
  for (std::int32_t c = 0; c < classCount; ++c) {
    PoolGroup& group = groups[c];
    group = PoolGroup{};
    const auto classValue = static_cast<unsigned>(sizeClassTable[c]);
    group.lowestGrossSize = gross;
    group.classValue = classValue;
    group.serveFromHead();
    claimServedSizes(group);
    ChunkPool* pool = newPoolRecord();
    if (pool != nullptr) {
      pool->setUp(sizeClassTable[c], kPoolBytes);
      group.first = pool;
    }
    for (; gross <= classValue; ++gross) {
      // A class without its first pool gets no entries: its sizes go to the heap.
      groupByGrossSize[gross] = pool != nullptr ? &group : nullptr;
    }
    if (pool != nullptr) {
      group.setPoolByIndex(0, pool);
    }
  }
}

void ChunkPools::shutdown() noexcept {
  for (PoolGroup*& entry : groupByGrossSize) {
    entry = nullptr;
  }
  for (std::int32_t c = 0; c < classCount; ++c) {
    ChunkPool* first = groups[c].first;
    if (first == nullptr) {
      continue;
    }
    for (ChunkPool* pool = first->next; pool != nullptr;) {
      ChunkPool* following = pool->next;
      releasePool(pool);
      pool = following;
    }
    releasePool(first);
    groups[c] = PoolGroup{};
  }
  serveNothing();
  classCount = 0;
  largestGrossSize = 0;
}

void* ChunkPools::allocFromGroup(PoolGroup* group, unsigned grossSize, int& poolIndex) noexcept {
  ChunkPool* pool = group->takePoolWithSpace();
  void* chunk = nullptr;
  if (pool != nullptr) {
    poolIndex = pool->index;
    chunk = pool->alloc(static_cast<int>(grossSize), poolIndex);
  } else {
    poolIndex = 0;
    chunk = group->first->alloc(static_cast<int>(grossSize), poolIndex);
  }
  if (chunk != nullptr) {
    toolhooks::chunkTaken(chunk, grossSize);
  }
  return chunk;
}

bool ChunkPools::free(void* chunk, int grossSize, unsigned poolIndex) noexcept {
  const auto gross = static_cast<unsigned>(grossSize);
  PoolGroup* group = gross <= kLargestTableGrossSize ? groupByGrossSize[gross] : nullptr;
  ChunkPool* pool = group != nullptr ? group->poolAt(poolIndex) : nullptr;
  // A chunk outside the named pool's area is none of its chunks, whatever the
  // header says: a pointer into a heap block, the stack, another pool.
  if (pool == nullptr || !pool->holds(chunk)) {
    toolhooks::releaseRefused(static_cast<char*>(chunk) + BlockHeader::kBytes);
    freeFailed();
  }
  releaseOwned(pool, chunk);
  return true;
}

void ChunkPools::setInternalPoolByIndex(int grossSize, unsigned poolIndex,
                                        ChunkPool* pool) noexcept {
  PoolGroup* group = static_cast<unsigned>(grossSize) <= kLargestTableGrossSize
                         ? groupByGrossSize[grossSize]
                         : nullptr;
  if (poolIndex >= static_cast<unsigned>(kPoolsPerClass) || group == nullptr) {
    reportFatalMemoryError("memory.dll: setInternalPoolByIndex() fails, should not come here");
  }
  group->setPoolByIndex(poolIndex, pool);
}

void ChunkPools::freeFailed() noexcept { reportFatalMemoryError(kPoolsCannotTakeBackText); }

// A free chunk's link overwritten (a host's write past the end of the block in
// front): what it leads to is no chunk, so nothing more comes from the list.
void ChunkPools::linkDamaged() noexcept { reportFatalMemoryError(kPoolsCannotTakeBackText); }

char* ChunkPools::printSummary(char* buffer) noexcept {
  if (classCount <= 0) {
    static constexpr char kInactive[] = "ChunkPools not activated\n";
    std::memcpy(buffer, kInactive, sizeof kInactive);
    return buffer + sizeof kInactive - 1;
  }
  constexpr int kColumn = 16;
  char* out = buffer;
  out += std::sprintf(out, "ChunkPools\n");
  for (std::int32_t c = 0; c < classCount; ++c) {
    out += std::sprintf(out, "%-*d", kColumn, sizeClassTable[c]);
  }
  out += std::sprintf(out, "\n");
  for (std::int32_t c = 0; c < classCount; ++c) {
    const auto live = static_cast<unsigned>(groups[c].liveChunks());
    out += std::sprintf(out, "%-*u", kColumn, live);
  }
  out += std::sprintf(out, "\n");
  return out;
}

}  // namespace vesk::orl::memory
