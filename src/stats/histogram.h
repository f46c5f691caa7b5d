// Block counts by exact size, with peaks, under histogramLock. The exported
// readers, clears and the dump are declared in the public header; the
// recording operations below are the library's own.
#ifndef MEMORYDLL_STATS_HISTOGRAM_H
#define MEMORYDLL_STATS_HISTOGRAM_H

#include <cstdint>
#include <cstdio>

#include "platform/lock.h"

namespace vesk::orl::memory {

struct HistogramCounter {
  std::uint32_t peak;  // highest value of current since last cleared
  std::uint32_t current;
};

// Number of buckets, and the size from which a block counts as large.
inline constexpr std::uint32_t histogramBucketCount = 10000;

// Made at load in the order of the library's static locks (lifecycle.cpp).
extern vesk::orl::Lock histogramLock;

void histogramAllocate(std::uint32_t size);
void histogramFree(std::uint32_t size);

#if defined(MEMORYDLL_TRACKING)
// Set by the tracking layer, which records some events in batches: brings
// them in before an export reads or clears the counters. Called without
// histogramLock held.
extern void (*histogramCatchUp)() noexcept;
// Set by the tracking layer: writes the dump file as a whole file through
// write, or leaves what path named and says why. Called under histogramLock.
using HistogramWrite = void (*)(std::FILE* file) noexcept;
extern void (*histogramFileWriter)(const char* path, HistogramWrite write) noexcept;

// The counters as they stand, for a snapshot written later on another thread.
struct HistogramCopy {
  bool active;  // false: nothing was recorded, and a dump writes no file
  std::uint32_t inUse;
  HistogramCounter large;
  HistogramCounter bytes;
  HistogramCounter buckets[histogramBucketCount];
};
// Under histogramLock.
void histogramCopyHeld(HistogramCopy& copy) noexcept;

// For the tracking layer's folds, under histogramLock: the counter of the size
// bucket index (histogramBucketCount: the large blocks'), the byte total's,
// whether anything was recorded, and what an allocation into bucket index
// does besides its counts (the first one makes the histogram active).
HistogramCounter& histogramCounterHeld(std::uint32_t index) noexcept;
HistogramCounter& histogramBytesHeld() noexcept;
bool histogramActiveHeld() noexcept;
void histogramAllocatedHeld(std::uint32_t index) noexcept;
// What histogramDumpToFile writes, from the copy; nothing when it is inactive.
void writeHistogramCopy(std::FILE* file, const HistogramCopy& copy) noexcept;
#endif
void histogramClearAll();
void histogramSetPeaksToCurrent();

#if defined(MEMORYDLL_FAULT_INJECTION)
// Test builds only: back to the state at load (all zero, inactive).
void histogramResetForTests();
#endif

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_STATS_HISTOGRAM_H
