// The per-block tables: a record for each live block, found by its address;
// the loading thread's pooled blocks in one table, heap blocks in shards.
#ifndef MEMORYDLL_DIAG_TRACKING_BLOCK_TABLES_H
#define MEMORYDLL_DIAG_TRACKING_BLOCK_TABLES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "alloc/block_header.h"
#include "diag/tracking/lock_order.h"
#include "diag/tracking/platform.h"
#include "diag/tracking/site_index.h"
#include "platform/compiler.h"
#include "platform/runtime_heap.h"
#include "stats/identifier_registry.h"

// Hidden, as in tracker.h.
#if defined(__ELF__)
#pragma GCC visibility push(hidden)
#endif

namespace vesk::orl::memory::tracking {

// A pooled block's record, 16 bytes: the table is as large as the host's live
// set of blocks, so every byte here counts against the host's own memory and
// cache. The block holds at most 84 bytes, so its size takes 7 bits; the
// visual frame that made it takes 32, exact over any run: on 64-bit targets
// its top 8 bits ride in the address's top byte, which user-space addresses
// leave clear (below 2^56 on x86-64 even with 5-level paging, below 2^47 on
// Windows x64); on 32-bit targets the word beside the address is free. A
// block whose address would not fit is served and not recorded, as when the
// table cannot grow.
constexpr int kPooledSizeBits = 7;
static_assert(kLargestPooledSize < (1u << kPooledSizeBits));

// The other packed fields, each as wide as the limit it must hold: a trace
// identifier's index + 1 (0: none), an index in the site list, a heap block's
// size, and the visual frame, whole.
constexpr int kTraceBits = 12;
constexpr int kSiteBits = 21;
constexpr int kHeapSizeBits = 30;
static_assert(static_cast<std::uint32_t>(maxIdentifiers) < (1u << kTraceBits),
              "every trace identifier's index + 1 fits a record");
static_assert(kMostSites < (1u << kSiteBits), "every site's index fits a record");
static_assert(BlockHeader::kMaxHeapGrossSize - BlockHeader::kBytes < (1u << kHeapSizeBits),
              "the largest heap block's size fits its record");

#if UINTPTR_MAX > 0xFFFFFFFFu
// The second word is packed by hand: as bit-fields, the compiler stores a new
// record piecemeal, reading the slot's old contents back first. A pooled
// block is 4-byte aligned (it follows a 4-byte header in a chunk that is), so
// the address's bit 0 is free too.
struct BlockRecord {
  // The address; bit 0: the block's site no longer counts it (a traced
  // reset); above the address, the frame's top byte. 0: the slot is free.
  std::uint64_t tagged;
  // From bit 0: the size (7 bits); the trace identifier index + 1, 0 for none
  // (12); the index in siteList, 0 when none was had (21); the frame's low 24
  // bits.
  std::uint64_t fields;
};
constexpr int kAddressBits = 56;
static_assert(64 - kAddressBits + 24 == 32, "the frame's two parts make 32 bits");
static_assert(kPooledSizeBits + kTraceBits + kSiteBits + 24 == 64, "the fields fill the word");
constexpr std::uint64_t kAddressMask = ((std::uint64_t{1} << kAddressBits) - 1) & ~std::uint64_t{1};
constexpr std::uint64_t kDetached = 1;
constexpr int kTraceShift = kPooledSizeBits;
constexpr int kSiteShift = kTraceShift + kTraceBits;
constexpr int kFrameShift = kSiteShift + kSiteBits;
constexpr std::uint64_t kSiteField = ((std::uint64_t{1} << kSiteBits) - 1) << kSiteShift;

MEMORYDLL_ALWAYS_INLINE std::uintptr_t recordAddress(const BlockRecord& r) noexcept {
  return static_cast<std::uintptr_t>(r.tagged & kAddressMask);
}
MEMORYDLL_ALWAYS_INLINE std::uint32_t recordSize(const BlockRecord& r) noexcept {
  return static_cast<std::uint32_t>(r.fields & ((1u << kPooledSizeBits) - 1));
}
MEMORYDLL_ALWAYS_INLINE std::uint32_t recordTrace(const BlockRecord& r) noexcept {
  return static_cast<std::uint32_t>(r.fields >> kTraceShift) & ((1u << kTraceBits) - 1);
}
MEMORYDLL_ALWAYS_INLINE std::uint32_t recordSite(const BlockRecord& r) noexcept {
  return static_cast<std::uint32_t>((r.fields & kSiteField) >> kSiteShift);
}
MEMORYDLL_ALWAYS_INLINE bool detached(const BlockRecord& r) noexcept {
  return (r.tagged & kDetached) != 0;
}
MEMORYDLL_ALWAYS_INLINE void detach(BlockRecord& r) noexcept { r.tagged |= kDetached; }
MEMORYDLL_ALWAYS_INLINE std::int32_t recordFrame(const BlockRecord& r) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(r.tagged >> kAddressBits) << 24 |
                                   static_cast<std::uint32_t>(r.fields >> kFrameShift));
}
// On x86-64 no user-space address reaches the top byte, and the pools' are
// the runtime heap's own, which tags none; elsewhere (a heap that tags its
// pointers) it is asked.
MEMORYDLL_ALWAYS_INLINE bool addressFits([[maybe_unused]] std::uintptr_t address) noexcept {
#if defined(__x86_64__) || defined(_M_X64)
  return true;
#else
  return (address & ~(kAddressMask | kDetached)) == 0;
#endif
}
MEMORYDLL_ALWAYS_INLINE bool inUse(const BlockRecord& r) noexcept { return r.tagged != 0; }
MEMORYDLL_ALWAYS_INLINE void clearRecord(BlockRecord& r) noexcept { r.tagged = 0; }
MEMORYDLL_ALWAYS_INLINE BlockRecord makeBlockRecord(std::uintptr_t address, std::uint32_t size,
                                                    std::uint32_t traceReference,
                                                    std::uint32_t site,
                                                    std::int32_t frame) noexcept {
  const auto bits = static_cast<std::uint32_t>(frame);
  return BlockRecord{address | static_cast<std::uint64_t>(bits >> 24) << kAddressBits,
                     size | static_cast<std::uint64_t>(traceReference) << kTraceShift |
                         static_cast<std::uint64_t>(site) << kSiteShift |
                         static_cast<std::uint64_t>(bits & 0xFFFFFFu) << kFrameShift};
}
#else
struct BlockRecord {
  std::uint32_t address;  // 0: the slot is free
  std::int32_t frame;
  std::uint64_t size : kPooledSizeBits;
  std::uint64_t traceReference : kTraceBits;
  std::uint64_t site : kSiteBits;
  std::uint64_t detached : 1;  // the site no longer counts the block (a traced reset)
};

MEMORYDLL_ALWAYS_INLINE std::uintptr_t recordAddress(const BlockRecord& r) noexcept {
  return r.address;
}
MEMORYDLL_ALWAYS_INLINE std::int32_t recordFrame(const BlockRecord& r) noexcept { return r.frame; }
MEMORYDLL_ALWAYS_INLINE bool addressFits(std::uintptr_t /*address*/) noexcept { return true; }
MEMORYDLL_ALWAYS_INLINE bool inUse(const BlockRecord& r) noexcept { return r.address != 0; }
MEMORYDLL_ALWAYS_INLINE void clearRecord(BlockRecord& r) noexcept { r.address = 0; }
MEMORYDLL_ALWAYS_INLINE BlockRecord makeBlockRecord(std::uintptr_t address, std::uint32_t size,
                                                    std::uint32_t traceReference,
                                                    std::uint32_t site,
                                                    std::int32_t frame) noexcept {
  return BlockRecord{address, frame, size, traceReference, site, 0};
}
#endif

static_assert(sizeof(BlockRecord) == 16);

// The fields that the walks over either table read, for records of
// bit-fields (the heap's, and the 32-bit targets' pooled ones).
template <typename Record>
MEMORYDLL_ALWAYS_INLINE std::uint32_t recordSize(const Record& r) noexcept {
  return static_cast<std::uint32_t>(r.size);
}
template <typename Record>
MEMORYDLL_ALWAYS_INLINE std::uint32_t recordTrace(const Record& r) noexcept {
  return static_cast<std::uint32_t>(r.traceReference);
}
template <typename Record>
MEMORYDLL_ALWAYS_INLINE std::uint32_t recordSite(const Record& r) noexcept {
  return static_cast<std::uint32_t>(r.site);
}
template <typename Record>
MEMORYDLL_ALWAYS_INLINE bool detached(const Record& r) noexcept {
  return r.detached != 0;
}
template <typename Record>
MEMORYDLL_ALWAYS_INLINE void detach(Record& r) noexcept {
  r.detached = 1;
}
// The site that the block's release takes its counts back from: 0 for none.
template <typename Record>
MEMORYDLL_ALWAYS_INLINE std::uint32_t countingSite(const Record& r) noexcept {
  return detached(r) ? 0 : recordSite(r);
}

// Open addressing with linear probing; the capacity is a power of two and at
// most three quarters of the slots are in use.
template <typename Record>
struct BlockTable {
  Record* slots = nullptr;
  std::size_t capacity = 0;
  std::size_t count = 0;
};

// The loading thread's pooled blocks, under trackingLock.
extern BlockTable<BlockRecord> pooledBlocks;

// The table as last laid out, read without the lock: only to fetch a block's
// slot into the cache while the stack is taken. A stale pair fetches a line
// that is not needed, which costs nothing else; a prefetch never faults.
extern std::atomic<BlockRecord*> slotsHint;
extern std::atomic<std::size_t> maskHint;

void prefetchSlot(const void* block) noexcept;

inline std::size_t slotOf(std::uintptr_t address, std::size_t mask) noexcept {
  // Multiplicative hashing, the top bits: blocks of one pool sit 8 bytes
  // apart, and slots in address order would make them one long probe run
  // that every insert and every backward shift walks to its end.
  const int bits = __builtin_ctzll(static_cast<unsigned long long>(mask) + 1);
  const std::uint64_t spread = static_cast<std::uint64_t>(address >> 3) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(spread >> (64 - bits));
}

// Internal to each file that uses them, as when they all were in one: a
// template called once is then inlined into its caller, as the hot paths
// expect.
namespace {

template <typename Record>
void placeRecord(Record* slots, std::size_t mask, const Record& record) noexcept {
  std::size_t i = slotOf(recordAddress(record), mask);
  while (inUse(slots[i])) {
    i = (i + 1) & mask;
  }
  slots[i] = record;
}

// Room for one more record; false when the heap refuses a larger table.
template <typename Record>
bool reserveBlockSlot(BlockTable<Record>& table) noexcept {
  if ((table.count + 1) * 4 <= table.capacity * 3) {
    return true;
  }
  const std::size_t capacity = table.capacity == 0 ? 4096 : table.capacity * 2;
  auto* slots = static_cast<Record*>(heapAlloc(capacity * sizeof(Record), HeapUse::Bookkeeping));
  if (slots == nullptr) {
    return false;
  }
  std::memset(static_cast<void*>(slots), 0, capacity * sizeof(Record));
  for (std::size_t i = 0; i < table.capacity; ++i) {
    if (inUse(table.slots[i])) {
      placeRecord(slots, capacity - 1, table.slots[i]);
    }
  }
  heapFree(table.slots);
  table.slots = slots;
  table.capacity = capacity;
  return true;
}

template <typename Record>
void addRecord(BlockTable<Record>& table, const Record& record) noexcept {
  placeRecord(table.slots, table.capacity - 1, record);
  ++table.count;
}

// The block's record; null when it has none.
template <typename Record>
Record* findBlockRecord(BlockTable<Record>& table, std::uintptr_t address) noexcept {
  if (table.capacity == 0) {
    return nullptr;
  }
  const std::size_t mask = table.capacity - 1;
  for (std::size_t i = slotOf(address, mask); inUse(table.slots[i]); i = (i + 1) & mask) {
    if (recordAddress(table.slots[i]) == address) {
      return &table.slots[i];
    }
  }
  return nullptr;
}

// Removes the block's record into out; false when the block has none.
template <typename Record>
bool takeBlockRecord(BlockTable<Record>& table, std::uintptr_t address, Record& out) noexcept {
  Record* found = findBlockRecord(table, address);
  if (found == nullptr) {
    return false;
  }
  out = *found;
  Record* const slots = table.slots;
  const std::size_t mask = table.capacity - 1;
  // Backward-shift deletion: pull later members of the probe run into the
  // hole so that no look-up stops short of them.
  const auto i = static_cast<std::size_t>(found - slots);
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask; inUse(slots[j]); j = (j + 1) & mask) {
    const std::size_t home = slotOf(recordAddress(slots[j]), mask);
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      slots[hole] = slots[j];
      hole = j;
    }
  }
  clearRecord(slots[hole]);
  --table.count;
  return true;
}

template <typename Record>
void releaseBlockTable(BlockTable<Record>& table) noexcept {
  heapFree(table.slots);
  table = BlockTable<Record>{};
}

}  // namespace

// Heap blocks, from any thread, are recorded at once in a table sharded by
// the address's megabyte, each shard behind a lock of its own: the runtime
// heap serves each thread from an arena of its own, so threads seldom meet
// on a shard, and each address keeps the heap's own order of events (a block
// released on one thread and its address handed out again on another).
struct HeapRecord {
  std::uintptr_t address;  // 0: the slot is free
  std::uint64_t size : kHeapSizeBits;
  std::uint64_t traceReference : kTraceBits;
  std::uint64_t site : kSiteBits;
  std::uint64_t detached : 1;  // the site no longer counts the block (a traced reset)
  // The ring whose thread holds the allocation's counts back; 0 when they
  // were counted at once. A release from another ring must first see them
  // counted.
  std::uint32_t owner;
  std::int32_t frame;  // the visual frame that made the block
};

static_assert(sizeof(HeapRecord) <= 24);

MEMORYDLL_ALWAYS_INLINE std::uintptr_t recordAddress(const HeapRecord& r) noexcept {
  return r.address;
}
MEMORYDLL_ALWAYS_INLINE std::int32_t recordFrame(const HeapRecord& r) noexcept { return r.frame; }
MEMORYDLL_ALWAYS_INLINE bool inUse(const HeapRecord& r) noexcept { return r.address != 0; }
MEMORYDLL_ALWAYS_INLINE void clearRecord(HeapRecord& r) noexcept { r.address = 0; }

class ShardLock {
 public:
  void lock() noexcept {
    enteringRank(LockRank::kShard);
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) {
        platform::yieldThread();
      }
    }
  }
  void unlock() noexcept {
    held_.store(false, std::memory_order_release);
    leftRank(LockRank::kShard);
  }

 private:
  std::atomic<bool> held_{false};
};

struct alignas(64) HeapShard {
  ShardLock lock;
  BlockTable<HeapRecord> table;
};

constexpr int kHeapShardBits = 6;
constexpr int kHeapShards = 1 << kHeapShardBits;
extern HeapShard heapShards[kHeapShards];

inline HeapShard& shardOf(std::uintptr_t address) noexcept {
  const std::uint64_t megabyte = static_cast<std::uint64_t>(address >> 20);
  return heapShards[(megabyte * 0x9E3779B97F4A7C15ull) >> (64 - kHeapShardBits)];
}

class ShardGuard {
 public:
  explicit ShardGuard(HeapShard& shard) noexcept : shard_(shard) { shard_.lock.lock(); }
  ~ShardGuard() { shard_.lock.unlock(); }
  ShardGuard(const ShardGuard&) = delete;
  ShardGuard& operator=(const ShardGuard&) = delete;

 private:
  HeapShard& shard_;
};

// At unload: every table's slots go back to the heap.
void releaseBlockTables() noexcept;

}  // namespace vesk::orl::memory::tracking

#if defined(__ELF__)
#pragma GCC visibility pop
#endif

#endif  // MEMORYDLL_DIAG_TRACKING_BLOCK_TABLES_H
