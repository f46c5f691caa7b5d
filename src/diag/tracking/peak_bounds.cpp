// The drain epoch, the origin of the events being counted, and the trace
// identifiers' peak windows.
#include "diag/tracking/peak_bounds.h"

#include "stats/identifier_registry.h"

namespace vesk::orl::memory::tracking {

DrainEpoch drainEpoch{{1}};
EventOrigin eventOrigin{0, 1};
std::uint64_t boundedSites = 0;

namespace {
PeakWindow traceWindows[maxIdentifiers];
}  // namespace

PeakWindow& tracePeakWindow(int index) noexcept { return traceWindows[index]; }

void openPeakRun(PeakWindow& window, std::int64_t bytes, std::int64_t blocks) noexcept {
  const EventOrigin origin = eventOrigin;
  if (window.epoch == 0 || laterEpoch(origin.epoch, window.epoch)) {
    window = PeakWindow{origin.epoch, origin.mover, false, false, window.bounded,
                        PeakRun{bytes, bytes, bytes}, PeakRun{blocks, blocks, blocks}};
    return;
  }
  // Another thread's run in the epoch, or an event from an epoch already
  // passed, which is taken as one more run of its own.
  window.late = window.epoch != origin.epoch;
  window.several = true;
  window.mover = window.late ? kLateRun : origin.mover;
  const auto next = [](const PeakRun& run, std::int64_t now) noexcept {
    return PeakRun{run.base + (run.most - run.start), now, now};
  };
  window.bytes = next(window.bytes, bytes);
  window.blocks = next(window.blocks, blocks);
}

}  // namespace vesk::orl::memory::tracking
