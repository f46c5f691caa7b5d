// The order of every lock the tracking build takes, written once: a thread
// that holds a lock takes only locks of a higher rank. A debug build (one
// without NDEBUG) keeps each thread's held ranks and checks every entry
// against them.
#ifndef MEMORYDLL_DIAG_TRACKING_LOCK_ORDER_H
#define MEMORYDLL_DIAG_TRACKING_LOCK_ORDER_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/lock.h"
#include "stats/histogram.h"

namespace vesk::orl::memory::tracking {

enum class LockRank : std::uint8_t {
  // applierGate (event_rings.cpp): while the applier is made or stopped.
  kApplierGate,
  // trackingLock (tracker.h): every shared table of the tracking build.
  kTracking,
  // A heap shard's lock (block_tables.h), alone or under trackingLock. Several
  // at once only in the order of heapShards (a traced reset; a fork).
  kShard,
  // histogramLock (stats/histogram.h, the final build's re-entrant lock):
  // a fold's, under trackingLock and at times under every shard's; the
  // histogram's exports take it holding nothing else.
  kHistogram,
  // The snapshot writer's wake (posix/tracking_posix.cpp): taken holding
  // nothing, around a flag and a condition variable.
  kWriterWake,
  kRanks
};

#if !defined(NDEBUG)
#define MEMORYDLL_LOCK_RANKS 1

// How many locks of each rank the calling thread holds.
struct HeldRanks {
  std::uint16_t held[static_cast<int>(LockRank::kRanks)];
};
inline thread_local constinit HeldRanks heldRanks{};

// Before the lock is taken: nothing of a higher rank may be held, and of
// the same rank only shards (in order, which their taker keeps) and the
// re-entrant histogram lock.
inline void enteringRank(LockRank rank) noexcept {
  const int r = static_cast<int>(rank);
  bool inOrder = rank == LockRank::kShard || rank == LockRank::kHistogram ||
                 heldRanks.held[r] == 0;
  for (int higher = r + 1; higher < static_cast<int>(LockRank::kRanks); ++higher) {
    inOrder = inOrder && heldRanks.held[higher] == 0;
  }
  if (!inOrder) {
    std::fprintf(stderr, "MemoryDll: lock of rank %d taken out of order\n", r);
    std::abort();
  }
  ++heldRanks.held[r];
}
inline void leftRank(LockRank rank) noexcept { --heldRanks.held[static_cast<int>(rank)]; }
#else
inline void enteringRank(LockRank /*rank*/) noexcept {}
inline void leftRank(LockRank /*rank*/) noexcept {}
#endif

// histogramLock, taken by the tracking build's own code.
class HistogramGuard {
 public:
  HistogramGuard() noexcept : held_((enteringRank(LockRank::kHistogram), &histogramLock)) {}
  ~HistogramGuard() { leftRank(LockRank::kHistogram); }
  HistogramGuard(const HistogramGuard&) = delete;
  HistogramGuard& operator=(const HistogramGuard&) = delete;

 private:
  ScopedLock held_;
};

}  // namespace vesk::orl::memory::tracking

#endif  // MEMORYDLL_DIAG_TRACKING_LOCK_ORDER_H
