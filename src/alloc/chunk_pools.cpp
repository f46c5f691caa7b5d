#include "alloc/chunk_pools.h"

#include <cstddef>
#include <cstdio>
#include <new>

#include "alloc/failure.h"
#include "platform/runtime_heap.h"

namespace vesk::orl::memory {

std::int32_t ChunkPools::largestGrossSize = 0;
std::int32_t ChunkPools::classCount = 0;
PoolGroup ChunkPools::groups[kClassCapacity] = {};
PoolGroup* ChunkPools::groupByGrossSize[kLargestTableGrossSize + 1] = {};

namespace {

ChunkPool* newPoolRecord() noexcept {
  void* raw = heapAlloc(sizeof(ChunkPool), HeapUse::PoolRecord);
  if (raw == nullptr) {
    return nullptr;
  }
  return new (raw) ChunkPool{};  // every field zero, null or false
}

void releasePool(ChunkPool* pool) noexcept {
  heapFree(pool->buffer);
  heapFree(pool);
}

}  // namespace

void ChunkPool::setUp(std::int32_t classValue, std::int32_t bytes) noexcept {
  usedChunks = 0;
  buffer = nullptr;
  freeList = nullptr;
  poolBytes = bytes;
  chunkSize = (classValue + 3) & ~3;
  chunkCount = poolBytes / chunkSize;
}

bool ChunkPool::obtainChunkArea() noexcept {
  // A chunk narrower than an address cannot hold its free-list link. Only the
  // class of 4 on 64-bit targets is that narrow, and no host request maps to
  // it; such a pool behaves as one whose area cannot be obtained.
  if (chunkSize < static_cast<std::int32_t>(sizeof(void*))) {
    return false;
  }
  const std::size_t stride = static_cast<std::size_t>(chunkSize);
  const std::size_t count = static_cast<std::size_t>(chunkCount);
  auto* area = static_cast<std::uint8_t*>(heapAlloc(stride * count, HeapUse::ChunkArea));
  if (area == nullptr) {
    return false;
  }
  std::uint8_t* chunk = area;
  for (std::size_t i = 1; i < count; ++i, chunk += stride) {
    storeChunkLink(chunk, chunk + stride);
  }
  storeChunkLink(chunk, nullptr);
  buffer = area;
  freeList = area;
  return true;
}

void* ChunkPool::alloc(int grossSize, int& poolIndex) noexcept {
  ChunkPool* pool = this;
  for (;;) {
    pool->index = poolIndex;
    if (pool->usedChunks < pool->chunkCount) {
      if (pool->buffer == nullptr && !pool->obtainChunkArea()) {
        return nullptr;
      }
      void* chunk = pool->freeList;
      pool->freeList = loadChunkLink(chunk);
      ++pool->usedChunks;
      return chunk;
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
  addPoolWithSpace(pool);
  return true;
}

ChunkPool* PoolGroup::takePoolWithSpace() noexcept {
  ChunkPool* pool = withSpace;
  if (pool != nullptr && pool->usedChunks + 1 >= pool->chunkCount) {
    pool->onSpaceList = false;
    withSpace = pool->nextWithSpace;
  }
  return pool;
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
  unsigned gross = 0;
  for (std::int32_t c = 0; c < classCount; ++c) {
    PoolGroup& group = groups[c];
    group = PoolGroup{};
    const auto classValue = static_cast<unsigned>(sizeClassTable[c]);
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
      group.pools[0] = pool;
      group.addPoolWithSpace(pool);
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
    ++group->first->liveChunks;
  }
  return chunk;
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

void ChunkPools::freeFailed() noexcept {
  reportFatalMemoryError("memory.dll: chunkPools::free fails, should not come here!");
}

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
    const ChunkPool* first = groups[c].first;
    const auto live = static_cast<unsigned>(first != nullptr ? first->liveChunks : 0);
    out += std::sprintf(out, "%-*u", kColumn, live);
  }
  out += std::sprintf(out, "\n");
  return out;
}

}  // namespace vesk::orl::memory
