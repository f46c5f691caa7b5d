// The tracking build's shared state: one lock over the allocation-site table,
// the per-block records, the trace-identifier registry and records, the frame
// numbers, the live totals, the histogram's counts and the module list. Held
// only for bookkeeping; never while a stack is taken, a module is looked up or
// a notice is shown. Most events reach it in batches, from rings of the
// threads' own.
#ifndef MEMORYDLL_DIAG_TRACKING_TRACKER_H
#define MEMORYDLL_DIAG_TRACKING_TRACKER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "diag/tracking.h"
#include "diag/tracking/lock_order.h"

// <cstdint> has brought in the C library's own headers, which name it.
#if defined(__GLIBC__)
#include <pthread.h>
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
#define MEMORYDLL_TRACKING_LOCK_MUTEX 1
#endif
#endif

namespace vesk::orl::memory::tracking {

// Constant-initialised, so it works from the first static initialiser to the
// last destructor whatever the order of translation units. Where the C
// library has it, a mutex that spins a little and then sleeps in the kernel:
// several threads allocating at once queue on it without burning their
// processors or yielding them in a storm. Elsewhere a spin lock that yields.
class TrackingLock {
 public:
  constexpr explicit TrackingLock(LockRank rank) noexcept : rank_(rank) {}
#if defined(MEMORYDLL_TRACKING_LOCK_MUTEX)
  void lock() noexcept {
    enteringRank(rank_);
    pthread_mutex_lock(&mutex_);
  }
  void unlock() noexcept {
    pthread_mutex_unlock(&mutex_);
    leftRank(rank_);
  }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
  void lock() noexcept;
  void unlock() noexcept {
    held_.store(false, std::memory_order_release);
    leftRank(rank_);
  }

 private:
  std::atomic<bool> held_{false};
#endif
  [[maybe_unused]] LockRank rank_;
};

extern constinit TrackingLock trackingLock;

// Applies the events every thread has held back; under trackingLock.
void applyHeldEvents() noexcept;

// Whoever takes the lock first applies what the threads held back, so that
// nothing it reads or changes misses an earlier event.
class TrackingGuard {
 public:
  TrackingGuard() noexcept {
    trackingLock.lock();
    applyHeldEvents();
  }
  ~TrackingGuard() { trackingLock.unlock(); }
  TrackingGuard(const TrackingGuard&) = delete;
  TrackingGuard& operator=(const TrackingGuard&) = delete;
};

struct LiveTotals {
  std::int32_t currentBytes;
  std::int64_t accumulatedBytes;
  std::int32_t currentCount;
  std::int32_t accumulatedCount;
};

// What memory pressure kept the tracking tables from holding; the leak report
// says so under its summary.
struct Shortfall {
  std::uint64_t unrecordedAllocations;  // served, but the per-block table could not grow
  std::uint64_t unrecordedBytes;
  std::uint64_t withoutSite;  // recorded, but no site record could be made
  std::uint64_t tracesNotRegistered;
  std::uint64_t modulesNotListed;
  std::uint64_t blocksFilesNotWritten;  // beside the timeline: no room to sort the blocks
  std::uint64_t applierNotStarted;      // 1: no thread could be had; rings applied as they fill
  std::uint64_t categoryFramesNotKept;  // closed while the categories' ring could not be had
};

// Defined inside the library and never exported: hidden, so that the code
// that reads these variables takes them from their addresses rather than
// through the GOT.
#if defined(__ELF__)
#pragma GCC visibility push(hidden)
#endif
// All under trackingLock.
extern LiveTotals liveTotals;
extern Shortfall shortfall;

// Set at unload: the tables are gone and nothing more is recorded.
extern std::atomic<bool> unloaded;
#if defined(__ELF__)
#pragma GCC visibility pop
#endif

#if defined(MEMORYDLL_FAULT_INJECTION)
// Test builds only: while set, the applier thread is refused, as when the
// platform has no thread to give.
extern bool refuseApplierThread;
#endif
struct ModuleRecord {
  std::uintptr_t base;
  std::uintptr_t size;
  char* path;  // kept until unload, so a copy of the record may share it
};

struct ReportSource {
  std::int32_t visualFrame;
  std::int32_t physicFrame;
  const ModuleRecord* modules;
  std::size_t moduleCount;
  Shortfall shortfall;
  std::uint64_t timelineFramesLost;
  std::uint64_t boundedPeaks;  // histogram peaks taken as a bound (tallies.h)
  std::uint64_t boundedSites;  // sites whose peaks are a bound now (peak_bounds.h)
};

// Registers a trace identifier's name (under trackingLock); -1 when there is
// no room for its record, which the leak report then counts.
int registerTraceName(const char* name) noexcept;

// The calling thread's own trace-identifier stack (129 levels, like the
// shared one); a level holds a registered identifier index.
void pushThreadTrace(int& cachedIndex, const char* name) noexcept;
void popThreadTrace(int identifierIndex) noexcept;

// Clears the counters of the sites tagged with a registered trace identifier;
// the blocks outstanding at those sites are no longer taken back from them.
void resetTracedSites() noexcept;
// Clears the accumulated totals; every site's peaks restart at its current
// figures.
void clearAccumulated() noexcept;

// Adds the modules loaded now to the list the module dump prints; modules
// seen earlier and since unloaded stay in it.
void refreshModules() noexcept;

// nextVisualFrame and nextPhysicFrame: the frame numbers, and the timeline's
// row of the visual frame that closes.
void closeVisualFrame() noexcept;
void countPhysicFrame() noexcept;
// The file MEMORYDLL_TIMELINE names, read from the environment before the
// lock is taken; write(), under trackingLock, writes the timeline there and
// the blocks file beside it, so that both show the moment of the report
// written in the same stay under the lock.
class NamedTimeline {
 public:
  NamedTimeline() noexcept;
  void write() const noexcept;

 private:
  char path_[1024];
  bool named_;
};

// For a snapshot, under trackingLock with the rings applied: the sites by
// tracking index (entry 0 null), how many per-block records there are, and
// every live block that has a site (at most room of them, into room + 1
// entries: the one past the last is written over), as the blocks file groups
// them. Returns how many it stored.
AllocInfo* const* sitesByIndex(std::uint32_t& count) noexcept;
std::size_t liveBlockRecords() noexcept;
struct BlockGroup;
std::size_t collectLiveBlocks(BlockGroup* blocks, std::size_t room) noexcept;
// The same in two steps, so that the lock is held only for the first: the
// per-block tables' slots copied as they are into raw (room bytes; 0 when
// they do not fit, blockTablesBytes() measured them a moment before), then,
// anywhere, how many records such a copy holds and its blocks collected as
// collectLiveBlocks collects them.
std::size_t blockTablesBytes() noexcept;
std::size_t copyBlockTables(unsigned char* raw, std::size_t room) noexcept;
std::size_t copiedBlockRecords(const unsigned char* raw, std::size_t bytes) noexcept;
std::size_t collectCopiedBlocks(const unsigned char* raw, std::size_t bytes, BlockGroup* blocks,
                                std::size_t room) noexcept;
// Nanoseconds from load to now (a monotonicNanoseconds value).
std::uint64_t sinceLoad(std::uint64_t now) noexcept;

}  // namespace vesk::orl::memory::tracking

#endif  // MEMORYDLL_DIAG_TRACKING_TRACKER_H
