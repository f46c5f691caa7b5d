/*
 * Counts live and peak blocks per exact request size, plus one shared counter for large blocks and
 * one for total bytes. Recording goes through bucketAllocation and bucketRelease, reached either
 * by the entry points that take histogramLock or by the Held variants, which do not. Every counter
 * is guarded by that lock. The reading, clearing and dumping functions first call catchUp, then
 * take the lock, so counts still held back are included in what they see.
 */
#include "stats/histogram.h"

#include <cstdio>

#include "memory/MemoryDll.h"

namespace vesk::orl::memory {

namespace {

HistogramCounter histogramBuckets[histogramBucketCount];
// Every bucket from this index up is {0, 0}, so the sweeps stop here: a host's
// sizes seldom reach far into the 10,000, and a dump or clear then reads a few
// cache lines instead of 80 KB. Only a recorded block moves it up.
std::uint32_t histogramBucketsInUse = 0;
HistogramCounter histogramLargeBlocks;
HistogramCounter histogramBytes;
bool histogramActive = false;

void raisePeak(HistogramCounter& counter) noexcept {
  if (counter.current > counter.peak) {
    counter.peak = counter.current;
  }
}

// Leaves histogramActive, the large-block counter and the byte total alone; callers that want
// those reset do it themselves.
void zeroBuckets() noexcept {
  for (std::uint32_t size = 0; size < histogramBucketsInUse; ++size) {
    histogramBuckets[size] = HistogramCounter{0, 0};
  }
  histogramBucketsInUse = 0;
}

// A size below histogramBucketCount gets its own bucket, any other the shared large-block counter.
// Recording size 24 first raises histogramBucketsInUse to 25, so the sweeps reach index 24.
void bucketAllocation(std::uint32_t size) noexcept {
  if (!histogramActive) {
    histogramActive = true;
    zeroBuckets();
  }
  histogramBytes.current += size;
  raisePeak(histogramBytes);
  HistogramCounter* counter = &histogramLargeBlocks;
  if (size < histogramBucketCount) {
    counter = &histogramBuckets[size];
    if (size >= histogramBucketsInUse) {
      histogramBucketsInUse = size + 1;
    }
  }
  counter->current += 1;
  raisePeak(*counter);
}

// Releases before the first recorded allocation are dropped entirely.
void bucketRelease(std::uint32_t size) noexcept {
  if (!histogramActive) {
    return;
  }
  histogramBytes.current -= size;  // wraps below 0 by design
  HistogramCounter& counter =
      size >= histogramBucketCount ? histogramLargeBlocks : histogramBuckets[size];
  // A block counted before histogramClearCurrent may be released after it, so the count stops at 0
  // instead of wrapping.
  if (counter.current != 0) {
    counter.current -= 1;
  }
}

#if defined(MEMORYDLL_TRACKING)
// Counts held back by the tracking layer are brought in before any export
// reads or clears the counters.
void catchUp() noexcept {
  if (void (*bringIn)() noexcept = histogramCatchUp) {
    bringIn();
  }
}
#else
void catchUp() noexcept {}
#endif

}  // namespace

#if defined(MEMORYDLL_TRACKING)
void (*histogramCatchUp)() noexcept = nullptr;

// Neither Held variant locks, so the caller must already own histogramLock.
void histogramAllocateHeld(std::uint32_t size) noexcept { bucketAllocation(size); }
void histogramFreeHeld(std::uint32_t size) noexcept { bucketRelease(size); }
#endif

void histogramAllocate(std::uint32_t size) {
  ScopedLock guard(&histogramLock);
  bucketAllocation(size);
}

void histogramFree(std::uint32_t size) {
  ScopedLock guard(&histogramLock);
  bucketRelease(size);
}

unsigned int histogramCurrentUsedMemory() {
  catchUp();
  ScopedLock guard(&histogramLock);
  return histogramBytes.current;
}

unsigned int histogramPeakUsedMemory() {
  catchUp();
  ScopedLock guard(&histogramLock);
  return histogramBytes.peak;
}

// The clears touch the size buckets only; the large-block counter and the byte
// total keep their values.
void histogramClearPeaks() {
  catchUp();
  ScopedLock guard(&histogramLock);
  for (std::uint32_t size = 0; size < histogramBucketsInUse; ++size) {
    HistogramCounter& bucket = histogramBuckets[size];
    // With current 5, the peak stays 0 until the next allocation of that size makes both 6.
    bucket.peak = 0;
  }
}

void histogramClearCurrent() {
  catchUp();
  ScopedLock guard(&histogramLock);
  for (std::uint32_t size = 0; size < histogramBucketsInUse; ++size) {
    HistogramCounter& bucket = histogramBuckets[size];
    // Peaks survive, so such a bucket moves to the second section of the dump.
    bucket.current = 0;
  }
}

void histogramSetPeaksToCurrent() {
  catchUp();
  ScopedLock guard(&histogramLock);
  for (std::uint32_t size = 0; size < histogramBucketsInUse; ++size) {
    HistogramCounter& bucket = histogramBuckets[size];
    // A bucket with no live blocks ends at {0, 0} and drops out of the dump.
    bucket.peak = bucket.current;
  }
}

void histogramClearAll() {
  catchUp();
  ScopedLock guard(&histogramLock);
  if (!histogramActive) {
    return;
  }
  // Recording stays active, so later releases still lower the byte total.
  zeroBuckets();
}

void histogramDumpToFile(const char* path) {
  catchUp();
  ScopedLock guard(&histogramLock);
  // Before any recorded allocation, an existing file at path is left untouched.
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
  // The lock is held throughout the writing, so recording threads wait but both sections show the
  // same state.
  for (std::uint32_t size = 0; size < histogramBucketsInUse; ++size) {
    const HistogramCounter& bucket = histogramBuckets[size];
    if (bucket.current != 0) {
      std::fprintf(file, "Size:%u Current:%u Peak:%u\n", size, bucket.current, bucket.peak);
    }
  }
  std::fprintf(file, "\nBlocks where current is zero\n\n");
  for (std::uint32_t size = 0; size < histogramBucketsInUse; ++size) {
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
  zeroBuckets();
  histogramLargeBlocks = HistogramCounter{0, 0};
  histogramBytes = HistogramCounter{0, 0};
  // Back to inactive, so releases are ignored again until an allocation is recorded.
  histogramActive = false;
}
#endif

}  // namespace vesk::orl::memory
