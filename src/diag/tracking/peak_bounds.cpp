// The drain epoch, the origin of the events being counted, and the trace
// identifiers' peak windows.
#include "diag/tracking/peak_bounds.h"

#include "stats/identifier_registry.h"

namespace vesk::orl::memory::tracking {

DrainEpoch drainEpoch{{1}};
EventOrigin eventOrigin{0, 1};

namespace {
PeakWindow traceWindows[maxIdentifiers];
}  // namespace

PeakWindow& tracePeakWindow(int index) noexcept { return traceWindows[index]; }

}  // namespace vesk::orl::memory::tracking
