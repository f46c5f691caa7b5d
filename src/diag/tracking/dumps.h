// What the reports and dumps need from the tracking build's core: the
// timeline's file and the blocks file beside it, and the module list's end.
#ifndef MEMORYDLL_DIAG_TRACKING_DUMPS_H
#define MEMORYDLL_DIAG_TRACKING_DUMPS_H

#include <cstddef>

namespace vesk::orl::memory::tracking {

// The file a path setting names (MEMORYDLL_LEAK_REPORT, MEMORYDLL_TIMELINE),
// with ".pid-N" after it in a forked child; false when none is named or it
// does not fit.
bool reportPath(const char* named, char* path, std::size_t capacity) noexcept;
// In a forked child: its reports take names of their own from now on.
void reportsInForkedChild() noexcept;

// The file that MEMORYDLL_TIMELINE names; false when none is named.
bool timelinePath(char* path, std::size_t capacity) noexcept;

// Under trackingLock, with the rings applied: the blocks file beside the
// timeline.
void writeBlocksBeside(const char* timeline) noexcept;

// At unload: the module list goes back to the heap.
void releaseModules() noexcept;

}  // namespace vesk::orl::memory::tracking

#endif  // MEMORYDLL_DIAG_TRACKING_DUMPS_H
