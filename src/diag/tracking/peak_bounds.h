// Sites' and trace identifiers' peaks under several threads: which thread's
// events are being counted and in which drain window, and the bound a peak
// is raised to where the order of the events is not known.
#ifndef MEMORYDLL_DIAG_TRACKING_PEAK_BOUNDS_H
#define MEMORYDLL_DIAG_TRACKING_PEAK_BOUNDS_H

#include <atomic>
#include <cstdint>
#include <limits>

#include "platform/compiler.h"

namespace vesk::orl::memory::tracking {

// The rings are applied one after another, so two threads' events on one
// site reach it in an order that need not be the one they happened in. Every
// full drain of the rings (every reader, dump, frame change, snapshot, thread
// start and end, and hand-over) first bumps the drain epoch, and a thread
// marks in its ring each new epoch it writes events in; a drain applies
// events of the new epoch only once every ring's older ones are in. Events
// of one epoch from one thread are in order; events of a later epoch follow
// all of an earlier one. So a figure that one thread alone moved within an
// epoch keeps its exact peak, and one that several moved is given the bound
// that no order of their events exceeds:
//   the figure at the epoch's start + the most each run of one thread's
//   events raised it above where that run began,
// and an event that reaches a figure after a later epoch did (a thread that
// read the epoch just before a bump and wrote its event just after the drain
// passed its ring) raises the peak by what it added, wherever it went.

// One figure's run while several threads move it within an epoch.
struct PeakRun {
  std::int64_t base;   // the figure at the epoch's start + the highs of the runs before
  std::int64_t start;  // the figure when the run at hand began
  std::int64_t most;   // the most it was in the run, >= start: the run's high is most - start
};

// A figure pair's epoch: bytes and blocks, each with its peak.
struct PeakWindow {
  std::uint32_t epoch;  // 0: none open
  std::uint32_t mover;  // the run at hand's
  bool several;         // more than one run in the epoch: the peaks take the bound
  bool late;            // the run at hand is a late event's (mover kLateRun)
  bool bounded;         // a peak since the last reset is a bound
  PeakRun bytes;
  PeakRun blocks;
};

// Hidden, as in tracker.h.
#if defined(__ELF__)
#pragma GCC visibility push(hidden)
#endif

struct alignas(64) DrainEpoch {
  std::atomic<std::uint32_t> value;
};
extern DrainEpoch drainEpoch;

// Under trackingLock: whose events are being counted, and of which epoch.
// Mover 0: a thread counting under the lock at once, with no ring; such
// events are in the lock's order among themselves.
struct EventOrigin {
  std::uint32_t mover;
  std::uint32_t epoch;
};
extern EventOrigin eventOrigin;

// True when a is a later epoch than b (epochs wrap, skipping 0).
MEMORYDLL_ALWAYS_INLINE bool laterEpoch(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(a - b) > 0;
}

// A late event's run: no thread's events continue it.
inline constexpr std::uint32_t kLateRun = UINT32_MAX;

// Off the common path: another epoch's or another thread's run begins.
void openPeakRun(PeakWindow& window, std::int64_t bytes, std::int64_t blocks) noexcept;

// Before an event of eventOrigin moves the figures (now: their values).
MEMORYDLL_ALWAYS_INLINE void enterPeakWindow(PeakWindow& window, std::int64_t bytes,
                                             std::int64_t blocks) noexcept {
  if (window.epoch != eventOrigin.epoch || window.mover != eventOrigin.mover) [[unlikely]] {
    openPeakRun(window, bytes, blocks);
  }
}

// After an allocation by the one thread of the epoch: the run's highs.
MEMORYDLL_ALWAYS_INLINE void raiseRunHigh(PeakRun& run, std::int64_t now) noexcept {
  if (now > run.most) {
    run.most = now;
  }
}

// After the event: the run's high, which the next thread's run starts
// above, and the bound on the figure (its value now, its peak before the
// event); INT64_MIN where the peak is exact. Only an allocation raises a
// run's high, so a release needs this only once several threads moved it.
MEMORYDLL_ALWAYS_INLINE std::int64_t peakBound(const PeakWindow& window, PeakRun& run,
                                               std::int64_t now, std::int64_t peakBefore) noexcept {
  raiseRunHigh(run, now);
  if (!window.several) {
    return INT64_MIN;
  }
  const std::int64_t raised = now - run.start;
  std::int64_t bound = run.base + (run.most - run.start);
  if (window.late && raised > 0 && peakBefore + raised > bound) {
    bound = peakBefore + raised;
  }
  return bound;
}

// Under trackingLock: sites whose peaks are a bound, kept as they change,
// since a report may be written while its sites are released.
extern std::uint64_t boundedSites;

// A site's peaks restart exact.
MEMORYDLL_ALWAYS_INLINE void restartPeakWindow(PeakWindow& window) noexcept {
  if (window.bounded) {
    --boundedSites;
  }
  window = PeakWindow{};
}

// Raises peak to bound where it fits.
template <typename T>
MEMORYDLL_ALWAYS_INLINE void raiseToBound(T& peak, std::int64_t bound) noexcept {
  if (bound > static_cast<std::int64_t>(peak) &&
      bound <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    peak = static_cast<T>(bound);
  }
}

// Under trackingLock: a trace identifier's window (index in range).
PeakWindow& tracePeakWindow(int index) noexcept;

}  // namespace vesk::orl::memory::tracking

#if defined(__ELF__)
#pragma GCC visibility pop
#endif

#endif  // MEMORYDLL_DIAG_TRACKING_PEAK_BOUNDS_H
