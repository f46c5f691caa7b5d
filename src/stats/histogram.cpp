#include "stats/histogram.h"

#include <cstdio>

#include "memory/MemoryDll.h"

namespace vesk::orl::memory {

namespace {

HistogramCounter histogramBuckets[histogramBucketCount];
HistogramCounter histogramLargeBlocks;
HistogramCounter histogramBytes;
bool histogramActive = false;

void raisePeak(HistogramCounter& counter) noexcept {
  if (counter.current > counter.peak) {
    counter.peak = counter.current;
  }
}

}  // namespace

void histogramAllocate(std::uint32_t size) {
  ScopedLock guard(&histogramLock);
  if (!histogramActive) {
    histogramActive = true;
    for (HistogramCounter& bucket : histogramBuckets) {
      bucket = HistogramCounter{0, 0};
    }
  }
  histogramBytes.current += size;
  raisePeak(histogramBytes);
  HistogramCounter& counter =
      size >= histogramBucketCount ? histogramLargeBlocks : histogramBuckets[size];
  counter.current += 1;
  raisePeak(counter);
}

void histogramFree(std::uint32_t size) {
  ScopedLock guard(&histogramLock);
  if (!histogramActive) {
    return;
  }
  histogramBytes.current -= size;  // wraps below 0 by design
  HistogramCounter& counter =
      size >= histogramBucketCount ? histogramLargeBlocks : histogramBuckets[size];
  if (counter.current != 0) {
    counter.current -= 1;
  }
}

unsigned int histogramCurrentUsedMemory() {
  ScopedLock guard(&histogramLock);
  return histogramBytes.current;
}

unsigned int histogramPeakUsedMemory() {
  ScopedLock guard(&histogramLock);
  return histogramBytes.peak;
}

// The clears touch the size buckets only; the large-block counter and the byte
// total keep their values.
void histogramClearPeaks() {
  ScopedLock guard(&histogramLock);
  for (HistogramCounter& bucket : histogramBuckets) {
    bucket.peak = 0;
  }
}

void histogramClearCurrent() {
  ScopedLock guard(&histogramLock);
  for (HistogramCounter& bucket : histogramBuckets) {
    bucket.current = 0;
  }
}

void histogramSetPeaksToCurrent() {
  ScopedLock guard(&histogramLock);
  for (HistogramCounter& bucket : histogramBuckets) {
    bucket.peak = bucket.current;
  }
}

void histogramClearAll() {
  ScopedLock guard(&histogramLock);
  if (!histogramActive) {
    return;
  }
  for (HistogramCounter& bucket : histogramBuckets) {
    bucket = HistogramCounter{0, 0};
  }
}

void histogramDumpToFile(const char* path) {
  ScopedLock guard(&histogramLock);
  if (!histogramActive) {
    return;
  }
  std::FILE* file = std::fopen(path, "wt");
  if (file == nullptr) {
    return;
  }
  std::fprintf(file, "Allocations greater than %u bytes\n", histogramBucketCount);
  std::fprintf(file, "Current:%u Peak:%u\n", histogramLargeBlocks.current,
               histogramLargeBlocks.peak);
  std::fprintf(file, "Total bytes allocated. Current:%u Peak:%u\n\n", histogramBytes.current,
               histogramBytes.peak);
  for (std::uint32_t size = 0; size < histogramBucketCount; ++size) {
    const HistogramCounter& bucket = histogramBuckets[size];
    if (bucket.current != 0) {
      std::fprintf(file, "Size:%u Current:%u Peak:%u\n", size, bucket.current, bucket.peak);
    }
  }
  std::fprintf(file, "\nBlocks where current is zero\n\n");
  for (std::uint32_t size = 0; size < histogramBucketCount; ++size) {
    const HistogramCounter& bucket = histogramBuckets[size];
    if (bucket.current == 0 && bucket.peak != 0) {
      std::fprintf(file, "Size:%u Peak:%u\n", size, bucket.peak);
    }
  }
  std::fclose(file);
}

#if defined(MEMORYDLL_FAULT_INJECTION)
void histogramResetForTests() {
  ScopedLock guard(&histogramLock);
  for (HistogramCounter& bucket : histogramBuckets) {
    bucket = HistogramCounter{0, 0};
  }
  histogramLargeBlocks = HistogramCounter{0, 0};
  histogramBytes = HistogramCounter{0, 0};
  histogramActive = false;
}
#endif

}  // namespace vesk::orl::memory
