// The per-block tables' storage, and the walks over all of them: counting,
// copying and collecting the live blocks for a dump or a snapshot.
#include "diag/tracking/block_tables.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "diag/tracking/blocks_file.h"
#include "diag/tracking/sampling.h"
#include "diag/tracking/tracker.h"

namespace vesk::orl::memory::tracking {

BlockTable<BlockRecord> pooledBlocks;
std::atomic<BlockRecord*> slotsHint{nullptr};
std::atomic<std::size_t> maskHint{0};
HeapShard heapShards[kHeapShards];

void prefetchSlot(const void* block) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  if (BlockRecord* slots = slotsHint.load(std::memory_order_relaxed)) {
    __builtin_prefetch(slots + slotOf(address, maskHint.load(std::memory_order_relaxed)), 1);
  }
}

std::size_t liveBlockRecords() noexcept {
  std::size_t records = pooledBlocks.count;
  for (HeapShard& shard : heapShards) {
    ShardGuard locked(shard);
    records += shard.table.count;
  }
  return records;
}

namespace {

// Every live block of the table that has a site, into blocks (room of them,
// and the entry past the last written over). Without a branch on each slot,
// which half of them would mispredict: every slot is written at count and
// counted only when it holds a block with a site. Ends at the table's last
// record.
template <typename Record>
std::size_t collectTable(const Record* slots, std::size_t capacity, std::size_t records,
                         BlockGroup* blocks, std::size_t count, std::size_t room) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < capacity && seen < records && count < room; ++i) {
    const Record& record = slots[i];
    const bool live = inUse(record);
    BlockGroup& block = blocks[count];
    block.site = recordSite(record);
    block.size = recordSize(record);
    block.first = recordFrame(record);
    // A sampled block stands for as many blocks as its site counts it.
    block.count = sampleInterval.bytes != 0 ? sampleWeight(block.size).blocks : 1;
    seen += live ? 1 : 0;
    count += live && block.site != 0 ? 1 : 0;
  }
  return count;
}

// A table in a copy of the per-block tables: this header, then its slots.
struct CopiedTable {
  std::uint64_t heap;  // 0: the pooled blocks' table
  std::uint64_t capacity;
  std::uint64_t records;
};

template <typename Record>
std::size_t copiedBytes(std::size_t capacity) noexcept {
  return sizeof(CopiedTable) + capacity * sizeof(Record);
}

}  // namespace

std::size_t collectLiveBlocks(BlockGroup* blocks, std::size_t room) noexcept {
  std::size_t count = collectTable(pooledBlocks.slots, pooledBlocks.capacity, pooledBlocks.count,
                                   blocks, 0, room);
  for (HeapShard& shard : heapShards) {
    ShardGuard locked(shard);
    count = collectTable(shard.table.slots, shard.table.capacity, shard.table.count, blocks, count,
                         room);
  }
  return count;
}

std::size_t blockTablesBytes() noexcept {
  std::size_t bytes = copiedBytes<BlockRecord>(pooledBlocks.capacity);
  for (HeapShard& shard : heapShards) {
    ShardGuard locked(shard);
    bytes += shard.table.count > 0 ? copiedBytes<HeapRecord>(shard.table.capacity) : 0;
  }
  return bytes;
}

std::size_t copyBlockTables(unsigned char* raw, std::size_t room) noexcept {
  std::size_t used = 0;
  const auto append = [&](std::uint64_t heap, const auto& table) noexcept {
    using Record = std::remove_cvref_t<decltype(*table.slots)>;
    const std::size_t bytes = copiedBytes<Record>(table.capacity);
    if (used + bytes > room) {
      return false;
    }
    const CopiedTable header{heap, table.capacity, table.count};
    std::memcpy(raw + used, &header, sizeof header);
    if (table.capacity > 0) {
      std::memcpy(raw + used + sizeof header, static_cast<const void*>(table.slots),
                  table.capacity * sizeof(Record));
    }
    used += bytes;
    return true;
  };
  if (!append(0, pooledBlocks)) {
    return 0;
  }
  for (HeapShard& shard : heapShards) {
    ShardGuard locked(shard);
    if (shard.table.count > 0 && !append(1, shard.table)) {
      return 0;  // a shard grew since it was measured
    }
  }
  return used;
}

std::size_t copiedBlockRecords(const unsigned char* raw, std::size_t bytes) noexcept {
  std::size_t records = 0;
  for (std::size_t at = 0; at < bytes;) {
    CopiedTable header{};
    std::memcpy(&header, raw + at, sizeof header);
    records += header.records;
    at += header.heap != 0 ? copiedBytes<HeapRecord>(header.capacity)
                           : copiedBytes<BlockRecord>(header.capacity);
  }
  return records;
}

std::size_t collectCopiedBlocks(const unsigned char* raw, std::size_t bytes, BlockGroup* blocks,
                                std::size_t room) noexcept {
  std::size_t count = 0;
  for (std::size_t at = 0; at < bytes;) {
    CopiedTable header{};
    std::memcpy(&header, raw + at, sizeof header);
    const unsigned char* slots = raw + at + sizeof header;
    if (header.heap != 0) {
      count = collectTable(reinterpret_cast<const HeapRecord*>(slots), header.capacity,
                           header.records, blocks, count, room);
      at += copiedBytes<HeapRecord>(header.capacity);
    } else {
      count = collectTable(reinterpret_cast<const BlockRecord*>(slots), header.capacity,
                           header.records, blocks, count, room);
      at += copiedBytes<BlockRecord>(header.capacity);
    }
  }
  return count;
}

void releaseBlockTables() noexcept {
  slotsHint.store(nullptr, std::memory_order_relaxed);
  releaseBlockTable(pooledBlocks);
  for (HeapShard& shard : heapShards) {
    ShardGuard locked(shard);
    releaseBlockTable(shard.table);
  }
}

}  // namespace vesk::orl::memory::tracking
