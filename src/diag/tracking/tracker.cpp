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

#include "alloc/block_header.h"
#include "alloc/entry_points.h"
#include "alloc/failure.h"
#include "diag/alloc_site_table.h"
#include "diag/trace_stack.h"
#include "diag/tracking.h"
#include "diag/tracking/platform.h"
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

// 16 bytes: the table is as large as the host's live set of blocks, so every
// byte here counts against the host's own memory and cache.
struct BlockRecord {
  std::uintptr_t address;   // 0: the slot is free
  std::uint64_t size : 30;  // a header holds no larger size
  std::uint64_t pooled : 1;
  std::uint64_t traceReference : 12;  // trace identifier index + 1; 0 for none
  std::uint64_t site : 21;  // index in siteList; 0 when none was had, or after a traced reset
};

static_assert(sizeof(BlockRecord) <= 16);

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
BlockRecord* blockSlots = nullptr;
std::size_t blockCapacity = 0;
std::size_t blockCount = 0;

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

void placeRecord(BlockRecord* slots, std::size_t mask, const BlockRecord& record) noexcept {
  std::size_t i = slotOf(record.address, mask);
  while (slots[i].address != 0) {
    i = (i + 1) & mask;
  }
  slots[i] = record;
}

// Room for one more record; false when the heap refuses a larger table.
bool reserveBlockSlot() noexcept {
  if ((blockCount + 1) * 4 <= blockCapacity * 3) {
    return true;
  }
  const std::size_t capacity = blockCapacity == 0 ? 4096 : blockCapacity * 2;
  auto* slots =
      static_cast<BlockRecord*>(heapAlloc(capacity * sizeof(BlockRecord), HeapUse::Bookkeeping));
  if (slots == nullptr) {
    return false;
  }
  std::memset(slots, 0, capacity * sizeof(BlockRecord));
  for (std::size_t i = 0; i < blockCapacity; ++i) {
    if (blockSlots[i].address != 0) {
      placeRecord(slots, capacity - 1, blockSlots[i]);
    }
  }
  heapFree(blockSlots);
  blockSlots = slots;
  blockCapacity = capacity;
  slotsHint.store(slots, std::memory_order_relaxed);
  maskHint.store(capacity - 1, std::memory_order_relaxed);
  return true;
}

// Removes the block's record into out; false when the block has none.
bool takeBlockRecord(std::uintptr_t address, BlockRecord& out) noexcept {
  if (blockCapacity == 0) {
    return false;
  }
  const std::size_t mask = blockCapacity - 1;
  std::size_t i = slotOf(address, mask);
  while (blockSlots[i].address != address) {
    if (blockSlots[i].address == 0) {
      return false;
    }
    i = (i + 1) & mask;
  }
  out = blockSlots[i];
  // Backward-shift deletion: pull later members of the probe run into the
  // hole so that no look-up stops short of them.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask; blockSlots[j].address != 0; j = (j + 1) & mask) {
    const std::size_t home = slotOf(blockSlots[j].address, mask);
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      blockSlots[hole] = blockSlots[j];
      hole = j;
    }
  }
  blockSlots[hole].address = 0;
  --blockCount;
  return true;
}

// --- the module list ------------------------------------------------------------

struct ModuleRecord {
  std::uintptr_t base;
  std::uintptr_t size;
  char* path;
};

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

// Set at unload: the tables are gone and nothing more is recorded.
bool unloaded = false;

std::uint64_t loadedAt = 0;  // platform::monotonicNanoseconds() at load

// The file that MEMORYDLL_TIMELINE names; false when none is named.
bool timelinePath(char* path, std::size_t capacity) noexcept {
  return platform::environmentValue("MEMORYDLL_TIMELINE", path, capacity);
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

bool tracedSite(const AllocInfo& site) noexcept {
  return site.identifierIndex >= 0 && site.identifierIndex < traceIdentifierRegistry.recordCount;
}

}  // namespace

// --- the hooks ---------------------------------------------------------------------

int captureFrames(CallFrame* frameBuffer, int maxDepth) noexcept {
  return platform::captureCallerFrames(frameBuffer, maxDepth);
}

namespace {

// --- events the loading thread holds back ------------------------------------

// The loading thread records its pooled blocks, most of a host's
// allocations, without a lock or any read-modify-write: into a ring of its
// own, by plain stores and a release store of the head. Whoever next holds
// trackingLock applies them, in order, before anything else it does, so that
// every reader sees every event that happened before it, and for a host of
// one thread each table comes out as if every event had been applied as it
// happened. Other threads' heap blocks need not wait for the ring: pooled
// blocks are allocated and released on the loading thread only, at addresses
// the heap never hands out, so the two meet only in sums, which do not
// depend on the order.
struct HeldEvent {
  std::uintptr_t address;
  AllocInfo* site;  // allocations: the site's record, null when none could be had
  // Plain words rather than bit-fields: the loading thread writes them into
  // the ring one by one, which a bit-field would turn into reads.
  std::uint32_t size;  // 0 for a release
  std::uint16_t pooled;
  std::int16_t trace;
};
static_assert(maxIdentifiers <= 32767, "a trace identifier index fits the event");

constexpr std::uint32_t kHeldEvents = 1024;  // a power of two

struct HeldEvents {
  alignas(64) std::atomic<std::uint32_t> head;  // stored by the loading thread only
  std::uint32_t tailSeen;                       // the loading thread's last look at tail
  alignas(64) std::atomic<std::uint32_t> tail;  // stored under trackingLock only
  HeldEvent events[kHeldEvents];
};
constinit HeldEvents held{};

// The loading thread's sites by stack, so that a stack seen before needs no
// look-up under the lock. Site records live until unload. Touched by the
// loading thread only.
struct KnownSite {
  AllocInfo* site;  // null: an empty entry
  std::uint32_t hash;
  std::int32_t depth;
  CallFrame frames[kSiteFrames];
};
constexpr std::uint32_t kKnownSiteBits = 6;
KnownSite knownSites[1u << kKnownSiteBits];

MEMORYDLL_ALWAYS_INLINE KnownSite& knownSiteFor(std::uint32_t hash) noexcept {
  return knownSites[(hash * 0x9E3779B1u) >> (32 - kKnownSiteBits)];
}

MEMORYDLL_ALWAYS_INLINE bool sameStack(const CallFrame* a, const CallFrame* b, int depth) noexcept {
  for (int i = 0; i < depth; ++i) {
    if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

// Under trackingLock and histogramLock.
void recordAllocation(const HeldEvent& event) noexcept {
  const std::uint32_t recorded = event.size;
  if (!reserveBlockSlot()) {
    // Served all the same; not recorded anywhere, so its release takes
    // nothing back, but the reports say how much went past.
    ++shortfall.unrecordedAllocations;
    shortfall.unrecordedBytes += recorded;
    return;
  }
  const auto signedSize = static_cast<std::int32_t>(recorded);
  const bool pooled = event.pooled != 0;
  BlockRecord record{event.address, recorded, pooled, 0, 0};
  AllocInfo* site = event.site;
  const std::uint32_t index = site != nullptr ? siteIndexOf(*site) : 0;
  if (index != 0) {
    restartFrameCounts(*site);
    site->update(signedSize);
    // The site's tag follows this thread's own trace stack.
    site->identifierIndex = event.trace;
    record.site = index;
  } else if (hashSize > 0) {
    ++shortfall.withoutSite;
  }
  if (IdentifierRecord* traced = identifierRecordAt(traceIdentifierRegistry, event.trace)) {
    countAllocation(*traced, signedSize);
    record.traceReference = event.trace + 1;
  }
  placeRecord(blockSlots, blockCapacity - 1, record);
  ++blockCount;
  timelineAllocated(pooled, recorded);
  liveTotals.currentBytes =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(liveTotals.currentBytes) + recorded);
  liveTotals.accumulatedBytes += recorded;
  liveTotals.currentCount =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(liveTotals.currentCount) + 1u);
  liveTotals.accumulatedCount =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(liveTotals.accumulatedCount) + 1u);
  histogramAllocateHeld(recorded);
}

// Under trackingLock and histogramLock.
void recordRelease(std::uintptr_t address) noexcept {
  BlockRecord record{};
  if (!takeBlockRecord(address, record)) {
    return;
  }
  const auto signedSize = static_cast<std::int32_t>(record.size);
  if (record.site != 0) {
    siteList[record.site]->update(-signedSize);
  }
  if (record.traceReference > 0) {
    if (IdentifierRecord* traced =
            identifierRecordAt(traceIdentifierRegistry, record.traceReference - 1)) {
      countRelease(*traced, signedSize);
    }
  }
  const auto size = static_cast<std::uint32_t>(record.size);
  timelineReleased(record.pooled != 0, size);
  liveTotals.currentBytes =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(liveTotals.currentBytes) - size);
  liveTotals.currentCount =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(liveTotals.currentCount) - 1u);
  histogramFreeHeld(size);
}

// A ring found full: the loading thread applies it itself.
MEMORYDLL_NOINLINE void makeRoom() noexcept {
  TrackingGuard guard;
  held.tailSeen = held.tail.load(std::memory_order_relaxed);
}

MEMORYDLL_ALWAYS_INLINE void holdBack(std::uintptr_t address, AllocInfo* site, std::uint32_t size,
                                      bool pooled, int trace) noexcept {
  const std::uint32_t head = held.head.load(std::memory_order_relaxed);
  if (head - held.tailSeen == kHeldEvents) {
    held.tailSeen = held.tail.load(std::memory_order_acquire);
    if (head - held.tailSeen == kHeldEvents) {
      makeRoom();
    }
  }
  HeldEvent& event = held.events[head % kHeldEvents];
  event.address = address;
  event.site = site;
  event.size = size;
  event.pooled = pooled;
  event.trace = static_cast<std::int16_t>(trace);
  held.head.store(head + 1, std::memory_order_release);
}

}  // namespace

void applyHeldEvents() noexcept {
  const std::uint32_t tail = held.tail.load(std::memory_order_relaxed);
  const std::uint32_t head = held.head.load(std::memory_order_acquire);
  if (tail == head) {
    return;
  }
  if (!unloaded) {
    ScopedLock histogram(&histogramLock);
    constexpr std::uint32_t kAhead = 8;
    // Between the events here nothing but these moves changes a chain, so a
    // site that the event before moved to the front is still there.
    const AllocInfo* inFront = nullptr;
    for (std::uint32_t i = tail; i != head; ++i) {
      if (head - i > kAhead) {
        prefetchSlot(
            reinterpret_cast<const void*>(held.events[(i + kAhead) % kHeldEvents].address));
      }
      const HeldEvent& event = held.events[i % kHeldEvents];
      if (event.size == 0) {
        recordRelease(event.address);
        continue;
      }
      if (event.site != nullptr && event.site != inFront) {
        moveAllocInfoToFront(*event.site);  // what the look-up's hit did
        inFront = event.site;
      }
      recordAllocation(event);
    }
  }
  held.tail.store(head, std::memory_order_release);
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
  const bool holding = loadingThread && pooled;
  if (!holding) {
    prefetchSlot(block);
  }
  // The size the block answers to: the zero rule makes 0 a 1-byte block.
  const std::uint32_t recorded = size == 0 ? 1 : size;
  // The stack and its hash are taken before the lock: the unwinder may take
  // the loader's lock, and other threads need not wait for it.
  CallFrame frames[kSiteFrames];
  const int depth = takeStack(frames);
  const std::uint32_t hash = hashFrames(frames, depth);
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const int trace = currentThreadTrace(loadingThread);
  KnownSite* known = nullptr;
  if (loadingThread) {
    known = &knownSiteFor(hash);
    if (holding && known->site != nullptr && known->hash == hash && known->depth == depth &&
        sameStack(known->frames, frames, depth)) {
      holdBack(address, known->site, recorded, pooled, trace);
      return;
    }
  }
  // The loading thread's heap blocks, and its pooled ones at a new stack, keep
  // their place after what it holds back.
  TrackingGuard guard(loadingThread);
  if (unloaded) {
    return;
  }
  const HeldEvent event{address, findOrInsertAllocInfo(frames, depth, hash), recorded, pooled,
                        static_cast<std::int16_t>(trace)};
  if (known != nullptr && event.site != nullptr) {
    known->site = event.site;
    known->hash = hash;
    known->depth = depth;
    std::memcpy(known->frames, frames, static_cast<std::size_t>(depth) * sizeof(CallFrame));
  }
  ScopedLock histogram(&histogramLock);
  recordAllocation(event);
}

MEMORYDLL_ALWAYS_INLINE void beforeRelease(void* block) noexcept {
  if (block == nullptr || inPassThroughMode()) {
    return;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const bool loadingThread = holdsEventsBack();
  const bool pooled = BlockHeader::load(static_cast<char*>(block) - BlockHeader::kBytes).pooled();
  if (loadingThread && pooled) {
    holdBack(address, nullptr, 0, false, -1);
    return;
  }
  prefetchSlot(block);
  // A pooled block released by another thread, which the allocator refuses,
  // still finds the record that its allocation may be holding back.
  TrackingGuard guard(loadingThread || pooled);
  if (unloaded) {
    return;
  }
  ScopedLock histogram(&histogramLock);
  recordRelease(address);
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
  {
    platform::prepareCapture();
    TrackingGuard guard;
    loadedAt = platform::monotonicNanoseconds();
    initAllocInfoTable(kSiteBuckets);
    setUpTimeline(timelineFramesFrom(framesNamed ? frames : nullptr));
  }
  histogramCatchUp = []() noexcept { TrackingGuard guard; };
  refreshModules();
}

void atUnload() noexcept {
  char path[1024];
  const bool wanted = platform::environmentValue("MEMORYDLL_LEAK_REPORT", path, sizeof path);
  if (wanted) {
    refreshModules();
  }
  char timeline[1024];
  const bool timelineWanted = timelinePath(timeline, sizeof timeline);
  TrackingGuard guard;
  // The reports, if asked for, and the release of every table, so that a leak
  // checker sees nothing of the library's own left behind.
  if (timelineWanted) {
    writeTimeline(timeline);
  }
  releaseTimeline();
  writeLeakReportAndRelease(wanted ? path : nullptr, false);
  slotsHint.store(nullptr, std::memory_order_relaxed);
  heapFree(blockSlots);
  blockSlots = nullptr;
  blockCapacity = 0;
  blockCount = 0;
  heapFree(siteList);
  siteList = nullptr;
  siteCount = 1;
  siteCapacity = 0;
  releaseModules();
  unloaded = true;
}

void writeModuleDump(std::FILE* file) noexcept {
  for (std::size_t i = 0; i < moduleCount; ++i) {
    std::fputs("module base=", file);
    printFrame(file, modules[i].base, "");
    std::fprintf(file, " size=0x%llx path=%s\n", static_cast<unsigned long long>(modules[i].size),
                 modules[i].path);
  }
}

void writeShortfall(std::FILE* file) noexcept {
  if (shortfall.unrecordedAllocations > 0) {
    std::fprintf(file,
                 "# not recorded: %llu allocations, %llu bytes (the tracking tables could not "
                 "grow)\n",
                 static_cast<unsigned long long>(shortfall.unrecordedAllocations),
                 static_cast<unsigned long long>(shortfall.unrecordedBytes));
  }
  const struct {
    std::uint64_t count;
    const char* text;
  } lines[] = {
      {shortfall.withoutSite,
       "# recorded without a site: %llu allocations (the site table could not grow)\n"},
      {shortfall.tracesNotRegistered,
       "# trace identifiers not registered: %llu (no room for their records)\n"},
      {timelineFramesLost(), "# timeline frames not kept: %llu (no room for the timeline)\n"},
      {shortfall.modulesNotListed, "# modules not listed: %llu (no room for the module list)\n"},
  };
  for (const auto& line : lines) {
    if (line.count > 0) {
      std::fprintf(file, line.text, static_cast<unsigned long long>(line.count));
    }
  }
}

void writeSiteFrameCounts(std::FILE* file, const AllocInfo& site) noexcept {
  // A count kept for an earlier frame says nothing of the current one.
  const int visual = site.visualFrameStamp == visualFrameNumber ? site.visualFrameNumAllocs : 0;
  const int physic = site.physicFrameStamp == physicFrameNumber ? site.physicFrameNumAllocs : 0;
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
  // Blocks of the sites about to be cleared are no longer counted there;
  // their releases would otherwise drive the fresh counts below zero.
  for (std::size_t i = 0; i < blockCapacity; ++i) {
    BlockRecord& record = blockSlots[i];
    if (record.address != 0 && record.site != 0 && tracedSite(*siteList[record.site])) {
      record.site = 0;
    }
  }
  resetTracedAllocInfos();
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
    }
  }
}

void refreshModules() noexcept { platform::forEachModule(addModule, nullptr); }

void closeVisualFrame() noexcept {
  TrackingGuard guard;
  if (!unloaded) {
    timelineCloseFrame(visualFrameNumber, platform::monotonicNanoseconds() - loadedAt);
  }
  ++visualFrameNumber;
}

void countPhysicFrame() noexcept {
  TrackingGuard guard;
  timelinePhysicFrame();
  ++physicFrameNumber;
}

void writeTimelineIfNamed() noexcept {
  char path[1024];
  if (timelinePath(path, sizeof path)) {
    TrackingGuard guard;
    writeTimeline(path);
  }
}

}  // namespace vesk::orl::memory::tracking
