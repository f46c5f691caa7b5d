// Recording every allocation and release of the tracking build: the size
// histogram, the live totals, the allocation site and the calling thread's
// trace identifier. What is remembered per block lives in a table keyed by
// the block's address, beside the block: headers, pools and routing are the
// final build's.
#include "diag/tracking/tracker.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "alloc/block_header.h"
#include "alloc/entry_points.h"
#include "alloc/failure.h"
#include "diag/alloc_site_table.h"
#include "diag/trace_stack.h"
#include "diag/tracking.h"
#include "diag/tracking/blocks_file.h"
#include "diag/tracking/platform.h"
#include "diag/tracking/sampling.h"
#include "diag/tracking/snapshots.h"
#include "diag/tracking/timeline.h"
#include "memory/MemoryDll.h"
#include "platform/compiler.h"
#include "platform/runtime_heap.h"
#include "stats/histogram.h"
#include "stats/identifier_registry.h"

namespace vesk::orl::memory::tracking {

constinit TrackingLock trackingLock;
LiveTotals liveTotals{};
Shortfall shortfall{};

#if !defined(MEMORYDLL_TRACKING_LOCK_MUTEX)
void TrackingLock::lock() noexcept {
  while (held_.exchange(true, std::memory_order_acquire)) {
    while (held_.load(std::memory_order_relaxed)) {
      platform::yieldThread();
    }
  }
}
#endif

namespace {

// Deepest stack kept per site.
constexpr int kSiteFrames = 32;
constexpr int kSiteBuckets = 16384;

// --- the calling thread's trace identifiers and pending stack ---------------

struct ThreadTraceStack {
  std::int32_t top;
  std::int32_t levels[kTraceStackLevels];
};
thread_local constinit ThreadTraceStack threadTraces{-1, {}};
// The loading thread's own, outside thread-local storage, whose look-up in a
// library loaded at run time is a call on every allocation.
ThreadTraceStack loadingThreadTraces{-1, {}};

// The thread that serves the pools: it holds its events back (see below).
MEMORYDLL_ALWAYS_INLINE bool holdsEventsBack() noexcept {
  return os::threadToken() == pooledPathOwner.load(std::memory_order_relaxed);
}

MEMORYDLL_ALWAYS_INLINE ThreadTraceStack& callerTraces(bool loadingThread) noexcept {
  return loadingThread ? loadingThreadTraces : threadTraces;
}

MEMORYDLL_ALWAYS_INLINE int currentThreadTrace(bool loadingThread) noexcept {
  const ThreadTraceStack& stack = callerTraces(loadingThread);
  return stack.top >= 0 ? stack.levels[stack.top] : -1;
}

// --- per-block records --------------------------------------------------------

// The visual frame where a heap block's record is made at once, outside the
// lock; it only ever changes under the lock.
MEMORYDLL_ALWAYS_INLINE std::int32_t currentVisualFrame() noexcept {
  return std::atomic_ref<std::int32_t>(visualFrameNumber).load(std::memory_order_relaxed);
}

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
constexpr std::uint64_t kAddressMask = ((std::uint64_t{1} << kAddressBits) - 1) & ~std::uint64_t{1};
constexpr std::uint64_t kDetached = 1;
constexpr int kTraceShift = kPooledSizeBits;
constexpr int kSiteShift = kTraceShift + 12;
constexpr int kFrameShift = kSiteShift + 21;
constexpr std::uint64_t kSiteField = ((std::uint64_t{1} << 21) - 1) << kSiteShift;

MEMORYDLL_ALWAYS_INLINE std::uintptr_t recordAddress(const BlockRecord& r) noexcept {
  return static_cast<std::uintptr_t>(r.tagged & kAddressMask);
}
MEMORYDLL_ALWAYS_INLINE std::uint32_t recordSize(const BlockRecord& r) noexcept {
  return static_cast<std::uint32_t>(r.fields & ((1u << kPooledSizeBits) - 1));
}
MEMORYDLL_ALWAYS_INLINE std::uint32_t recordTrace(const BlockRecord& r) noexcept {
  return static_cast<std::uint32_t>(r.fields >> kTraceShift) & 0xFFFu;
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
  std::uint64_t traceReference : 12;
  std::uint64_t site : 21;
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

// Sites by the tracking index the records carry; entry 0 stays null.
constexpr std::uint32_t kMostSites = (1u << 21) - 1;
AllocInfo** siteList = nullptr;
std::uint32_t siteCount = 1;
std::uint32_t siteCapacity = 0;

// The site's index, given on first use; 0 when the list cannot grow.
std::uint32_t siteIndexOf(AllocInfo& site) noexcept {
  if (site.trackingIndex != 0) {
    return site.trackingIndex;
  }
  if (siteCount >= siteCapacity) {
    const std::uint32_t capacity = siteCapacity == 0 ? 1024 : siteCapacity * 2;
    if (siteCount > kMostSites) {
      return 0;
    }
    auto* grown =
        static_cast<AllocInfo**>(heapAlloc(capacity * sizeof(AllocInfo*), HeapUse::Bookkeeping));
    if (grown == nullptr) {
      return 0;
    }
    if (siteList != nullptr) {
      std::memcpy(grown, siteList, siteCount * sizeof(AllocInfo*));
    }
    grown[0] = nullptr;
    heapFree(siteList);
    siteList = grown;
    siteCapacity = capacity;
  }
  siteList[siteCount] = &site;
  site.trackingIndex = siteCount;
  return siteCount++;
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
BlockTable<BlockRecord> pooledBlocks;

// The table as last laid out, read without the lock: only to fetch a block's
// slot into the cache while the stack is taken. A stale pair fetches a line
// that is not needed, which costs nothing else; a prefetch never faults.
std::atomic<BlockRecord*> slotsHint{nullptr};
std::atomic<std::size_t> maskHint{0};

std::size_t slotOf(std::uintptr_t address, std::size_t mask) noexcept;

void prefetchSlot(const void* block) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  if (BlockRecord* slots = slotsHint.load(std::memory_order_relaxed)) {
    __builtin_prefetch(slots + slotOf(address, maskHint.load(std::memory_order_relaxed)), 1);
  }
}

std::size_t slotOf(std::uintptr_t address, std::size_t mask) noexcept {
  // Multiplicative hashing, the top bits: blocks of one pool sit 8 bytes
  // apart, and slots in address order would make them one long probe run
  // that every insert and every backward shift walks to its end.
  const int bits = __builtin_ctzll(static_cast<unsigned long long>(mask) + 1);
  const std::uint64_t spread = static_cast<std::uint64_t>(address >> 3) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(spread >> (64 - bits));
}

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

// Heap blocks, from any thread, are recorded at once in a table sharded by
// the address's megabyte, each shard behind a lock of its own: the runtime
// heap serves each thread from an arena of its own, so threads seldom meet
// on a shard, and each address keeps the heap's own order of events (a block
// released on one thread and its address handed out again on another).
struct HeapRecord {
  std::uintptr_t address;  // 0: the slot is free
  std::uint64_t size : 30;
  std::uint64_t traceReference : 12;
  std::uint64_t site : 21;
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
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) {
        platform::yieldThread();
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct alignas(64) HeapShard {
  ShardLock lock;
  BlockTable<HeapRecord> table;
};

constexpr int kHeapShardBits = 6;
constexpr int kHeapShards = 1 << kHeapShardBits;
HeapShard heapShards[kHeapShards];

HeapShard& shardOf(std::uintptr_t address) noexcept {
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

// --- the module list ------------------------------------------------------------

ModuleRecord* modules = nullptr;
std::size_t moduleCount = 0;
std::size_t moduleCapacity = 0;

void addModule(void* /*context*/, std::uintptr_t base, std::uintptr_t size, const char* path) {
  TrackingGuard guard;
  for (std::size_t i = 0; i < moduleCount; ++i) {
    if (modules[i].base == base && std::strcmp(modules[i].path, path) == 0) {
      modules[i].size = size;
      return;
    }
  }
  if (moduleCount == moduleCapacity) {
    const std::size_t capacity = moduleCapacity == 0 ? 64 : moduleCapacity * 2;
    auto* grown = static_cast<ModuleRecord*>(
        heapAlloc(capacity * sizeof(ModuleRecord), HeapUse::Bookkeeping));
    if (grown == nullptr) {
      ++shortfall.modulesNotListed;
      return;
    }
    if (moduleCount > 0) {
      std::memcpy(grown, modules, moduleCount * sizeof(ModuleRecord));
    }
    heapFree(modules);
    modules = grown;
    moduleCapacity = capacity;
  }
  const std::size_t length = std::strlen(path);
  auto* copy = static_cast<char*>(heapAlloc(length + 1, HeapUse::Bookkeeping));
  if (copy == nullptr) {
    ++shortfall.modulesNotListed;
    return;
  }
  std::memcpy(copy, path, length + 1);
  modules[moduleCount++] = ModuleRecord{base, size, copy};
}

void releaseModules() noexcept {
  for (std::size_t i = 0; i < moduleCount; ++i) {
    heapFree(modules[i].path);
  }
  heapFree(modules);
  modules = nullptr;
  moduleCount = 0;
  moduleCapacity = 0;
}

// Set at unload: the tables are gone and nothing more is recorded. Read
// under a shard's lock too, by every thread on every event: a line of its
// own, so that no write under the tracking lock (the live totals) takes it
// from the other cores.
alignas(64) std::atomic<bool> unloaded{false};

std::uint64_t loadedAt = 0;  // platform::monotonicNanoseconds() at load

}  // namespace

AllocInfo* const* sitesByIndex(std::uint32_t& count) noexcept {
  count = siteList != nullptr ? siteCount : 0;
  return siteList;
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

std::uint64_t sinceLoad(std::uint64_t now) noexcept { return now - loadedAt; }

namespace {

// The file that MEMORYDLL_TIMELINE names; false when none is named.
bool timelinePath(char* path, std::size_t capacity) noexcept {
  return platform::environmentValue("MEMORYDLL_TIMELINE", path, capacity);
}

// Under trackingLock, with the rings applied: every live block that has a
// site, from the per-block tables, into the blocks file beside the timeline.
// Without room to sort them no file is left there, rather than one of an
// earlier dump that no longer matches the timeline.
void writeBlocksBeside(const char* timeline) noexcept {
  char path[1100];
  if (std::snprintf(path, sizeof path, "%s.blocks", timeline) >= static_cast<int>(sizeof path)) {
    return;
  }
  const std::size_t room = liveBlockRecords();
  // Other threads may add heap blocks meanwhile; those past the room counted
  // here are left out, as blocks made after the dump.
  auto* blocks = static_cast<BlockGroup*>(heapAlloc((room + 1) * sizeof(BlockGroup),
                                                     HeapUse::Bookkeeping));
  if (blocks == nullptr) {
    ++shortfall.blocksFilesNotWritten;
    std::remove(path);
    return;
  }
  const std::size_t count = collectLiveBlocks(blocks, room);
  writeBlocksFile(path, visualFrameNumber, blocks, count, siteList, siteCount);
  heapFree(blocks);
}

// Where the frame numbers have moved on since the site last counted, its
// per-frame counts restart here, so a frame's first allocation is counted in
// that frame and not in the one before.
void restartFrameCounts(AllocInfo& site) noexcept {
  if (site.visualFrameStamp != visualFrameNumber) {
    site.visualFrameNumAllocs = 0;
    site.visualFrameStamp = visualFrameNumber;
  }
  if (site.physicFrameStamp != physicFrameNumber) {
    site.physicFrameNumAllocs = 0;
    site.physicFrameStamp = physicFrameNumber;
  }
}

MEMORYDLL_ALWAYS_INLINE int takeStack(CallFrame* frames) noexcept {
#if defined(MEMORYDLL_FAULT_INJECTION)
  // Test builds link the library into the test program, whose own frames the
  // capture leaves out; tests choose the frames instead.
  if (callStackCapture != nullptr) {
    const int depth = callStackCapture(frames, kSiteFrames, 0);
    return depth < 0 ? 0 : depth;
  }
#endif
  // Walked here, inlined into zm_malloc: the walk then passes one frame of
  // the library's own instead of three, a fifth of the frames of a shallow
  // host stack.
  if (platform::RawWalk walk = platform::rawWalk) {
    void* raw[kSiteFrames + 16];
    const int depth = walk(raw, kSiteFrames + 16);
    return platform::keepCallerFrames(raw, depth, platform::ownCodeBase, platform::ownCodeSize,
                                      frames, kSiteFrames);
  }
  return platform::captureCallerFrames(frames, kSiteFrames);
}

// The figures the blocks file gives beside the report's; the peak restarts at
// peak.
void clearTemporaryCounts(AllocInfo& site, std::int32_t peak) noexcept {
  site.allocations = 0;
  site.temporary = 0;
  site.peakTemporaryPerFrame = peak;
}

bool tracedSite(const AllocInfo& site) noexcept {
  return site.identifierIndex >= 0 && site.identifierIndex < traceIdentifierRegistry.recordCount;
}

}  // namespace

// --- the hooks ---------------------------------------------------------------------

int captureFrames(CallFrame* frameBuffer, int maxDepth) noexcept {
  return platform::captureCallerFrames(frameBuffer, maxDepth);
}

namespace {

// --- events the threads hold back ---------------------------------------------

// A thread records its events without the tracking lock or any
// read-modify-write: into a ring of its own, by plain stores and a release
// store of the head. Every reader applies every ring, each in order, before
// anything else it does, and a thread that takes the lock for an event of its
// own first applies its own ring, so that every reader sees every event that
// happened before it, and for a host of one thread each table
// comes out as if every event had been applied as it happened. Of several
// threads only the sums are exact at every reader: the rings are applied one
// after another, so peaks may differ by how concurrent events interleave.
//
// The loading thread's pooled blocks are recorded when their events are
// applied: they are allocated and released on that thread only. Heap blocks
// are recorded at once in their shard, and only their counts are held back;
// their releases carry the record's site and size.
enum EventKind : std::uint8_t {
  kPooledAllocation,
  kPooledRelease,
  kHeapAllocation,
  kHeapRelease,    // address: the site's index; frame and trace: the record's
  kHeapUnrecorded,  // the block's shard could not grow
  // The sampled mode's blocks without a record: only the exact figures.
  // address: 1 for a pooled block.
  kUnsampledAllocation,
  kUnsampledRelease
};

struct HeldEvent {
  std::uintptr_t address;
  union {
    AllocInfo* site;      // allocations: the site's record, null when none could be had
    std::intptr_t frame;  // kHeapRelease: the visual frame that made the block
  };
  // Plain words rather than bit-fields: a thread writes them into the ring
  // one by one, which a bit-field would turn into reads.
  std::uint32_t size;
  std::uint8_t kind;
  std::int16_t trace;
};
static_assert(maxIdentifiers <= 32767, "a trace identifier index fits the event");

constexpr std::uint32_t kHeldEvents = 1024;  // a power of two

// A thread's sites by stack, so that a stack seen before needs no look-up
// under the lock. Site records live until unload.
struct KnownSite {
  AllocInfo* site;  // null: an empty entry
  std::uint32_t hash;
  std::uint32_t index;  // the site's tracking index; 0 when none was had
  std::int32_t depth;
  CallFrame frames[kSiteFrames];
};
constexpr std::uint32_t kKnownSiteBits = 6;

constexpr std::uint32_t kLoadingRing = 1;

struct Recorder {
  alignas(64) std::atomic<std::uint32_t> head;  // stored by the owning thread only
  std::uint32_t tailSeen;                       // the owning thread's last look at tail
  alignas(64) std::atomic<std::uint32_t> tail;  // stored under trackingLock only
  HeldEvent events[kHeldEvents];
  KnownSite knownSites[1u << kKnownSiteBits];  // touched by the owning thread only
  Recorder* next;                              // in the list of other threads' rings
  std::uint32_t thread;                        // the id of the thread it serves
  // What a heap record names the ring by (0 names none): the loading
  // thread's is 1, other threads' are given when their rings are made.
  std::uint32_t id = kLoadingRing;
};

// The loading thread's, static: its events need no allocation ever.
constinit Recorder loadingRecorder{};

MEMORYDLL_ALWAYS_INLINE KnownSite& knownSiteFor(Recorder& recorder, std::uint32_t hash) noexcept {
  return recorder.knownSites[(hash * 0x9E3779B1u) >> (32 - kKnownSiteBits)];
}

MEMORYDLL_ALWAYS_INLINE bool sameStack(const CallFrame* a, const CallFrame* b, int depth) noexcept {
  for (int i = 0; i < depth; ++i) {
    if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

MEMORYDLL_ALWAYS_INLINE std::int32_t wrapAdd32(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// The sampled mode: the site counted the block once, as it is; it stands for
// more, so that the site's figures are unbiased estimates of the exact ones.
void weighSample(AllocInfo& site, std::uint32_t size, bool allocated) noexcept {
  const SampleWeight weight = sampleWeight(size);
  const std::int32_t blocks = weight.blocks - 1;
  const std::int32_t bytes = weight.bytes - static_cast<std::int32_t>(size);
  if (!allocated) {
    site.currentNumAllocs = wrapAdd32(site.currentNumAllocs, -blocks);
    site.currentTotalSize = wrapAdd32(site.currentTotalSize, -bytes);
    return;
  }
  site.currentNumAllocs = wrapAdd32(site.currentNumAllocs, blocks);
  site.currentTotalSize = wrapAdd32(site.currentTotalSize, bytes);
  site.visualFrameNumAllocs = wrapAdd32(site.visualFrameNumAllocs, blocks);
  site.physicFrameNumAllocs = wrapAdd32(site.physicFrameNumAllocs, blocks);
  site.allocations += static_cast<std::uint64_t>(blocks);
  const auto raise = [](std::int32_t& peak, std::int32_t value) noexcept {
    if (value > peak) {
      peak = value;
    }
  };
  raise(site.peakSize, site.currentTotalSize);
  raise(site.peakNumAllocs, site.currentNumAllocs);
  raise(site.peakVisualFrameNumAllocs, site.visualFrameNumAllocs);
  raise(site.peakPhysicFrameNumAllocs, site.physicFrameNumAllocs);
}

// Under trackingLock and histogramLock: everything but the block's record.
// True when the trace identifier counted it.
bool countAllocated(AllocInfo* site, std::uint32_t index, std::uint32_t size, bool pooled,
                    int trace) noexcept {
  const auto signedSize = static_cast<std::int32_t>(size);
  if (index != 0) {
    restartFrameCounts(*site);
    site->update(signedSize);
    ++site->allocations;
    if (sampleInterval.bytes != 0) {
      weighSample(*site, size, true);
    }
    // The site's tag follows this thread's own trace stack.
    site->identifierIndex = trace;
  } else if (hashSize > 0 && (site != nullptr || sampleInterval.bytes == 0)) {
    // (Sampled mode: a block left unsampled has no site to miss.)
    ++shortfall.withoutSite;
  }
  bool traced = false;
  if (IdentifierRecord* record = identifierRecordAt(traceIdentifierRegistry, trace)) {
    countAllocation(*record, signedSize);
    traced = true;
  }
  timelineAllocated(pooled, size);
  liveTotals.currentBytes =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(liveTotals.currentBytes) + size);
  liveTotals.accumulatedBytes += size;
  liveTotals.currentCount =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(liveTotals.currentCount) + 1u);
  liveTotals.accumulatedCount =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(liveTotals.accumulatedCount) + 1u);
  histogramAllocateHeld(size);
  return traced;
}

// A block of the site released in the visual frame that made it: every event
// reaches the tables before the frame that follows it begins, so the frame at
// hand is the release's.
// blocks: what the block stands for (more than 1 in the sampled mode).
void countTemporary(AllocInfo& site, std::int32_t frame, std::int32_t blocks) noexcept {
  if (frame != visualFrameNumber) {
    return;
  }
  if (site.temporaryFrameStamp != frame) {
    site.temporaryFrameStamp = frame;
    site.temporaryInFrame = 0;
  }
  site.temporary += static_cast<std::uint64_t>(blocks);
  site.temporaryInFrame += blocks;
  if (site.temporaryInFrame > site.peakTemporaryPerFrame) {
    site.peakTemporaryPerFrame = site.temporaryInFrame;
  }
}

// Under trackingLock and histogramLock; frame: the visual frame that made the
// block. Inlined into each of its three callers, the pooled release's above
// all.
MEMORYDLL_ALWAYS_INLINE void countReleased(std::uint32_t siteIndex, std::uint32_t size,
                                           bool pooled, std::uint32_t traceReference,
                                           std::int32_t frame) noexcept {
  const auto signedSize = static_cast<std::int32_t>(size);
  if (siteIndex != 0) {
    AllocInfo& site = *siteList[siteIndex];
    site.update(-signedSize);
    if (sampleInterval.bytes != 0) {
      weighSample(site, size, false);
    }
    countTemporary(site, frame, sampleInterval.bytes != 0 ? sampleWeight(size).blocks : 1);
  }
  if (traceReference > 0) {
    if (IdentifierRecord* traced =
            identifierRecordAt(traceIdentifierRegistry, static_cast<int>(traceReference) - 1)) {
      countRelease(*traced, signedSize);
    }
  }
  timelineReleased(pooled, size);
  liveTotals.currentBytes =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(liveTotals.currentBytes) - size);
  liveTotals.currentCount =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(liveTotals.currentCount) - 1u);
  histogramFreeHeld(size);
}

void countUnrecorded(std::uint32_t size, bool pooled) noexcept {
  // Served all the same; not recorded anywhere, so its release takes
  // nothing back, but the reports say how much went past.
  ++shortfall.unrecordedAllocations;
  shortfall.unrecordedBytes += size;
  // In the sampled mode a release finds the size in the block's header,
  // so the exact figures still count the block, as an unsampled one.
  if (sampleInterval.bytes != 0) {
    countAllocated(nullptr, 0, size, pooled, -1);
  }
}

// Under trackingLock and histogramLock.
void recordPooledAllocation(const HeldEvent& event) noexcept {
  if (!addressFits(event.address) || event.size > kLargestPooledSize ||
      !reserveBlockSlot(pooledBlocks)) {
    countUnrecorded(event.size, true);
    return;
  }
  const std::uint32_t index = event.site != nullptr ? siteIndexOf(*event.site) : 0;
  // Made whole after the counts, so that the record is put together in
  // registers and stored once.
  const bool traced = countAllocated(event.site, index, event.size, true, event.trace);
  addRecord(pooledBlocks,
            makeBlockRecord(event.address, event.size,
                            traced ? static_cast<std::uint32_t>(event.trace + 1) : 0, index,
                            visualFrameNumber));
  if (slotsHint.load(std::memory_order_relaxed) != pooledBlocks.slots) {
    slotsHint.store(pooledBlocks.slots, std::memory_order_relaxed);
    maskHint.store(pooledBlocks.capacity - 1, std::memory_order_relaxed);
  }
}

// Under trackingLock and histogramLock.
// size: the block's, from its header; the sampled mode counts it when the
// block has no record.
void recordPooledRelease(std::uintptr_t address, std::uint32_t size) noexcept {
  BlockRecord record{};
  if (takeBlockRecord(pooledBlocks, address, record)) {
    if (sampleInterval.bytes != 0) {
      unmarkRecorded(address);
    }
    countReleased(countingSite(record), recordSize(record), true, recordTrace(record),
                  recordFrame(record));
  } else if (sampleInterval.bytes != 0) {
    countReleased(0, size, true, 0, 0);
  }
}

// Under trackingLock and histogramLock.
void applyRing(Recorder& recorder) noexcept {
  const std::uint32_t tail = recorder.tail.load(std::memory_order_relaxed);
  const std::uint32_t head = recorder.head.load(std::memory_order_acquire);
  constexpr std::uint32_t kAhead = 16;
  constexpr std::size_t kFetchInsertsFrom = std::size_t{1} << 15;  // slots: 512 KiB
  // Between the events here nothing but these moves changes a chain, so a
  // site that the event before moved to the front is still there.
  const AllocInfo* inFront = nullptr;
  // An insert's probe lands on as random a line as a release's look-up, but
  // while the table stays in the cache, hashing ahead for it costs more than
  // it saves.
  const bool fetchInserts = pooledBlocks.capacity >= kFetchInsertsFrom;
  for (std::uint32_t i = tail; i != head; ++i) {
    if (head - i > kAhead) {
      const HeldEvent& ahead = recorder.events[(i + kAhead) % kHeldEvents];
      if (ahead.kind == kPooledRelease || (fetchInserts && ahead.kind == kPooledAllocation)) {
        prefetchSlot(reinterpret_cast<const void*>(ahead.address));
      }
    }
    const HeldEvent& event = recorder.events[i % kHeldEvents];
    switch (event.kind) {
      case kPooledRelease:
        recordPooledRelease(event.address, event.size);
        continue;
      case kHeapRelease:
        countReleased(static_cast<std::uint32_t>(event.address), event.size, false,
                      static_cast<std::uint32_t>(event.trace + 1),
                      static_cast<std::int32_t>(event.frame));
        continue;
      case kHeapUnrecorded:
        countUnrecorded(event.size, false);
        continue;
      case kUnsampledAllocation:
        countAllocated(nullptr, 0, event.size, event.address != 0, -1);
        continue;
      case kUnsampledRelease:
        countReleased(0, event.size, event.address != 0, 0, 0);
        continue;
      default:
        break;
    }
    if (event.site != nullptr && event.site != inFront) {
      moveAllocInfoToFront(*event.site);  // what the look-up's hit did
      inFront = event.site;
    }
    if (event.kind == kPooledAllocation) {
      recordPooledAllocation(event);
    } else {
      countAllocated(event.site, event.site != nullptr ? event.site->trackingIndex : 0, event.size,
                     false, event.trace);
    }
  }
  recorder.tail.store(head, std::memory_order_release);
}

// Other threads' rings, each made at the thread's first event and applied
// and released when the thread ends. A thread that cannot have one, or that
// ends and still allocates, records under the lock instead.
Recorder* threadRecorders = nullptr;  // under trackingLock
std::uint32_t nextRingId = kLoadingRing + 1;  // under trackingLock

// The thread records under the lock.
MEMORYDLL_ALWAYS_INLINE Recorder* noRecorder() noexcept {
  return reinterpret_cast<Recorder*>(std::uintptr_t{alignof(Recorder)});
}
thread_local constinit Recorder* threadRecorder = nullptr;

void endThreadRecorder(void* own) noexcept {
  auto* recorder = static_cast<Recorder*>(own);
  // Heard of on another thread (a fiber that carried the ring, deleted
  // there), the ring's own thread may still be writing into it: it stays in
  // the list, applied by every reader, until unload.
  if (recorder->thread != os::currentThreadId()) {
    return;
  }
  threadRecorder = noRecorder();
  TrackingGuard guard;
  for (Recorder** link = &threadRecorders; *link != nullptr; link = &(*link)->next) {
    if (*link == recorder) {
      *link = recorder->next;
      break;
    }
  }
  heapFree(recorder);
}

MEMORYDLL_NOINLINE Recorder* makeThreadRecorder() noexcept {
  threadRecorder = noRecorder();
  if (unloaded.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  auto* recorder = static_cast<Recorder*>(heapAlloc(sizeof(Recorder), HeapUse::Bookkeeping));
  if (recorder == nullptr) {
    return nullptr;
  }
  std::memset(static_cast<void*>(recorder), 0, sizeof(Recorder));
  recorder->thread = os::currentThreadId();
  if (!platform::watchThreadEnd(recorder)) {
    heapFree(recorder);
    return nullptr;
  }
  {
    TrackingGuard guard;
    recorder->next = threadRecorders;
    threadRecorders = recorder;
    // An id used again after 2^32 threads only applies a ring early, which
    // is always safe.
    recorder->id = nextRingId;
    nextRingId = nextRingId == UINT32_MAX ? kLoadingRing + 1 : nextRingId + 1;
  }
  threadRecorder = recorder;
  return recorder;
}

// The calling thread's ring; null where it records under the lock.
MEMORYDLL_ALWAYS_INLINE Recorder* recorderOf(bool loadingThread) noexcept {
  if (loadingThread) {
    return &loadingRecorder;
  }
  Recorder* recorder = threadRecorder;
  if (recorder == nullptr) {
    return makeThreadRecorder();
  }
  return recorder == noRecorder() ? nullptr : recorder;
}

// Under trackingLock: whether the ring holds events not applied yet.
bool pending(const Recorder& recorder) noexcept {
  return recorder.tail.load(std::memory_order_relaxed) !=
         recorder.head.load(std::memory_order_acquire);
}

// Under trackingLock: the loading thread's ring, then every other thread's.
template <typename Visit>
void forEachRing(Visit visit) noexcept {
  visit(loadingRecorder);
  for (Recorder* r = threadRecorders; r != nullptr; r = r->next) {
    visit(*r);
  }
}

// The applier is made when a ring first passes half full, never before. Once
// it cannot be had, or after unload, the rings are applied as they fill, by
// their own threads.
enum ApplierState : std::uint8_t { kApplierNone, kApplierRunning, kApplierRefused, kApplierGone };
std::atomic<std::uint8_t> applierState{kApplierNone};

// For MEMORYDLL_APPLIER_STATS: rings found full by their threads (under
// trackingLock) and the applier's CPU time when it stopped.
std::uint64_t ringsFoundFull = 0;
std::uint64_t applierCpuNanoseconds = 0;

// A ring found full: its thread applies it itself, and only it. Nothing in
// it depends on another ring's events: a release of a block whose counts
// wait in another ring is counted under the lock with that ring applied.
MEMORYDLL_NOINLINE void makeRoom(Recorder& recorder) noexcept {
  const bool applierRuns = applierState.load(std::memory_order_relaxed) == kApplierRunning;
  if (applierRuns) {
    platform::wakeApplier();
  }
  trackingLock.lock();
  ++ringsFoundFull;
  if (unloaded.load(std::memory_order_relaxed)) {
    recorder.tail.store(recorder.head.load(std::memory_order_relaxed), std::memory_order_release);
  } else if (applierRuns && recorder.tail.load(std::memory_order_relaxed) != recorder.tailSeen) {
    // The applier made room while the thread waited for the lock: the tables
    // stay in its cache rather than move to this thread's and back.
  } else {
    ScopedLock histogram(&histogramLock);
    applyRing(recorder);
  }
  recorder.tailSeen = recorder.tail.load(std::memory_order_relaxed);
  trackingLock.unlock();
}

// Under trackingLock: applies the ring of that id, if it is still one of the
// rings.
void applyRingOf(std::uint32_t ring) noexcept {
  if (ring == 0 || unloaded.load(std::memory_order_relaxed)) {
    return;
  }
  Recorder* found = nullptr;
  forEachRing([&](Recorder& recorder) noexcept {
    if (recorder.id == ring) {
      found = &recorder;
    }
  });
  if (found != nullptr && pending(*found)) {
    ScopedLock histogram(&histogramLock);
    applyRing(*found);
  }
}

// trackingLock for an event of the calling thread's, with the rings applied
// that it follows: the thread's own, and the one that holds back the counts
// of the block it releases. Every other ring is left for a reader, or for
// its own thread.
class RingGuard {
 public:
  explicit RingGuard(const Recorder* own, std::uint32_t owner = 0) noexcept {
    trackingLock.lock();
    const std::uint32_t ownId = own != nullptr ? own->id : 0;
    applyRingOf(ownId);
    if (owner != ownId) {
      applyRingOf(owner);
    }
  }
  ~RingGuard() { trackingLock.unlock(); }
  RingGuard(const RingGuard&) = delete;
  RingGuard& operator=(const RingGuard&) = delete;
};

// --- the applier: the library's own thread that applies the rings ---------------

std::atomic<bool> applierStopping{false};
// Held while the applier is made or stopped, and across a fork. Never held
// with trackingLock taken first.
constinit TrackingLock applierGate;

class Held {
 public:
  explicit Held(TrackingLock& lock) noexcept : lock_(lock) { lock_.lock(); }
  ~Held() { lock_.unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  TrackingLock& lock_;
};

// How long the applier sleeps after a round that found events, in case the
// host goes on at a pace that passes no half mark soon; after an empty round
// it sleeps until woken.
constexpr std::uint32_t kApplierTickMs = 5;

#if defined(MEMORYDLL_FAULT_INJECTION)
}  // namespace
bool refuseApplierThread = false;
namespace {
#endif

// One ring per stay under the lock, so that a thread whose ring is full
// waits at most while one ring is applied. True when any ring held events.
bool applyRingsOneByOne() noexcept {
  bool any = false;
  for (std::uint32_t n = 0;; ++n) {
    Held held(trackingLock);
    if (unloaded.load(std::memory_order_relaxed)) {
      return false;
    }
    Recorder* ring = &loadingRecorder;
    for (std::uint32_t i = 0; i < n && ring != nullptr; ++i) {
      ring = i == 0 ? threadRecorders : ring->next;
    }
    if (ring == nullptr) {
      return any;
    }
    if (pending(*ring)) {
      ScopedLock histogram(&histogramLock);
      applyRing(*ring);
      any = true;
    }
  }
}

void applierMain() noexcept {
  bool busy = true;
  while (!applierStopping.load(std::memory_order_acquire)) {
    platform::sleepUntilWoken(busy ? kApplierTickMs : 0);
    if (applierStopping.load(std::memory_order_acquire)) {
      break;
    }
    busy = applyRingsOneByOne();
  }
  applierCpuNanoseconds = platform::threadCpuNanoseconds();
}

MEMORYDLL_NOINLINE void startApplier() noexcept {
  bool made = false;
  {
    Held gate(applierGate);
    if (applierState.load(std::memory_order_relaxed) != kApplierNone) {
      return;
    }
    bool refused = false;
#if defined(MEMORYDLL_FAULT_INJECTION)
    refused = refuseApplierThread;
#endif
    made = !refused && platform::startApplierThread(applierMain);
    applierState.store(made ? kApplierRunning : kApplierRefused, std::memory_order_release);
  }
  if (!made) {
    Held held(trackingLock);
    shortfall.applierNotStarted = 1;
  }
}

// At unload, before the tables go: the applier is woken, finishes the ring
// at hand and is joined. True when it was running.
bool stopApplier() noexcept {
  std::uint8_t was = kApplierNone;
  {
    Held gate(applierGate);
    was = applierState.exchange(kApplierGone, std::memory_order_acq_rel);
  }
  if (was == kApplierRunning) {
    applierStopping.store(true, std::memory_order_release);
    platform::wakeApplier();
    platform::joinApplierThread();
  }
  return was == kApplierRunning;
}

// A fork copies the calling thread alone: the gate and the lock are held
// across it, so that no table is half applied in the child, and the child,
// which has no applier, makes its own when a ring next passes half full.
void beforeFork() noexcept {
  applierGate.lock();
  trackingLock.lock();
}
void afterForkInParent() noexcept {
  trackingLock.unlock();
  applierGate.unlock();
}
void afterForkInChild() noexcept {
  if (applierState.load(std::memory_order_relaxed) == kApplierRunning) {
    applierState.store(kApplierNone, std::memory_order_relaxed);
  }
  applierStopping.store(false, std::memory_order_relaxed);
  snapshotsInForkedChild();
  trackingLock.unlock();
  applierGate.unlock();
}

MEMORYDLL_NOINLINE void callApplier() noexcept {
  switch (applierState.load(std::memory_order_acquire)) {
    case kApplierRunning:
      platform::wakeApplier();
      return;
    case kApplierNone:
      startApplier();
      return;
    default:
      return;
  }
}

// Off the common path, at most once in half a ring: the thread looks at how
// far the ring has been applied, wakes the applier once the ring is half
// full, and applies it itself when it is full.
MEMORYDLL_NOINLINE void ringFilling(Recorder& recorder, std::uint32_t head) noexcept {
  recorder.tailSeen = recorder.tail.load(std::memory_order_acquire);
  const std::uint32_t held = head - recorder.tailSeen;
  if (held == kHeldEvents) {
    makeRoom(recorder);
  } else if (held >= kHeldEvents / 2) {
    callApplier();
  }
}

// The slot of the thread's next event, which nothing but the thread itself
// takes: it may be filled later, under a shard's lock. The count of events
// held since the thread last looked grows by one an event, so it meets each
// multiple of half a ring exactly.
MEMORYDLL_ALWAYS_INLINE HeldEvent& nextEvent(Recorder& recorder) noexcept {
  const std::uint32_t head = recorder.head.load(std::memory_order_relaxed);
  if (((head - recorder.tailSeen) & (kHeldEvents / 2 - 1)) == 0) {
    ringFilling(recorder, head);
  }
  return recorder.events[head % kHeldEvents];
}

MEMORYDLL_ALWAYS_INLINE void publish(Recorder& recorder) noexcept {
  recorder.head.store(recorder.head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Field by field: the slot is written in place, not copied from the stack.
MEMORYDLL_ALWAYS_INLINE void writeEvent(HeldEvent& event, std::uintptr_t address, AllocInfo* site,
                                        std::uint32_t size, EventKind kind, int trace) noexcept {
  event.address = address;
  event.site = site;
  event.size = size;
  event.kind = kind;
  event.trace = static_cast<std::int16_t>(trace);
}

MEMORYDLL_ALWAYS_INLINE void holdBack(Recorder& recorder, std::uintptr_t address, AllocInfo* site,
                                      std::uint32_t size, EventKind kind, int trace) noexcept {
  writeEvent(nextEvent(recorder), address, site, size, kind, trace);
  publish(recorder);
}

// A heap block's record, made at once; its counts are held back in the ring,
// or (recorder null, under trackingLock) counted here.
void recordHeapAllocation(Recorder* recorder, std::uintptr_t address, AllocInfo* site,
                          std::uint32_t index, std::uint32_t size, int trace) noexcept {
  HeapShard& shard = shardOf(address);
  HeldEvent* event = recorder != nullptr ? &nextEvent(*recorder) : nullptr;
  bool recorded = false;
  {
    ShardGuard locked(shard);
    if (unloaded.load(std::memory_order_relaxed)) {
      return;
    }
    recorded = reserveBlockSlot(shard.table);
    if (recorded) {
      const HeapRecord record{address, size, trace >= 0 ? static_cast<std::uint64_t>(trace) + 1 : 0,
                              index, 0, recorder != nullptr ? recorder->id : 0,
                              currentVisualFrame()};
      addRecord(shard.table, record);
    }
    if (event != nullptr) {
      // Published under the shard's lock, so that a traced reset, which holds
      // every shard's, finds each record's counts either applied or in a ring.
      writeEvent(*event, address, index != 0 ? site : nullptr, size,
                 recorded ? kHeapAllocation : kHeapUnrecorded, trace);
      publish(*recorder);
      return;
    }
  }
  ScopedLock histogram(&histogramLock);
  if (recorded) {
    countAllocated(site, index, size, false, trace);
  } else {
    countUnrecorded(size, false);
  }
}

// The ring that holds back the counts of the caller's heap block; 0 when
// they are counted, or when the block has no record.
std::uint32_t heapOwnerOf(std::uintptr_t address) noexcept {
  HeapShard& shard = shardOf(address);
  ShardGuard locked(shard);
  const HeapRecord* found = findBlockRecord(shard.table, address);
  return found != nullptr ? found->owner : 0;
}

// Under trackingLock, with the ring of the block's owner applied.
void recordHeapReleaseNow(std::uintptr_t address, std::uint32_t size) noexcept {
  HeapRecord record{};
  {
    HeapShard& shard = shardOf(address);
    ShardGuard locked(shard);
    if (!takeBlockRecord(shard.table, address, record)) {
      if (sampleInterval.bytes != 0) {
        ScopedLock histogram(&histogramLock);
        countReleased(0, size, false, 0, 0);
      }
      return;
    }
  }
  if (sampleInterval.bytes != 0) {
    unmarkRecorded(address);
  }
  ScopedLock histogram(&histogramLock);
  countReleased(countingSite(record), static_cast<std::uint32_t>(record.size), false,
                static_cast<std::uint32_t>(record.traceReference), record.frame);
}

// False when the block's counts are held back in another thread's ring, owner,
// which must be applied first: the caller then releases it under trackingLock.
bool holdBackHeapRelease(Recorder& recorder, std::uintptr_t address, std::uint32_t size,
                         std::uint32_t& owner) noexcept {
  HeapShard& shard = shardOf(address);
  HeldEvent& event = nextEvent(recorder);
  ShardGuard locked(shard);
  HeapRecord* found = findBlockRecord(shard.table, address);
  if (found == nullptr) {
    if (sampleInterval.bytes != 0) {
      writeEvent(event, 0, nullptr, size, kUnsampledRelease, -1);
      publish(recorder);
    }
    return true;
  }
  if (found->owner != 0 && found->owner != recorder.id) {
    // The block is the caller's until it is released, so the record stays
    // as it is while the caller takes the lock.
    owner = found->owner;
    return false;
  }
  HeapRecord record{};
  takeBlockRecord(shard.table, address, record);
  if (sampleInterval.bytes != 0) {
    unmarkRecorded(address);
  }
  writeEvent(event, countingSite(record), nullptr, static_cast<std::uint32_t>(record.size),
             kHeapRelease,
             static_cast<int>(record.traceReference) - 1);
  event.frame = record.frame;
  publish(recorder);
  return true;
}

}  // namespace

void applyHeldEvents() noexcept {
  bool any = false;
  forEachRing([&](Recorder& recorder) noexcept { any = any || pending(recorder); });
  if (!any) {
    return;
  }
  if (unloaded.load(std::memory_order_relaxed)) {
    forEachRing([](Recorder& recorder) noexcept {
      recorder.tail.store(recorder.head.load(std::memory_order_acquire), std::memory_order_release);
    });
    return;
  }
  ScopedLock histogram(&histogramLock);
  forEachRing([](Recorder& recorder) noexcept { applyRing(recorder); });
}

// The sampled mode's countdowns: the loading thread's outside thread-local
// storage, like its trace stack.
thread_local constinit Sampler threadSampler{0, 0};
Sampler loadingSampler{0, 0};

// The sampled mode: a block that has no record, counted in the exact figures
// only, held back where the thread holds its events back.
MEMORYDLL_NOINLINE void countUnsampled(bool loadingThread, bool pooled, std::uint32_t size,
                                       EventKind kind) noexcept {
  Recorder* recorder = loadingThread || !pooled ? recorderOf(loadingThread) : nullptr;
  if (recorder != nullptr) {
    holdBack(*recorder, pooled ? 1 : 0, nullptr, size, kind, -1);
    return;
  }
  RingGuard guard(nullptr);
  if (unloaded.load(std::memory_order_relaxed)) {
    return;
  }
  ScopedLock histogram(&histogramLock);
  if (kind == kUnsampledAllocation) {
    countAllocated(nullptr, 0, size, pooled, -1);
  } else {
    countReleased(0, size, pooled, 0, 0);
  }
}

// The sampled mode: a block left unsampled while a trace identifier is
// active keeps a record without a site, so that its identifier's figures
// stay exact.
MEMORYDLL_NOINLINE void recordWithoutSite(bool loadingThread, bool pooled,
                                          std::uintptr_t address, std::uint32_t size,
                                          int trace) noexcept {
  Recorder* recorder = loadingThread || !pooled ? recorderOf(loadingThread) : nullptr;
  if (recorder != nullptr && pooled) {
    holdBack(*recorder, address, nullptr, size, kPooledAllocation, trace);
    return;
  }
  if (!pooled) {
    recordHeapAllocation(recorder, address, nullptr, 0, size, trace);
    return;
  }
  RingGuard guard(nullptr);
  if (!unloaded.load(std::memory_order_relaxed)) {
    ScopedLock histogram(&histogramLock);
    recordPooledAllocation(
        HeldEvent{address, nullptr, size, kPooledAllocation, static_cast<std::int16_t>(trace)});
  }
}

// The size a block answers to, from its header: what its allocation recorded.
MEMORYDLL_ALWAYS_INLINE std::uint32_t answeredSize(BlockHeader header) noexcept {
  return header.grossSize() - BlockHeader::kBytes;
}

// Around the allocator's work in the exported pair: the allocation is recorded
// once the block exists, the release is taken back while the block still
// belongs to the caller.
MEMORYDLL_ALWAYS_INLINE void afterAllocation(void* block, unsigned int size) noexcept {
  if (block == nullptr || inPassThroughMode()) {
    return;
  }
  const bool loadingThread = holdsEventsBack();
  const bool pooled = BlockHeader::load(static_cast<char*>(block) - BlockHeader::kBytes).pooled();
  // The size the block answers to: the zero rule makes 0 a 1-byte block.
  const std::uint32_t recorded = size == 0 ? 1 : size;
  if (sampleInterval.bytes != 0) {
    if (!takeSample(loadingThread ? loadingSampler : threadSampler, recorded)) {
      const int active = currentThreadTrace(loadingThread);
      if (active < 0 && loadingThread) {
        // The common case, inline: the loading thread's own ring.
        holdBack(loadingRecorder, pooled ? 1 : 0, nullptr, recorded, kUnsampledAllocation, -1);
      } else if (active < 0) {
        countUnsampled(loadingThread, pooled, recorded, kUnsampledAllocation);
      } else {
        markRecorded(reinterpret_cast<std::uintptr_t>(block));
        recordWithoutSite(loadingThread, pooled, reinterpret_cast<std::uintptr_t>(block),
                          recorded, active);
      }
      return;
    }
    markRecorded(reinterpret_cast<std::uintptr_t>(block));
  }
  // The stack and its hash are taken before the lock: the unwinder may take
  // the loader's lock, and other threads need not wait for it.
  CallFrame frames[kSiteFrames];
  const int depth = takeStack(frames);
  const std::uint32_t hash = hashFrames(frames, depth);
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const int trace = currentThreadTrace(loadingThread);
  // A pooled block on another thread is not the allocator's; it is recorded
  // under the lock.
  Recorder* recorder = loadingThread || !pooled ? recorderOf(loadingThread) : nullptr;
  KnownSite* known = nullptr;
  if (recorder != nullptr) {
    known = &knownSiteFor(*recorder, hash);
    if (known->site != nullptr && known->hash == hash && known->depth == depth &&
        sameStack(known->frames, frames, depth)) {
      if (pooled) {
        holdBack(*recorder, address, known->site, recorded, kPooledAllocation, trace);
      } else {
        recordHeapAllocation(recorder, address, known->site, known->index, recorded, trace);
      }
      return;
    }
  }
  // A new stack: the thread's earlier events come first.
  RingGuard guard(recorder);
  if (unloaded.load(std::memory_order_relaxed)) {
    return;
  }
  AllocInfo* const site = findOrInsertAllocInfo(frames, depth, hash);
  const std::uint32_t index = site != nullptr ? siteIndexOf(*site) : 0;
  // A site without an index is looked up again next time, when the list may
  // have room.
  if (known != nullptr && index != 0) {
    known->site = site;
    known->hash = hash;
    known->index = index;
    known->depth = depth;
    std::memcpy(known->frames, frames, static_cast<std::size_t>(depth) * sizeof(CallFrame));
  }
  if (pooled) {
    ScopedLock histogram(&histogramLock);
    recordPooledAllocation(
        HeldEvent{address, site, recorded, kPooledAllocation, static_cast<std::int16_t>(trace)});
  } else {
    recordHeapAllocation(nullptr, address, site, index, recorded, trace);
  }
}

MEMORYDLL_ALWAYS_INLINE void beforeRelease(void* block) noexcept {
  if (block == nullptr || inPassThroughMode()) {
    return;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const bool loadingThread = holdsEventsBack();
  const BlockHeader header = BlockHeader::load(static_cast<char*>(block) - BlockHeader::kBytes);
  const bool pooled = header.pooled();
  // The sampled mode: most blocks have no record, and the filter says so
  // with one load, so that their release searches no table.
  const std::uint32_t size = sampleInterval.bytes != 0 ? answeredSize(header) : 0;
  if (sampleInterval.bytes != 0 && !mayHaveRecord(address)) {
    if (loadingThread) {
      holdBack(loadingRecorder, pooled ? 1 : 0, nullptr, size, kUnsampledRelease, -1);
    } else {
      countUnsampled(loadingThread, pooled, size, kUnsampledRelease);
    }
    return;
  }
  if (pooled) {
    if (loadingThread) {
      holdBack(loadingRecorder, address, nullptr, size, kPooledRelease, -1);
      return;
    }
    // Released by another thread, which the allocator refuses: it still
    // finds the record that its allocation may be holding back.
    prefetchSlot(block);
    RingGuard guard(&loadingRecorder);
    if (!unloaded.load(std::memory_order_relaxed)) {
      ScopedLock histogram(&histogramLock);
      recordPooledRelease(address, size);
    }
    return;
  }
  Recorder* const recorder = recorderOf(loadingThread);
  std::uint32_t owner = 0;
  if (recorder != nullptr) {
    if (holdBackHeapRelease(*recorder, address, size, owner)) {
      return;
    }
  } else {
    owner = heapOwnerOf(address);
  }
  RingGuard guard(recorder, owner);
  if (!unloaded.load(std::memory_order_relaxed)) {
    recordHeapReleaseNow(address, size);
  }
}

}  // namespace vesk::orl::memory::tracking

namespace vesk::orl::memory {

// The allocator's own work, wrapped from outside; defined here so that the
// recording, and the stack walk with it, is inlined into the export.
void* zm_malloc(unsigned int size, int /*unused*/) {
  void* block = allocateBlock(size);
  tracking::afterAllocation(block, size);
  return block;
}

void zm_free(void* block) {
  tracking::beforeRelease(block);
  releaseBlock(block);
}

}  // namespace vesk::orl::memory

namespace vesk::orl::memory::tracking {

void atLoad() noexcept {
  char frames[32];
  const bool framesNamed =
      platform::environmentValue("MEMORYDLL_TIMELINE_FRAMES", frames, sizeof frames);
  readSamplingSettings();
  {
    platform::prepareCapture();
    TrackingGuard guard;
    loadedAt = platform::monotonicNanoseconds();
    initAllocInfoTable(kSiteBuckets);
    setUpTimeline(timelineFramesFrom(framesNamed ? frames : nullptr));
  }
  platform::startWatchingThreadEnds(endThreadRecorder);
  platform::watchForks(beforeFork, afterForkInParent, afterForkInChild);
  histogramCatchUp = []() noexcept { TrackingGuard guard; };
  refreshModules();
  setUpSnapshots();
}

void atUnload() noexcept {
  // The writer reads the site records and module paths: it is done before
  // they go.
  stopSnapshots();
  char path[1024];
  const bool wanted = platform::environmentValue("MEMORYDLL_LEAK_REPORT", path, sizeof path);
  if (wanted) {
    refreshModules();
  }
  char timeline[1024];
  const bool timelineWanted = timelinePath(timeline, sizeof timeline);
  char stats[8];
  const bool statsWanted = platform::environmentValue("MEMORYDLL_APPLIER_STATS", stats, sizeof stats);
  const bool applierRan = stopApplier();
  if (statsWanted) {
    // For the bench: where the bookkeeping's time went. Read before the lock,
    // which nothing but a host thread still running can hold now.
    std::fprintf(stderr,
                 "memorydll applier: applier_cpu_ns=%llu unloading_thread_cpu_ns=%llu "
                 "rings_found_full=%llu started=%d\n",
                 static_cast<unsigned long long>(applierCpuNanoseconds),
                 static_cast<unsigned long long>(platform::threadCpuNanoseconds()),
                 static_cast<unsigned long long>(ringsFoundFull),
                 applierRan ? 1 : 0);
  }
  // Threads still running keep their rings, which apply nothing from now on;
  // the library's code must not be called at their end.
  platform::stopWatchingThreadEnds();
  TrackingGuard guard;
  // The reports, if asked for, and the release of every table, so that a leak
  // checker sees nothing of the library's own left behind.
  if (timelineWanted) {
    writeTimeline(timeline);
    writeBlocksBeside(timeline);
  }
  releaseTimeline();
  writeLeakReportAndRelease(wanted ? path : nullptr, false);
  slotsHint.store(nullptr, std::memory_order_relaxed);
  releaseBlockTable(pooledBlocks);
  for (HeapShard& shard : heapShards) {
    ShardGuard locked(shard);
    releaseBlockTable(shard.table);
  }
  heapFree(siteList);
  siteList = nullptr;
  siteCount = 1;
  siteCapacity = 0;
  releaseModules();
  unloaded.store(true, std::memory_order_relaxed);
}

const ReportSource& liveReportSource() noexcept {
  static ReportSource live{};
  live = ReportSource{visualFrameNumber, physicFrameNumber, modules,   moduleCount,
                      shortfall,         timelineFramesLost()};
  return live;
}

void writeModuleDump(std::FILE* file, const ReportSource& source) noexcept {
  for (std::size_t i = 0; i < source.moduleCount; ++i) {
    const ModuleRecord& module = source.modules[i];
    std::fputs("module base=", file);
    printFrame(file, module.base, "");
    std::fprintf(file, " size=0x%llx path=%s\n", static_cast<unsigned long long>(module.size),
                 module.path);
  }
}

void writeShortfall(std::FILE* file, const ReportSource& source) noexcept {
  if (sampleInterval.bytes != 0) {
    std::fprintf(file, "# sampled: one allocation per %llu bytes; site figures are estimates\n",
                 static_cast<unsigned long long>(sampleInterval.bytes));
  }
  const Shortfall& lacking = source.shortfall;
  if (lacking.unrecordedAllocations > 0) {
    std::fprintf(file,
                 "# not recorded: %llu allocations, %llu bytes (the tracking tables could not "
                 "grow)\n",
                 static_cast<unsigned long long>(lacking.unrecordedAllocations),
                 static_cast<unsigned long long>(lacking.unrecordedBytes));
  }
  const struct {
    std::uint64_t count;
    const char* text;
  } lines[] = {
      {lacking.withoutSite,
       "# recorded without a site: %llu allocations (the site table could not grow)\n"},
      {lacking.tracesNotRegistered,
       "# trace identifiers not registered: %llu (no room for their records)\n"},
      {source.timelineFramesLost, "# timeline frames not kept: %llu (no room for the timeline)\n"},
      {lacking.modulesNotListed, "# modules not listed: %llu (no room for the module list)\n"},
      {lacking.blocksFilesNotWritten,
       "# blocks files not written: %llu (no room to sort the live blocks)\n"},
      {lacking.applierNotStarted,
       "# applier thread not started: %llu (no thread could be had; each thread applied its own "
       "events)\n"},
  };
  for (const auto& line : lines) {
    if (line.count > 0) {
      std::fprintf(file, line.text, static_cast<unsigned long long>(line.count));
    }
  }
}

void writeSiteFrameCounts(std::FILE* file, const AllocInfo& site,
                          const ReportSource& source) noexcept {
  // A count kept for an earlier frame says nothing of the current one.
  const int visual =
      site.visualFrameStamp == source.visualFrame ? site.visualFrameNumAllocs : 0;
  const int physic =
      site.physicFrameStamp == source.physicFrame ? site.physicFrameNumAllocs : 0;
  std::fprintf(file,
               "visualFrameNumAllocs=%d peakVisualFrameNumAllocs=%d physicFrameNumAllocs=%d "
               "peakPhysicFrameNumAllocs=%d ",
               visual, static_cast<int>(site.peakVisualFrameNumAllocs), physic,
               static_cast<int>(site.peakPhysicFrameNumAllocs));
}

// --- the operations behind the exports ------------------------------------------

int registerTraceName(const char* name) noexcept {
  try {
    return registerIdentifier(name, traceIdentifierRegistry);
  } catch (const std::bad_alloc&) {
    // The final build never registers anything, so a host written for it
    // must not meet the allocation failure here.
    ++shortfall.tracesNotRegistered;
    return -1;
  }
}

void pushThreadTrace(int& cachedIndex, const char* name) noexcept {
  ThreadTraceStack& stack = callerTraces(holdsEventsBack());
  if (stack.top >= kTraceStackLevels - 1) {
    return;
  }
  if (cachedIndex == -1) {
    if (name == nullptr) {
      return;
    }
    TrackingGuard guard;
    const int index = registerTraceName(name);
    if (index < 0) {
      return;
    }
    cachedIndex = index;
  }
  if (cachedIndex < 0 || cachedIndex >= maxIdentifiers) {
    return;
  }
  stack.levels[++stack.top] = cachedIndex;
}

void popThreadTrace(int identifierIndex) noexcept {
  ThreadTraceStack& stack = callerTraces(holdsEventsBack());
  if (stack.top >= 0 && stack.levels[stack.top] == identifierIndex) {
    --stack.top;
  }
}

void resetTracedSites() noexcept {
  TrackingGuard guard;
  // With every shard held, each heap record's counts are applied or in a
  // ring; apply those too.
  for (HeapShard& shard : heapShards) {
    shard.lock.lock();
  }
  applyHeldEvents();
  // Blocks of the sites about to be cleared are no longer counted there;
  // their releases would otherwise drive the fresh counts below zero. They
  // stay listed under their site in the blocks file: they are still live.
  const auto detachAll = [](auto& table) noexcept {
    for (std::size_t i = 0; i < table.capacity; ++i) {
      auto& record = table.slots[i];
      if (inUse(record) && countingSite(record) != 0 &&
          tracedSite(*siteList[recordSite(record)])) {
        detach(record);
      }
    }
  };
  detachAll(pooledBlocks);
  for (HeapShard& shard : heapShards) {
    detachAll(shard.table);
  }
  for (std::uint32_t i = 1; i < siteCount; ++i) {
    if (tracedSite(*siteList[i])) {
      clearTemporaryCounts(*siteList[i], 0);
      siteList[i]->temporaryInFrame = 0;  // as the reset clears the other per-frame counts
    }
  }
  resetTracedAllocInfos();
  for (HeapShard& shard : heapShards) {
    shard.lock.unlock();
  }
}

void clearAccumulated() noexcept {
  TrackingGuard guard;
  liveTotals.accumulatedBytes = 0;
  liveTotals.accumulatedCount = 0;
  for (std::int32_t b = 0; b < hashSize; ++b) {
    for (AllocInfo* site = buckets[b]; site != nullptr; site = site->next) {
      site->peakSize = site->currentTotalSize;
      site->peakNumAllocs = site->currentNumAllocs;
      restartFrameCounts(*site);
      site->peakVisualFrameNumAllocs = site->visualFrameNumAllocs;
      site->peakPhysicFrameNumAllocs = site->physicFrameNumAllocs;
      clearTemporaryCounts(*site, site->temporaryFrameStamp == visualFrameNumber
                                      ? site->temporaryInFrame
                                      : 0);
    }
  }
}

void refreshModules() noexcept { platform::forEachModule(addModule, nullptr); }

namespace {

// Under trackingLock.
void closeFrameHeld(std::uint64_t now) noexcept {
  if (!unloaded) {
    timelineCloseFrame(visualFrameNumber, now - loadedAt);
  }
  // Read without the lock where a heap block's record is made.
  std::atomic_ref<std::int32_t>(visualFrameNumber)
      .store(visualFrameNumber + 1, std::memory_order_relaxed);
}

MEMORYDLL_NOINLINE void closeFrameTakingSnapshots() noexcept {
  const std::uint64_t now = platform::monotonicNanoseconds();
  const SnapshotReason reason = snapshotDue(now);
  const double unixTime = reason != SnapshotReason::kNone ? platform::unixTimeSeconds() : 0.0;
  bool wake = false;
  {
    TrackingGuard guard;
    closeFrameHeld(now);
    // Taken after the frame closed: what a dump right after nextVisualFrame
    // would write.
    if (reason != SnapshotReason::kNone && !unloaded) {
      wake = takeSnapshot(reason, now, unixTime);
    }
  }
  if (wake) {
    wakeSnapshotWriter();
  }
}

}  // namespace

void closeVisualFrame() noexcept {
  if (snapshotsOn.load(std::memory_order_relaxed)) [[unlikely]] {
    closeFrameTakingSnapshots();
    return;
  }
  TrackingGuard guard;
  closeFrameHeld(platform::monotonicNanoseconds());
}

void countPhysicFrame() noexcept {
  TrackingGuard guard;
  timelinePhysicFrame();
  ++physicFrameNumber;
}

NamedTimeline::NamedTimeline() noexcept : named_(timelinePath(path_, sizeof path_)) {}

void NamedTimeline::write() const noexcept {
  if (named_) {
    writeTimeline(path_);
    writeBlocksBeside(path_);
  }
}

}  // namespace vesk::orl::memory::tracking
