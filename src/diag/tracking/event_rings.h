// The events a thread holds back in a ring of its own: what the hooks write
// into the ring, and the counting that applies an event to the tables.
#ifndef MEMORYDLL_DIAG_TRACKING_EVENT_RINGS_H
#define MEMORYDLL_DIAG_TRACKING_EVENT_RINGS_H

#include <atomic>
#include <cstdint>

#include "diag/alloc_site_table.h"
#include "diag/trace_stack.h"
#include "diag/tracking/peak_bounds.h"
#include "diag/tracking/sampling.h"
#include "diag/tracking/site_index.h"
#include "diag/tracking/tallies.h"
#include "diag/tracking/timeline.h"
#include "diag/tracking/tracker.h"
#include "platform/compiler.h"
#include "stats/histogram.h"
#include "stats/identifier_registry.h"

// Hidden, as in tracker.h.
#if defined(__ELF__)
#pragma GCC visibility push(hidden)
#endif

namespace vesk::orl::memory::tracking {

// --- events the threads hold back ---------------------------------------------

// What an event counts that needs no stack or record, every thread counts at
// once in its tally (tallies.h). The rest (the per-block records, the sites'
// counters and the trace identifiers') a thread records without the tracking
// lock or any read-modify-write: into a ring of its own, by plain stores and
// a release store of the head. Every reader applies every ring, each in
// order, before anything else it does, and a thread that takes the lock for
// an event of its own first applies its own ring, so that every reader sees
// every event that happened before it, and for a host of one thread each
// table comes out as if every event had been applied as it happened. Of
// several threads the sums are exact at every reader; a site's or a trace
// identifier's peak is exact where one thread moved it within a drain epoch,
// and a bound where several did (peak_bounds.h).
//
// The loading thread's pooled blocks are recorded when their events are
// applied: they are allocated and released on that thread only. Heap blocks
// are recorded at once in their shard, and only their counts are held back;
// their releases carry the record's site and size. The sampled mode's blocks
// that have no record make no event at all.
enum EventKind : std::uint8_t {
  kPooledAllocation,
  kPooledRelease,
  kHeapAllocation,
  kHeapRelease,    // address: the site's index; frame and trace: the record's
  kHeapUnrecorded,  // the block's shard could not grow
  kEpochMark        // size: the drain epoch of the events that follow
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

// The loading thread's ring holds more than a busy frame's events, so that
// the applier, woken at each wake mark, catches up while the frame runs and
// the thread seldom finds its ring full: with 1,024 events and a wake at half
// full, the frame workload's host (4,100 events a frame) found it full twice
// a frame and waited.
constexpr std::uint32_t kLoadingHeldEvents = 8192;
constexpr std::uint32_t kLoadingWakeEvents = 1024;
// Another thread's stays small: a host may run many threads, each with a
// ring of its own.
constexpr std::uint32_t kThreadHeldEvents = 1024;
constexpr std::uint32_t kThreadWakeEvents = 512;
static_assert(kLoadingHeldEvents % kLoadingWakeEvents == 0 &&
                  kThreadHeldEvents % kThreadWakeEvents == 0,
              "the count meets full at a wake mark");

constexpr std::uint32_t kLoadingRing = 1;

struct Recorder {
  alignas(64) std::atomic<std::uint32_t> head{0};  // stored by the owning thread only
  std::uint32_t tailSeen = 0;                      // the owning thread's last look at tail
  HeldEvent* events = nullptr;                     // capacity slots
  std::uint32_t capacity = 0;                      // a power of two
  std::uint32_t wake = 0;                          // a power of two dividing capacity
  std::uint32_t markedEpoch = 0;                   // the owning thread's last epoch mark
  alignas(64) std::atomic<std::uint32_t> tail{0};  // stored under trackingLock only
  KnownSite knownSites[kKnownSites]{};             // touched by the owning thread only
  Recorder* next = nullptr;                        // in the list of other threads' rings
  std::uint32_t thread = 0;                        // the id of the thread it serves
  Tally* tally = nullptr;                          // the thread's, made with the ring
  // What a heap record names the ring by (0 names none): the loading
  // thread's is 1, other threads' are given when their rings are made.
  std::uint32_t id = kLoadingRing;
  std::uint32_t appliedEpoch = 0;  // under trackingLock: the last mark applied
};

// The loading thread's, static: its events need no allocation ever.
extern constinit Recorder loadingRecorder;

// The thread records under the lock.
MEMORYDLL_ALWAYS_INLINE Recorder* noRecorder() noexcept {
  return reinterpret_cast<Recorder*>(std::uintptr_t{alignof(Recorder)});
}
extern thread_local constinit Recorder* threadRecorder;

// The calling thread's ring, made at its first event; null when none could be.
Recorder* makeThreadRecorder() noexcept;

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

// Off the common path, at most once per wake mark: the thread looks at how
// far the ring has been applied, wakes the applier once a wake mark's worth
// is held, and applies the ring itself when it is full.
void ringFilling(Recorder& recorder, std::uint32_t head) noexcept;

// The count of events held since the thread last looked grows by one an
// event, so it meets each wake mark, and the full ring, exactly.
MEMORYDLL_ALWAYS_INLINE HeldEvent& nextSlot(Recorder& recorder) noexcept {
  const std::uint32_t head = recorder.head.load(std::memory_order_relaxed);
  if (((head - recorder.tailSeen) & (recorder.wake - 1)) == 0) {
    ringFilling(recorder, head);
  }
  return recorder.events[head & (recorder.capacity - 1)];
}

// Off the common path: the first event since a drain bumped the epoch.
void markEpoch(Recorder& recorder, std::uint32_t epoch) noexcept;

// The slot of the thread's next event, which nothing but the thread itself
// takes: it may be filled later, under a shard's lock.
MEMORYDLL_ALWAYS_INLINE HeldEvent& nextEvent(Recorder& recorder) noexcept {
  const std::uint32_t epoch = drainEpoch.value.load(std::memory_order_relaxed);
  if (epoch != recorder.markedEpoch) [[unlikely]] {
    markEpoch(recorder, epoch);
  }
  return nextSlot(recorder);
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

// Under trackingLock: applies the ring of that id, if it is still one of the
// rings.
void applyRingOf(std::uint32_t ring) noexcept;

// trackingLock for an event of the calling thread's, with the rings applied
// that it follows: the thread's own, and the one that holds back the counts
// of the block it releases. Every other ring is left for a reader, or for
// its own thread.
// The events it counts then are the calling thread's: mover names it (its
// ring's id, 0 where it has none), for the peaks.
class RingGuard {
 public:
  explicit RingGuard(const Recorder* own, std::uint32_t owner = 0) noexcept
      : RingGuard(own, owner, own != nullptr ? own->id : 0) {}
  RingGuard(const Recorder* own, std::uint32_t owner, std::uint32_t mover) noexcept {
    trackingLock.lock();
    const std::uint32_t ownId = own != nullptr ? own->id : 0;
    applyRingOf(ownId);
    if (owner != ownId) {
      applyRingOf(owner);
    }
    eventOrigin = EventOrigin{mover, drainEpoch.value.load(std::memory_order_relaxed)};
  }
  ~RingGuard() { trackingLock.unlock(); }
  RingGuard(const RingGuard&) = delete;
  RingGuard& operator=(const RingGuard&) = delete;
};

// --- counting an event ----------------------------------------------------------

// The site's bytes in full, beside the 32-bit figures its line gives.
inline void countFullBytes(AllocInfo& site, std::int64_t bytes) noexcept {
  site.liveBytes += bytes;
  if (site.liveBytes > site.peakLiveBytes) {
    site.peakLiveBytes = site.liveBytes;
  }
}

// Where the frame numbers have moved on since the site last counted, its
// per-frame counts restart here, so a frame's first allocation is counted in
// that frame and not in the one before.
inline void restartFrameCounts(AllocInfo& site) noexcept {
  if (site.visualFrameStamp != visualFrameNumber) {
    site.visualFrameNumAllocs = 0;
    site.visualFrameStamp = visualFrameNumber;
  }
  if (site.physicFrameStamp != physicFrameNumber) {
    site.physicFrameNumAllocs = 0;
    site.physicFrameStamp = physicFrameNumber;
  }
}

// The sampled mode: the site counted the block once, as it is; it stands for
// more, so that the site's figures are unbiased estimates of the exact ones.
void weighSample(AllocInfo& site, std::uint32_t size, bool allocated) noexcept;

// Under trackingLock: a site's and a trace identifier's share of an
// allocation (the tally has the rest). True when the trace identifier
// counted it.
bool countAllocated(AllocInfo* site, std::uint32_t index, std::uint32_t size, int trace) noexcept;

// A block of the site released in the visual frame that made it: every event
// reaches the tables before the frame that follows it begins, so the frame at
// hand is the release's.
// blocks: what the block stands for (more than 1 in the sampled mode).
inline void countTemporary(AllocInfo& site, std::int32_t frame, std::int32_t blocks) noexcept {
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

// Under trackingLock, around an event's counts on a site or a trace
// identifier: its peaks raised to the bound where several threads moved it.
MEMORYDLL_ALWAYS_INLINE void enterSitePeaks(AllocInfo& site) noexcept {
  enterPeakWindow(site.peakWindow, site.liveBytes, site.currentNumAllocs);
}
void boundSitePeaks(AllocInfo& site, std::int64_t peakBytes, std::int32_t peakBlocks) noexcept;
void boundTracePeaks(IdentifierRecord& record, int index, std::int32_t peakBytes,
                     std::int32_t peakBlocks) noexcept;

// Under trackingLock; frame: the visual frame that made the block. Inlined
// into its callers, the pooled release's above all.
MEMORYDLL_ALWAYS_INLINE void countReleased(std::uint32_t siteIndex, std::uint32_t size,
                                           std::uint32_t traceReference,
                                           std::int32_t frame) noexcept {
  const auto signedSize = static_cast<std::int32_t>(size);
  if (siteIndex != 0) {
    AllocInfo& site = *siteList[siteIndex];
    // A release raises no peak of its own, but starts another thread's run.
    enterSitePeaks(site);
    site.update(-signedSize);
    countFullBytes(site, -static_cast<std::int64_t>(size));
    if (sampleInterval.bytes != 0) {
      weighSample(site, size, false);
    }
    countTemporary(site, frame, sampleInterval.bytes != 0 ? sampleWeight(size).blocks : 1);
    if (site.peakWindow.several) [[unlikely]] {
      boundSitePeaks(site, site.peakLiveBytes, site.peakNumAllocs);
    }
  }
  if (traceReference > 0) {
    const int index = static_cast<int>(traceReference) - 1;
    if (IdentifierRecord* traced = identifierRecordAt(traceIdentifierRegistry, index)) {
      PeakWindow& window = tracePeakWindow(index);
      enterPeakWindow(window, traced->bytes, traced->numAllocs);
      countRelease(*traced, signedSize);
      if (window.several) [[unlikely]] {
        boundTracePeaks(*traced, index, traced->peakBytes, traced->peakNumAllocs);
      }
    }
  }
}

// Served all the same, but not recorded: its release takes nothing back
// from a site, and the reports say how much went past.
inline void countUnrecorded(std::uint32_t size) noexcept {
  ++shortfall.unrecordedAllocations;
  shortfall.unrecordedBytes += size;
}

// Under trackingLock.
void recordPooledAllocation(const HeldEvent& event) noexcept;
void recordPooledRelease(std::uintptr_t address) noexcept;

// Under trackingLock: the one place where each kind of event is counted,
// whether it comes from a ring or is counted at once.
MEMORYDLL_ALWAYS_INLINE void countEvent(const HeldEvent& event) noexcept {
  switch (static_cast<EventKind>(event.kind)) {
    case kPooledAllocation:
      recordPooledAllocation(event);
      return;
    case kPooledRelease:
      recordPooledRelease(event.address);
      return;
    case kHeapAllocation:
      countAllocated(event.site, event.site != nullptr ? event.site->trackingIndex : 0, event.size,
                     event.trace);
      return;
    case kHeapRelease:
      countReleased(static_cast<std::uint32_t>(event.address), event.size,
                    static_cast<std::uint32_t>(event.trace + 1),
                    static_cast<std::int32_t>(event.frame));
      return;
    case kHeapUnrecorded:
      countUnrecorded(event.size);
      return;
    case kEpochMark:
      return;  // read by the ring's drain: it counts nothing
  }
}

// Under trackingLock and histogramLock: every thread's tally folded into the
// shared figures.
void foldTallies() noexcept;

// --- the threads' rings and the applier, at load and unload ---------------------

void endThreadRecorder(void* own) noexcept;
void beforeFork() noexcept;
void afterForkInParent() noexcept;
void afterForkInChild() noexcept;

// Set at load when the process may run on one CPU only: no applier is
// started, and each thread applies its own ring at its wake marks.
extern bool oneCpu;

// At unload, before the tables go: the applier is woken, finishes the ring
// at hand and is joined. True when it was running.
bool stopApplier() noexcept;

// For MEMORYDLL_APPLIER_STATS: rings found full by their threads (under
// trackingLock) and the applier's CPU time when it stopped.
extern std::uint64_t ringsFoundFull;
extern std::uint64_t applierCpuNanoseconds;

}  // namespace vesk::orl::memory::tracking

#if defined(__ELF__)
#pragma GCC visibility pop
#endif

#endif  // MEMORYDLL_DIAG_TRACKING_EVENT_RINGS_H
