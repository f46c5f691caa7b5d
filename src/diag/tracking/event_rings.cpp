// Applying the events the threads hold back, the rings of the threads other
// than the loading one, and the applier: the library's own thread that applies them.
#include "diag/tracking/event_rings.h"

#include <cstring>

#include "diag/tracking/block_tables.h"
#include "diag/tracking/dumps.h"
#include "diag/tracking/platform.h"
#include "diag/tracking/snapshots.h"
#include "platform/lock.h"
#include "platform/os.h"
#include "platform/runtime_heap.h"
#include "stats/histogram.h"

namespace vesk::orl::memory::tracking {

namespace {
HeldEvent loadingEvents[kLoadingHeldEvents];
}  // namespace
constinit Recorder loadingRecorder{.events = loadingEvents,
                                   .capacity = kLoadingHeldEvents,
                                   .wake = kLoadingWakeEvents,
                                   .tally = &loadingTally};
thread_local constinit Recorder* threadRecorder = nullptr;

std::uint64_t ringsFoundFull = 0;
std::uint64_t applierCpuNanoseconds = 0;

#if defined(MEMORYDLL_FAULT_INJECTION)
bool refuseApplierThread = false;
#endif

void weighSample(AllocInfo& site, std::uint32_t size, bool allocated) noexcept {
  const SampleWeight weight = sampleWeight(size);
  const std::int32_t blocks = weight.blocks - 1;
  const std::int32_t bytes = weight.bytes - static_cast<std::int32_t>(size);
  if (!allocated) {
    site.currentNumAllocs = wrapAdd(site.currentNumAllocs, -blocks);
    site.currentTotalSize = wrapAdd(site.currentTotalSize, -bytes);
    countFullBytes(site, -bytes);
    return;
  }
  countFullBytes(site, bytes);
  site.currentNumAllocs = wrapAdd(site.currentNumAllocs, blocks);
  site.currentTotalSize = wrapAdd(site.currentTotalSize, bytes);
  site.visualFrameNumAllocs = wrapAdd(site.visualFrameNumAllocs, blocks);
  site.physicFrameNumAllocs = wrapAdd(site.physicFrameNumAllocs, blocks);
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

void boundSitePeaks(AllocInfo& site, std::int64_t peakBytes, std::int32_t peakBlocks) noexcept {
  PeakWindow& window = site.peakWindow;
  const std::int64_t bytes = peakBound(window, window.bytes, site.liveBytes, peakBytes);
  const std::int64_t blocks = peakBound(window, window.blocks, site.currentNumAllocs, peakBlocks);
  // The order applied may itself have raised a peak; that too is a bound.
  if (bytes > peakBytes || blocks > peakBlocks) {
    if (!window.bounded) {
      window.bounded = true;
      ++boundedSites;
    }
    raiseToBound(site.peakLiveBytes, bytes);
    raiseToBound(site.peakSize, bytes);
    raiseToBound(site.peakNumAllocs, blocks);
  }
}

void boundTracePeaks(IdentifierRecord& record, int index, std::int32_t peakBytes,
                     std::int32_t peakBlocks) noexcept {
  PeakWindow& window = tracePeakWindow(index);
  const std::int64_t bytes = peakBound(window, window.bytes, record.bytes, peakBytes);
  const std::int64_t blocks = peakBound(window, window.blocks, record.numAllocs, peakBlocks);
  if (bytes > peakBytes || blocks > peakBlocks) {
    window.bounded = true;
    raiseToBound(record.peakBytes, bytes);
    raiseToBound(record.peakNumAllocs, blocks);
  }
}

namespace {

// A site's share of an allocation.
MEMORYDLL_ALWAYS_INLINE void countAtSite(AllocInfo& site, std::uint32_t size) noexcept {
  restartFrameCounts(site);
  site.update(static_cast<std::int32_t>(size));
  countFullBytes(site, size);
  ++site.allocations;
  if (sampleInterval.bytes != 0) {
    weighSample(site, size, true);
  }
}

// Where several threads moved the site in the epoch: the same counts, and
// the peaks raised to the bound.
MEMORYDLL_NOINLINE void countAtSiteBounded(AllocInfo& site, std::uint32_t size) noexcept {
  const std::int64_t peakBytes = site.peakLiveBytes;
  const std::int32_t peakBlocks = site.peakNumAllocs;
  countAtSite(site, size);
  boundSitePeaks(site, peakBytes, peakBlocks);
}

}  // namespace

bool countAllocated(AllocInfo* site, std::uint32_t index, std::uint32_t size, int trace) noexcept {
  if (index != 0) {
    PeakWindow& window = site->peakWindow;
    enterSitePeaks(*site);
    if (window.several) [[unlikely]] {
      countAtSiteBounded(*site, size);
    } else {
      countAtSite(*site, size);
      raiseRunHigh(window.bytes, site->liveBytes);
      raiseRunHigh(window.blocks, site->currentNumAllocs);
    }
    // The site's tag follows this thread's own trace stack.
    site->identifierIndex = trace;
  } else if (hashSize > 0 && (site != nullptr || sampleInterval.bytes == 0)) {
    // (Sampled mode: a block left unsampled has no site to miss.)
    ++shortfall.withoutSite;
  }
  if (IdentifierRecord* record = identifierRecordAt(traceIdentifierRegistry, trace)) {
    PeakWindow& window = tracePeakWindow(trace);
    const std::int32_t peakBytes = record->peakBytes;
    const std::int32_t peakBlocks = record->peakNumAllocs;
    enterPeakWindow(window, record->bytes, record->numAllocs);
    countAllocation(*record, static_cast<std::int32_t>(size));
    if (window.several) [[unlikely]] {
      boundTracePeaks(*record, trace, peakBytes, peakBlocks);
    } else {
      raiseRunHigh(window.bytes, record->bytes);
      raiseRunHigh(window.blocks, record->numAllocs);
    }
    return true;
  }
  return false;
}

void recordPooledAllocation(const HeldEvent& event) noexcept {
  if (!addressFits(event.address) || event.size > kLargestPooledSize ||
      !reserveBlockSlot(pooledBlocks)) {
    countUnrecorded(event.size);
    return;
  }
  const std::uint32_t index = event.site != nullptr ? siteIndexOf(*event.site) : 0;
  // Made whole after the counts, so that the record is put together in
  // registers and stored once.
  const bool traced = countAllocated(event.site, index, event.size, event.trace);
  addRecord(pooledBlocks,
            makeBlockRecord(event.address, event.size,
                            traced ? static_cast<std::uint32_t>(event.trace + 1) : 0, index,
                            visualFrameNumber));
  if (slotsHint.load(std::memory_order_relaxed) != pooledBlocks.slots) {
    slotsHint.store(pooledBlocks.slots, std::memory_order_relaxed);
    maskHint.store(pooledBlocks.capacity - 1, std::memory_order_relaxed);
  }
}

void recordPooledRelease(std::uintptr_t address) noexcept {
  BlockRecord record{};
  if (takeBlockRecord(pooledBlocks, address, record)) {
    if (sampleInterval.bytes != 0) {
      unmarkRecorded(address);
    }
    countReleased(countingSite(record), recordSize(record), recordTrace(record),
                  recordFrame(record));
  }
}

namespace {

// Under trackingLock: the ring's events in order, at most the first `most`
// of them, and none from the mark of epoch `until` on (0: no such stop).
void applyRing(Recorder& recorder, std::uint32_t most = UINT32_MAX,
               std::uint32_t until = 0) noexcept {
  const std::uint32_t tail = recorder.tail.load(std::memory_order_relaxed);
  const std::uint32_t published = recorder.head.load(std::memory_order_acquire);
  const std::uint32_t head = published - tail > most ? tail + most : published;
  // Read once: the tables' stores below may alias the ring's fields.
  const HeldEvent* const events = recorder.events;
  const std::uint32_t mask = recorder.capacity - 1;
  constexpr std::uint32_t kAhead = 16;
  constexpr std::size_t kFetchInsertsFrom = std::size_t{1} << 15;  // slots: 512 KiB
  // Between the events here nothing but these moves changes a chain, so a
  // site that the event before moved to the front is still there.
  const AllocInfo* inFront = nullptr;
  // An insert's probe lands on as random a line as a release's look-up, but
  // while the table stays in the cache, hashing ahead for it costs more than
  // it saves.
  const bool fetchInserts = pooledBlocks.capacity >= kFetchInsertsFrom;
  eventOrigin = EventOrigin{recorder.id, recorder.appliedEpoch};
  std::uint32_t i = tail;
  for (; i != head; ++i) {
    if (head - i > kAhead) {
      const HeldEvent& ahead = events[(i + kAhead) & mask];
      if (ahead.kind == kPooledRelease || (fetchInserts && ahead.kind == kPooledAllocation)) {
        prefetchSlot(reinterpret_cast<const void*>(ahead.address));
      }
    }
    const HeldEvent& event = events[i & mask];
    if (event.kind == kEpochMark) {
      if (event.size == until) {
        break;
      }
      recorder.appliedEpoch = event.size;
      eventOrigin.epoch = event.size;
      continue;
    }
    if ((event.kind == kPooledAllocation || event.kind == kHeapAllocation) &&
        event.site != nullptr && event.site != inFront) {
      moveAllocInfoToFront(*event.site);  // what the look-up's hit did
      inFront = event.site;
    }
    countEvent(event);
  }
  recorder.tail.store(i, std::memory_order_release);
}

// Other threads' rings, each made at the thread's first event and applied
// and released when the thread ends. A thread that cannot have one, or that
// ends and still allocates, records under the lock instead.
Recorder* threadRecorders = nullptr;  // under trackingLock
std::uint32_t nextRingId = kLoadingRing + 1;  // under trackingLock

}  // namespace

void endThreadRecorder(void* own) noexcept {
  auto* recorder = static_cast<Recorder*>(own);
  // Heard of on another thread (a fiber that carried the ring, deleted
  // there), the ring's own thread may still be writing into it: it stays in
  // the list, applied by every reader, until unload.
  if (recorder->thread != os::currentThreadId()) {
    return;
  }
  threadRecorder = noRecorder();
  // The guard folds the thread's tally with every other, the last time.
  TrackingGuard guard;
  for (Recorder** link = &threadRecorders; *link != nullptr; link = &(*link)->next) {
    if (*link == recorder) {
      *link = recorder->next;
      break;
    }
  }
  releaseTally(recorder->tally);
  heapFree(recorder);
}

MEMORYDLL_NOINLINE Recorder* makeThreadRecorder() noexcept {
  threadRecorder = noRecorder();
  if (unloaded.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  constexpr std::size_t kBytes = sizeof(Recorder) + kThreadHeldEvents * sizeof(HeldEvent);
  auto* recorder = static_cast<Recorder*>(heapAlloc(kBytes, HeapUse::Bookkeeping));
  if (recorder == nullptr) {
    return nullptr;
  }
  std::memset(static_cast<void*>(recorder), 0, kBytes);
  recorder->tally = makeTally();
  if (recorder->tally == nullptr) {
    heapFree(recorder);
    return nullptr;
  }
  recorder->events = reinterpret_cast<HeldEvent*>(recorder + 1);
  recorder->capacity = kThreadHeldEvents;
  recorder->wake = kThreadWakeEvents;
  recorder->thread = os::currentThreadId();
  if (!platform::watchThreadEnd(recorder)) {
    releaseTally(recorder->tally);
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

namespace {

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

// The applier is made when a ring first passes a wake mark, never before. Once
// it cannot be had, or after unload, the rings are applied as they fill, by
// their own threads.
enum ApplierState : std::uint8_t { kApplierNone, kApplierRunning, kApplierRefused, kApplierGone };
std::atomic<std::uint8_t> applierState{kApplierNone};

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
    applyRing(recorder);
  }
  recorder.tailSeen = recorder.tail.load(std::memory_order_relaxed);
  trackingLock.unlock();
}

}  // namespace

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
    applyRing(*found);
  }
}

namespace {

// --- the applier: the library's own thread that applies the rings ---------------

std::atomic<bool> applierStopping{false};
// Held while the applier is made or stopped, and across a fork (its rank:
// lock_order.h).
constinit TrackingLock applierGate{LockRank::kApplierGate};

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
// host goes on at a pace that passes no wake mark soon; after an empty round
// it sleeps until woken.
constexpr std::uint32_t kApplierTickMs = 5;

// At most this many events per stay under the lock, so that a thread that
// needs the lock (its ring full, a block whose counts wait in another ring, a
// new stack) waits at most while they are applied, however long the ring.
constexpr std::uint32_t kApplierStayEvents = 512;

// Ring by ring, a few stays each; true when any ring held events.
bool applyRingsOneByOne() noexcept {
  bool any = false;
  std::uint32_t stays = 0;  // on the ring at hand
  for (std::uint32_t n = 0;;) {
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
      applyRing(*ring, kApplierStayEvents);
      any = true;
      // A thread that fills its ring as fast as it is applied leaves the
      // others their turn; it applies its own ring once it is full.
      if (pending(*ring) && ++stays < ring->capacity / kApplierStayEvents) {
        continue;
      }
    }
    stays = 0;
    ++n;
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

}  // namespace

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

// A fork copies the calling thread alone, so every lock an allocation can
// take is held across it: a lock that another thread held at the fork would
// stay held in the child for good. They are taken in the order the library
// nests them, and nothing nests them otherwise:
//   1. applierGate     (the applier made or stopped)
//   2. trackingLock
//   3. heapShards[0..63].lock, in index order (a traced reset holds them all
//      under trackingLock; a shard's table grows under its own)
//   4. histogramLock   (taken last, under any of the above)
// The C library's heap and the loader's lists are the C library's own to
// hold. The child, which has no applier, makes its own when a ring next
// passes a wake mark.
void beforeFork() noexcept {
  applierGate.lock();
  trackingLock.lock();
  for (HeapShard& shard : heapShards) {
    shard.lock.lock();
  }
  histogramLock.enter();
}
void afterForkInParent() noexcept {
  histogramLock.leave();
  for (HeapShard& shard : heapShards) {
    shard.lock.unlock();
  }
  trackingLock.unlock();
  applierGate.unlock();
}
void afterForkInChild() noexcept {
  if (applierState.load(std::memory_order_relaxed) == kApplierRunning) {
    applierState.store(kApplierNone, std::memory_order_relaxed);
  }
  applierStopping.store(false, std::memory_order_relaxed);
  snapshotsInForkedChild();
  reportsInForkedChild();
  // A re-entrant lock answers to the thread that took it, and the child's
  // thread has another id: it starts afresh, as nobody else holds it here.
  histogramLock.restartInForkedChild();
  for (HeapShard& shard : heapShards) {
    shard.lock.unlock();
  }
  trackingLock.unlock();
  applierGate.unlock();
}

namespace {

MEMORYDLL_NOINLINE void callApplier() noexcept {
  switch (static_cast<ApplierState>(applierState.load(std::memory_order_acquire))) {
    case kApplierRunning:
      platform::wakeApplier();
      return;
    case kApplierNone:
      startApplier();
      return;
    case kApplierRefused:
    case kApplierGone:
      return;
  }
}

// One CPU: the ring is applied on its own thread at the wake mark, which
// costs what waking the applier would, and nothing crosses to another core.
MEMORYDLL_NOINLINE void applyOwnRing(Recorder& recorder) noexcept {
  Held held(trackingLock);
  if (unloaded.load(std::memory_order_relaxed)) {
    recorder.tail.store(recorder.head.load(std::memory_order_relaxed), std::memory_order_release);
  } else {
    applyRing(recorder);
  }
  recorder.tailSeen = recorder.tail.load(std::memory_order_relaxed);
}

}  // namespace

bool oneCpu = false;

MEMORYDLL_NOINLINE void ringFilling(Recorder& recorder, std::uint32_t head) noexcept {
  recorder.tailSeen = recorder.tail.load(std::memory_order_acquire);
  const std::uint32_t held = head - recorder.tailSeen;
  if (held == recorder.capacity) {
    makeRoom(recorder);
  } else if (held >= recorder.wake) {
    if (oneCpu) {
      applyOwnRing(recorder);
    } else {
      callApplier();
    }
  }
}

void foldTallies() noexcept {
  beginFold();
  forEachRing([](Recorder& recorder) noexcept { foldTally(*recorder.tally); });
  foldTally(lockedTally);
  endFold();
}

MEMORYDLL_NOINLINE void markEpoch(Recorder& recorder, std::uint32_t epoch) noexcept {
  HeldEvent& mark = nextSlot(recorder);
  mark.kind = kEpochMark;
  mark.size = epoch;
  publish(recorder);
  recorder.markedEpoch = epoch;
}

void foldForHandOver() noexcept {
  Held held(trackingLock);
  const std::uint32_t left = handOversLeft.load(std::memory_order_relaxed);
  if (left != 0 && !unloaded.load(std::memory_order_relaxed)) {
    handOversLeft.store(left - 1, std::memory_order_relaxed);
    applyHeldEvents();
  }
}

void applyHeldEvents() noexcept {
  if (unloaded.load(std::memory_order_relaxed)) {
    forEachRing([](Recorder& recorder) noexcept {
      recorder.tail.store(recorder.head.load(std::memory_order_acquire), std::memory_order_release);
    });
    return;
  }
  // The epoch moves on first: what a thread writes from here on waits for
  // the next drain, and what it wrote before is in by the end of this one,
  // whichever ring comes first.
  const std::uint32_t now = drainEpoch.value.load(std::memory_order_relaxed);
  const std::uint32_t next = now + 1 == 0 ? 1 : now + 1;
  drainEpoch.value.store(next, std::memory_order_relaxed);
  forEachRing([next](Recorder& recorder) noexcept {
    if (pending(recorder)) {
      applyRing(recorder, UINT32_MAX, next);
    }
  });
  eventOrigin = EventOrigin{0, next};
  HistogramGuard histogram;
  foldTallies();
}

}  // namespace vesk::orl::memory::tracking
