// The tracking build's core: the hooks that record each allocation and
// release around the exported pair, the lock, load and unload, and the
// operations behind the exports. What is remembered per block lives in a
// table keyed by the block's address, beside the block: headers, pools and
// routing are the final build's.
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
#include "diag/tracking/block_tables.h"
#include "diag/tracking/categories.h"
#include "diag/tracking/dumps.h"
#include "diag/tracking/event_rings.h"
#include "diag/tracking/platform.h"
#include "diag/tracking/report_file.h"
#include "diag/tracking/sampling.h"
#include "diag/tracking/site_index.h"
#include "diag/tracking/settings.h"
#include "diag/tracking/snapshots.h"
#include "diag/tracking/tallies.h"
#include "diag/tracking/timeline.h"
#include "memory/MemoryDll.h"
#include "platform/compiler.h"
#include "platform/runtime_heap.h"
#include "stats/histogram.h"
#include "stats/identifier_registry.h"

namespace vesk::orl::memory::tracking {

constinit TrackingLock trackingLock{LockRank::kTracking};
LiveTotals liveTotals{};
Shortfall shortfall{};

#if !defined(MEMORYDLL_TRACKING_LOCK_MUTEX)
void TrackingLock::lock() noexcept {
  enteringRank(rank_);
  while (held_.exchange(true, std::memory_order_acquire)) {
    while (held_.load(std::memory_order_relaxed)) {
      platform::yieldThread();
    }
  }
}
#endif

namespace {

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

// The visual frame where a heap block's record is made at once, outside the
// lock; it only ever changes under the lock.
MEMORYDLL_ALWAYS_INLINE std::int32_t currentVisualFrame() noexcept {
  return std::atomic_ref<std::int32_t>(visualFrameNumber).load(std::memory_order_relaxed);
}

std::uint64_t loadedAt = 0;  // platform::monotonicNanoseconds() at load

}  // namespace

// Set at unload: the tables are gone and nothing more is recorded. Read
// under a shard's lock too, by every thread on every event: a line of its
// own, so that no write under the tracking lock (the live totals) takes it
// from the other cores.
alignas(64) std::atomic<bool> unloaded{false};

std::uint64_t sinceLoad(std::uint64_t now) noexcept { return now - loadedAt; }

namespace {

MEMORYDLL_ALWAYS_INLINE int takeStack(CallFrame* frames, bool loadingThread) noexcept {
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
  if (platform::RawWalk walk = loadingThread ? platform::rawWalk : platform::threadWalk()) {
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
  countEvent(HeldEvent{address, site, size, recorded ? kHeapAllocation : kHeapUnrecorded,
                       static_cast<std::int16_t>(trace)});
}

// The ring that holds back the counts of the caller's heap block; 0 when
// they are counted, or when the block has no record.
std::uint32_t heapOwnerOf(std::uintptr_t address) noexcept {
  HeapShard& shard = shardOf(address);
  ShardGuard locked(shard);
  const HeapRecord* found = findBlockRecord(shard.table, address);
  return found != nullptr ? found->owner : 0;
}

// The event a heap block's release makes from its record.
HeldEvent heapReleaseEvent(const HeapRecord& record) noexcept {
  HeldEvent event{countingSite(record), nullptr, static_cast<std::uint32_t>(record.size),
                  kHeapRelease, static_cast<std::int16_t>(record.traceReference - 1)};
  event.frame = record.frame;
  return event;
}

// Under trackingLock, with the ring of the block's owner applied.
void recordHeapReleaseNow(std::uintptr_t address) noexcept {
  HeapRecord record{};
  {
    HeapShard& shard = shardOf(address);
    ShardGuard locked(shard);
    if (!takeBlockRecord(shard.table, address, record)) {
      return;
    }
  }
  if (sampleInterval.bytes != 0) {
    unmarkRecorded(address);
  }
  countEvent(heapReleaseEvent(record));
}

// False when the block's counts are held back in another thread's ring, owner,
// which must be applied first: the caller then releases it under trackingLock.
bool holdBackHeapRelease(Recorder& recorder, std::uintptr_t address,
                         std::uint32_t& owner) noexcept {
  HeapShard& shard = shardOf(address);
  HeldEvent& event = nextEvent(recorder);
  ShardGuard locked(shard);
  HeapRecord* found = findBlockRecord(shard.table, address);
  if (found == nullptr) {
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
  event = heapReleaseEvent(record);
  publish(recorder);
  return true;
}

}  // namespace

// The sampled mode's countdowns: the loading thread's outside thread-local
// storage, like its trace stack. The exact mode leaves them at 0 or below, so
// that one subtraction and one branch tell the common case from the rest in
// both modes.
thread_local constinit Sampler threadSampler{0, 0};
Sampler loadingSampler{0, 0};

// A thread with no tally of its own counts under the lock, folded at once.
MEMORYDLL_NOINLINE void countWithoutTally(bool allocation, std::uint32_t size,
                                          bool pooled) noexcept {
  trackingLock.lock();
  if (!unloaded.load(std::memory_order_relaxed)) {
    if (allocation) {
      tallyAllocated(lockedTally, size, pooled);
    } else {
      tallyReleased(lockedTally, size, pooled);
    }
    applyHeldEvents();
  }
  trackingLock.unlock();
}

// The caller's tally; null when it has none.
MEMORYDLL_ALWAYS_INLINE Tally* callerTally(bool loadingThread) noexcept {
  if (loadingThread) {
    return &loadingTally;
  }
  Recorder* recorder = recorderOf(false);
  return recorder != nullptr ? recorder->tally : nullptr;
}

// The sampled mode: a block left unsampled while a trace identifier is
// active keeps a record without a site, so that its identifier's figures
// stay exact.
MEMORYDLL_NOINLINE void* recordWithoutSite(void* block, std::uint32_t size, bool loadingThread,
                                           bool pooled, int trace) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  markRecorded(address);
  Recorder* recorder = loadingThread || !pooled ? recorderOf(loadingThread) : nullptr;
  if (recorder != nullptr) {
    if (pooled) {
      holdBack(*recorder, address, nullptr, size, kPooledAllocation, trace);
    } else {
      recordHeapAllocation(recorder, address, nullptr, 0, size, trace);
    }
    return block;
  }
  // A pooled block on another thread, or a thread without a ring: counted
  // under the lock, a heap block's as much as a pooled one's.
  RingGuard guard(nullptr);
  if (unloaded.load(std::memory_order_relaxed)) {
    return block;
  }
  if (pooled) {
    countEvent(
        HeldEvent{address, nullptr, size, kPooledAllocation, static_cast<std::int16_t>(trace)});
  } else {
    recordHeapAllocation(nullptr, address, nullptr, 0, size, trace);
  }
  return block;
}

// The size a block answers to, from its header: what its allocation recorded.
MEMORYDLL_ALWAYS_INLINE std::uint32_t answeredSize(BlockHeader header) noexcept {
  return header.grossSize() - BlockHeader::kBytes;
}

// An allocation whose countdown ran out, and every allocation of the exact
// mode: the sample's draw, then the stack and the block's record. It returns
// the block, so that the export ends in a jump to the function it is in: the
// export then keeps no frame of its own on the stack that is walked, and the
// common path saves no register for this one.
MEMORYDLL_ALWAYS_INLINE void* recordAllocationHere(void* block, std::uint32_t recorded,
                                                   bool loadingThread, bool pooled) noexcept {
  if (sampleInterval.bytes != 0) {
    if (!sampleAfterCountdown(loadingThread ? loadingSampler : threadSampler, recorded)) {
      const int active = currentThreadTrace(loadingThread);
      return active >= 0 ? recordWithoutSite(block, recorded, loadingThread, pooled, active)
                         : block;
    }
    markRecorded(reinterpret_cast<std::uintptr_t>(block));
  } else {
    (loadingThread ? loadingSampler : threadSampler).countdown = 0;
  }
  // The stack and its hash are taken before the lock: the unwinder may take
  // the loader's lock, and other threads need not wait for it.
  CallFrame frames[kSiteFrames];
  const int depth = takeStack(frames, loadingThread);
  const std::uint32_t hash = hashFrames(frames, depth);
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const int trace = currentThreadTrace(loadingThread);
  // A pooled block on another thread is not the allocator's; it is recorded
  // under the lock.
  Recorder* recorder = loadingThread || !pooled ? recorderOf(loadingThread) : nullptr;
  KnownSite* known = nullptr;
  if (recorder != nullptr) {
    known = &knownSiteFor(recorder->knownSites, hash);
    if (knowsStack(*known, hash, depth, frames)) {
      if (pooled) {
        holdBack(*recorder, address, known->site, recorded, kPooledAllocation, trace);
      } else {
        recordHeapAllocation(recorder, address, known->site, known->index, recorded, trace);
      }
      return block;
    }
  }
  // A new stack: the thread's earlier events come first.
  RingGuard guard(recorder);
  if (unloaded.load(std::memory_order_relaxed)) {
    return block;
  }
  AllocInfo* const site = findOrInsertAllocInfo(frames, depth, hash);
  const std::uint32_t index = site != nullptr ? siteIndexOf(*site) : 0;
  // A site without an index is looked up again next time, when the list may
  // have room.
  if (known != nullptr && index != 0) {
    rememberSite(*known, site, hash, index, depth, frames);
  }
  if (pooled) {
    countEvent(
        HeldEvent{address, site, recorded, kPooledAllocation, static_cast<std::int16_t>(trace)});
  } else {
    recordHeapAllocation(nullptr, address, site, index, recorded, trace);
  }
  return block;
}

MEMORYDLL_NOINLINE void* recordAllocation(void* block, std::uint32_t recorded, bool loadingThread,
                                          bool pooled) noexcept {
  return recordAllocationHere(block, recorded, loadingThread, pooled);
}

// What follows an allocation's count; kHere: the record in line, where
// nearly every allocation takes one (the exact mode).
template <bool kHere>
MEMORYDLL_ALWAYS_INLINE void* afterCount(void* block, std::uint32_t recorded, bool loadingThread,
                                         bool pooled) noexcept {
  Sampler& sampler = loadingThread ? loadingSampler : threadSampler;
  sampler.countdown -= recorded;
  if (sampler.countdown <= 0) {
    if constexpr (kHere) {
      return recordAllocationHere(block, recorded, loadingThread, pooled);
    } else {
      return recordAllocation(block, recorded, loadingThread, pooled);
    }
  }
  // The common case: the tally has all of it.
  const int active = currentThreadTrace(loadingThread);
  if (active >= 0) [[unlikely]] {
    return recordWithoutSite(block, recorded, loadingThread, pooled, active);
  }
  return block;
}

MEMORYDLL_NOINLINE void* countWithoutTallyAfter(void* block, std::uint32_t recorded,
                                                bool loadingThread, bool pooled) noexcept {
  countWithoutTally(true, recorded, pooled);
  return afterCount<false>(block, recorded, loadingThread, pooled);
}

// Around the allocator's work in the exported pair: the allocation is recorded
// once the block exists, the release is taken back while the block still
// belongs to the caller.
template <bool kHere>
MEMORYDLL_ALWAYS_INLINE void* afterAllocation(void* block, unsigned int size,
                                              bool loadingThread) noexcept {
  if (block == nullptr || inPassThroughMode()) {
    return block;
  }
  const bool pooled = BlockHeader::load(static_cast<char*>(block) - BlockHeader::kBytes).pooled();
  // The size the block answers to: the zero rule makes 0 a 1-byte block.
  const std::uint32_t recorded = size == 0 ? 1 : size;
  Tally* tally = callerTally(loadingThread);
  if (tally == nullptr) [[unlikely]] {
    return countWithoutTallyAfter(block, recorded, loadingThread, pooled);
  }
  tallyAllocated(*tally, recorded, pooled);
  return afterCount<kHere>(block, recorded, loadingThread, pooled);
}

// A release whose block may have a record: it is taken back, then the
// allocator releases the block. A jump from the export, like the
// allocation's.
MEMORYDLL_ALWAYS_INLINE void releaseRecorded(void* block, bool loadingThread, bool pooled,
                                        std::uint32_t size) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  if (pooled) {
    if (loadingThread) {
      holdBack(loadingRecorder, address, nullptr, size, kPooledRelease, -1);
    } else {
      // Released by another thread, which the allocator refuses: it still
      // finds the record that its allocation may be holding back.
      prefetchSlot(block);
      // Counted before this thread's own ring: a run of its own (mover 0).
      RingGuard guard(&loadingRecorder, 0, 0);
      if (!unloaded.load(std::memory_order_relaxed)) {
        countEvent(HeldEvent{address, nullptr, size, kPooledRelease, -1});
      }
    }
    releaseBlock(block);
    return;
  }
  Recorder* const recorder = recorderOf(loadingThread);
  std::uint32_t owner = 0;
  if (recorder != nullptr) {
    if (holdBackHeapRelease(*recorder, address, owner)) {
      releaseBlock(block);
      return;
    }
  } else {
    owner = heapOwnerOf(address);
  }
  {
    RingGuard guard(recorder, owner);
    if (!unloaded.load(std::memory_order_relaxed)) {
      recordHeapReleaseNow(address);
    }
  }
  releaseBlock(block);
}

MEMORYDLL_ALWAYS_INLINE bool mayNeedRecord(std::uintptr_t address) noexcept {
  // The sampled mode: most blocks have no record, and the filter says so
  // with one load, so that their release searches no table.
  return sampleInterval.bytes == 0 || mayHaveRecord(address);
}

MEMORYDLL_NOINLINE void countReleaseWithoutTally(void* block, bool loadingThread, bool pooled,
                                                 std::uint32_t size) noexcept {
  countWithoutTally(false, size, pooled);
  if (mayNeedRecord(reinterpret_cast<std::uintptr_t>(block))) {
    releaseRecorded(block, loadingThread, pooled, size);
    return;
  }
  releaseBlock(block);
}

}  // namespace vesk::orl::memory::tracking

namespace vesk::orl::memory {

// The allocator's own work, wrapped from outside; defined here so that the
// recording is inlined into the export, or into a function the export jumps
// to. The loading thread's pooled sizes left unsampled, the common case of a
// game in the sampled mode, take a path that saves no register; the rest take
// the full one, the stack walk in line.
namespace tracking {
MEMORYDLL_NOINLINE void* allocateAnyOther(unsigned int size) noexcept {
  void* block = allocateBlock(size);
  return afterAllocation<true>(block, size, holdsEventsBack());
}

// The loading thread's pooled block whose take or count is not the common
// one: the full way from where the fast path left it.
MEMORYDLL_NOINLINE void* afterPooledTake(unsigned int size, void* block, ChunkPool* pool,
                                         void* chunk) noexcept {
  if (block == nullptr) {
    block = allocatePooled(size, pool, chunk);
  }
  return afterAllocation<false>(block, size, true);
}

// Whether the loading thread's allocation of block (null: none was made)
// needs nothing but its tally, in windows already open: the counter's window
// open in this epoch says the byte total's is too.
MEMORYDLL_ALWAYS_INLINE bool allocationTallyAlone(const void* block, std::uint32_t index) noexcept {
  return block != nullptr && !inPassThroughMode() &&
         tallyLoad(loadingTally.counters[index].window) ==
             foldEpoch.value.load(std::memory_order_relaxed) &&
         loadingThreadTraces.top < 0;
}

MEMORYDLL_NOINLINE void* afterHeapTake(void* block, unsigned int size) noexcept {
  return afterAllocation<false>(block, size, true);
}

// The sampled mode's heap block of the loading thread whose countdown has
// room (85 bytes and up: the allocator's heap path): the tally alone when
// nothing else has to hear of it, as for a pooled block, else the full way
// from the block made.
MEMORYDLL_NOINLINE void* allocateOwnHeap(unsigned int size) noexcept {
  void* block = allocateBlock(size);
  const std::uint32_t index = counterIndex(size);
  if (MEMORYDLL_LIKELY(allocationTallyAlone(block, index))) {
    countAllocated(loadingTally, index, size, false);
    loadingSampler.countdown -= size;
    return block;
  }
  return afterHeapTake(block, size);
}

// The loading thread's pooled size whose countdown has run out, and every one
// of the exact mode: the whole way, the stack walk in line.
MEMORYDLL_NOINLINE void* allocateOwnPooled(unsigned int size) noexcept {
  ChunkPool* pool = nullptr;
  void* chunk = nullptr;
  void* block = takeChunk(size, pool, chunk) ? static_cast<char*>(chunk) + BlockHeader::kBytes
                                             : allocatePooled(size, pool, chunk);
  return afterAllocation<true>(block, size, true);
}
}  // namespace tracking

void* zm_malloc(unsigned int size, int /*unused*/) {
  using namespace tracking;
  if (MEMORYDLL_LIKELY(size - 1u < kLargestPooledSize && holdsEventsBack())) {
    // Under a memory checker, the full way too: the hooks then stay out of
    // the short path, which so needs no stack frame.
    if (loadingSampler.countdown <= static_cast<std::int64_t>(size) || toolhooks::watching()) {
      return allocateOwnPooled(size);
    }
    ChunkPool* pool = nullptr;
    void* chunk = nullptr;
    void* block =
        takeChunk(size, pool, chunk) ? static_cast<char*>(chunk) + BlockHeader::kBytes : nullptr;
    // Everything the common case needs is checked before anything is
    // counted, so that any other case goes the full way from the start.
    const std::uint32_t index = counterIndex(size);
    if (MEMORYDLL_LIKELY(allocationTallyAlone(block, index))) {
      countAllocated(loadingTally, index, size, true);
      loadingSampler.countdown -= size;
      return block;
    }
    return afterPooledTake(size, block, pool, chunk);
  }
  if (size > kLargestPooledSize && sampleInterval.bytes != 0 && holdsEventsBack() &&
      loadingSampler.countdown > static_cast<std::int64_t>(size) && !toolhooks::watching()) {
    return allocateOwnHeap(size);
  }
  return allocateAnyOther(size);
}

namespace tracking {
MEMORYDLL_NOINLINE void releaseAny(void* block) noexcept {
  if (block != nullptr && !inPassThroughMode()) {
    const bool loadingThread = holdsEventsBack();
    const BlockHeader header = BlockHeader::load(static_cast<char*>(block) - BlockHeader::kBytes);
    const bool pooled = header.pooled();
    const std::uint32_t size = answeredSize(header);
    Tally* tally = callerTally(loadingThread);
    if (tally == nullptr) [[unlikely]] {
      countReleaseWithoutTally(block, loadingThread, pooled, size);
      return;
    }
    tallyReleased(*tally, size, pooled);
    if (mayNeedRecord(reinterpret_cast<std::uintptr_t>(block))) [[unlikely]] {
      releaseRecorded(block, loadingThread, pooled, size);
      return;
    }
  }
  releaseBlock(block);
}
}  // namespace tracking

namespace tracking {
// Whether the loading thread's release of a block in the sampled mode needs
// nothing but its tally, in windows already open.
MEMORYDLL_ALWAYS_INLINE bool tallyAlone(const void* block, std::uint32_t index) noexcept {
  return !inPassThroughMode() &&
         tallyLoad(loadingTally.counters[index].window) ==
             foldEpoch.value.load(std::memory_order_relaxed) &&
         !mayHaveRecord(reinterpret_cast<std::uintptr_t>(block));
}
}  // namespace tracking

void zm_free(void* block) {
  using namespace tracking;
  // The loading thread's block without a record, the common case of the
  // sampled mode, checked before anything is counted (each kind with its own
  // reading of the header); any other goes the full way.
  if (MEMORYDLL_LIKELY(block != nullptr && sampleInterval.bytes != 0 && holdsEventsBack() &&
                       !toolhooks::watching())) {
    const BlockHeader header = BlockHeader::load(static_cast<char*>(block) - BlockHeader::kBytes);
    if (MEMORYDLL_LIKELY(header.pooled())) {
      const std::uint32_t size = answeredSize(header);
      const std::uint32_t index = counterIndex(size);
      if (MEMORYDLL_LIKELY(tallyAlone(block, index))) {
        countReleased(loadingTally, index, size, true);
        toolhooks::assumeUnwatched();
        char* storage = static_cast<char*>(block) - BlockHeader::kBytes;
        if (!releasedAsOwner(storage)) {
          releaseByHeader(storage);
        }
        return;
      }
    } else {
      const std::uint32_t size = answeredSize(header);
      const std::uint32_t index = counterIndex(size);
      if (MEMORYDLL_LIKELY(tallyAlone(block, index))) {
        // The allocator's whole release, which checks that the address bears
        // the header out.
        countReleased(loadingTally, index, size, false);
        toolhooks::assumeUnwatched();
        releaseBlock(block);
        return;
      }
    }
  }
  releaseAny(block);
}

}  // namespace vesk::orl::memory

namespace vesk::orl::memory::tracking {

void atLoad() noexcept {
  readSettings();
  setUpSampling(trackingSettings.sampleBytes, trackingSettings.sampleSeed);
  oneCpu = trackingSettings.cpus == 1;
  {
    platform::prepareCapture(trackingSettings.framePointers);
    TrackingGuard guard;
    loadedAt = platform::monotonicNanoseconds();
    initAllocInfoTable(kSiteBuckets);
    setUpTimeline(trackingSettings.timelineFrames);
    setUpCategories(trackingSettings.timelineFrames, trackingSettings.timelineChanges,
                    visualFrameNumber);
  }
  platform::startWatchingThreadEnds(endThreadRecorder);
  platform::watchForks(beforeFork, afterForkInParent, afterForkInChild);
  histogramCatchUp = []() noexcept { TrackingGuard guard; };
  histogramFileWriter = [](const char* path, HistogramWrite write) noexcept {
    ReportFile report(Output::kHistogram, path, false);
    if (report.file() != nullptr) {
      write(report.file());
      report.finish();
    }
  };
  refreshModules();
  setUpSnapshots();
}

void atUnload() noexcept {
  // The writer reads the site records and module paths: it is done before
  // they go.
  stopSnapshots();
  char path[1024];
  const bool wanted = reportPath(trackingSettings.leakReport, path, sizeof path);
  if (wanted) {
    refreshModules();
  }
  const char* timeline = trackingSettings.timeline;
  const bool timelineWanted = timeline[0] != '\0';
  const bool applierRan = stopApplier();
  if (trackingSettings.applierStats) {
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
    writeCategoriesBeside(timeline);
  }
  releaseTimeline();
  releaseCategories();
  writeLeakReportAndRelease(wanted ? path : nullptr, false);
  releaseBlockTables();
  releaseSiteList();
  releaseModules();
  unloaded.store(true, std::memory_order_relaxed);
  // Only now: a SIGUSR2 during the reports above must not end the host.
  stopWatchingSnapshotSignal();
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
      siteList[i]->liveBytes = 0;
      siteList[i]->peakLiveBytes = 0;
      restartPeakWindow(siteList[i]->peakWindow);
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
      site->peakLiveBytes = site->liveBytes;
      site->peakNumAllocs = site->currentNumAllocs;
      restartPeakWindow(site->peakWindow);
      restartFrameCounts(*site);
      site->peakVisualFrameNumAllocs = site->visualFrameNumAllocs;
      site->peakPhysicFrameNumAllocs = site->physicFrameNumAllocs;
      clearTemporaryCounts(*site, site->temporaryFrameStamp == visualFrameNumber
                                      ? site->temporaryInFrame
                                      : 0);
    }
  }
}

namespace {

// Under trackingLock.
void closeFrameHeld(std::uint64_t now) noexcept {
  handOversLeft.store(kHandOversPerFrame, std::memory_order_relaxed);
  if (!unloaded) {
    timelineCloseFrame(visualFrameNumber, now - loadedAt);
    closeCategoryFrame(visualFrameNumber);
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

}  // namespace vesk::orl::memory::tracking
