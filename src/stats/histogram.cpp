/*
 * Counts live blocks by exact size, with one shared counter for large blocks and a running byte
 * total, each with a peak. Recording goes through histogramAllocate and histogramFree, or in
 * tracking builds through the Held functions, which rely on the caller already holding
 * histogramLock. The readers, clears and dump first call catchUp, then take the lock, then touch
 * the counters. The first recorded allocation switches the histogram on; until then releases are
 * ignored and a dump writes nothing.
 */
#include "stats/histogram.h"

#include <cstdio>
#include <cstring>

#include "memory/MemoryDll.h"

namespace vesk::orl::memory {

namespace {

HistogramCounter histogramBuckets[histogramBucketCount];
// Every bucket from this index up is {0, 0}, so the sweeps stop here: a host's
// sizes seldom reach far into the 10,000, and a dump or clear then reads a few
// cache lines instead of 80 KB. Only a recorded block moves it up.
std::uint32_t histogramBucketsInUse = 0;
// Sizes of 10000 and up share this counter, so their exact size survives only in the byte total.
HistogramCounter histogramLargeBlocks;
HistogramCounter histogramBytes;
// Goes true with the first allocation and stays true through every clear; only the test reset
// turns it off.
bool histogramActive = false;

void raisePeak(HistogramCounter& counter) noexcept {
  if (counter.current > counter.peak) {
    counter.peak = counter.current;
  }
}

// Stopping at histogramBucketsInUse is enough because the buckets above it are already zero. The
// limit bounds the loop, so it is reset last. The caller holds histogramLock.
void zeroBuckets() noexcept {
  for (std::uint32_t size = 0; size < histogramBucketsInUse; ++size) {
    histogramBuckets[size] = HistogramCounter{0, 0};
  }
  histogramBucketsInUse = 0;
}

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
    // Keeps every non-zero bucket below the limit: with a limit of 40, a block of size 100 moves
    // it to 101, and a later one of size 60 leaves it there.
    if (size >= histogramBucketsInUse) {
      histogramBucketsInUse = size + 1;
    }
  }
  counter->current += 1;
  raisePeak(*counter);
}

void bucketRelease(std::uint32_t size) noexcept {
  if (!histogramActive) {
    return;
  }
  histogramBytes.current -= size;  // wraps below 0 by design
  HistogramCounter& counter =
      size >= histogramBucketCount ? histogramLargeBlocks : histogramBuckets[size];
  // The count stops at 0, unlike the byte total: after histogramClearCurrent, blocks counted
  // earlier can still be released. A release never needs to raise the bucket limit, since a bucket
  // above it holds 0 and stays 0.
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
void (*histogramFileWriter)(const char* path, HistogramWrite write) noexcept = nullptr;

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
  // Comes before the guard because the hook must be called without histogramLock held; the other
  // exports keep the same order.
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
    // The peak may now be below current: with 5 live blocks it reads 0 until the next allocation
    // makes both 6.
    bucket.peak = 0;
  }
}

void histogramClearCurrent() {
  catchUp();
  ScopedLock guard(&histogramLock);
  for (std::uint32_t size = 0; size < histogramBucketsInUse; ++size) {
    HistogramCounter& bucket = histogramBuckets[size];
    // The peaks stay, so the bucket limit must stay too; the dump then lists these sizes under the
    // blocks whose current is zero.
    bucket.current = 0;
  }
}

void histogramSetPeaksToCurrent() {
  catchUp();
  ScopedLock guard(&histogramLock);
  for (std::uint32_t size = 0; size < histogramBucketsInUse; ++size) {
    HistogramCounter& bucket = histogramBuckets[size];
    // A bucket with current 3 and peak 9 ends with peak 3; one with current 0 ends with peak 0 and
    // drops out of the dump.
    bucket.peak = bucket.current;
  }
}

void histogramClearAll() {
  catchUp();
  ScopedLock guard(&histogramLock);
  if (!histogramActive) {
    return;
  }
  zeroBuckets();
}

// The dump's one writer, for the live counters and (tracking build) a
// snapshot's copy. A macro rather than a function: the final build's dump
// then compiles to exactly the code it always had.
#define MEMORYDLL_WRITE_HISTOGRAM(file, buckets, inUse, large, bytes)                         \
  std::fprintf(file, "Allocations greater than %u bytes\n", histogramBucketCount);            \
  std::fprintf(file, "Current:%u Peak:%u\n", large.current, large.peak);                      \
  std::fprintf(file, "Total bytes allocated. Current:%u Peak:%u\n\n", bytes.current,          \
               bytes.peak);                                                                   \
  for (std::uint32_t size = 0; size < inUse; ++size) {                                        \
    const HistogramCounter& bucket = buckets[size];                                           \
    if (bucket.current != 0) {                                                                \
      std::fprintf(file, "Size:%u Current:%u Peak:%u\n", size, bucket.current, bucket.peak);  \
    }                                                                                         \
  }                                                                                           \
  std::fprintf(file, "\nBlocks where current is zero\n\n");                                   \
  for (std::uint32_t size = 0; size < inUse; ++size) {                                        \
    const HistogramCounter& bucket = buckets[size];                                           \
    if (bucket.current == 0 && bucket.peak != 0) {                                            \
      std::fprintf(file, "Size:%u Peak:%u\n", size, bucket.peak);                             \
    }                                                                                         \
  }

void histogramDumpToFile(const char* path) {
  catchUp();
  ScopedLock guard(&histogramLock);
  // Returning before the file is opened leaves an existing file at path untouched.
  if (!histogramActive) {
    return;
  }
#if defined(MEMORYDLL_TRACKING)
  if (histogramFileWriter != nullptr) {
    // The lambda captures nothing, so it converts to the plain function pointer HistogramWrite; it
    // reads the live counters under the lock held here.
    histogramFileWriter(path, [](std::FILE* file) noexcept {
      MEMORYDLL_WRITE_HISTOGRAM(file, histogramBuckets, histogramBucketsInUse,
                                histogramLargeBlocks, histogramBytes);
    });
    return;
  }
#endif
  std::FILE* file = std::fopen(path, "wt");
  if (file == nullptr) {
    return;
  }
  MEMORYDLL_WRITE_HISTOGRAM(file, histogramBuckets, histogramBucketsInUse, histogramLargeBlocks,
                            histogramBytes);
  std::fclose(file);
}

#if defined(MEMORYDLL_TRACKING)
void histogramCopyHeld(HistogramCopy& copy) noexcept {
  copy.active = histogramActive;
  copy.inUse = histogramBucketsInUse;
  copy.large = histogramLargeBlocks;
  copy.bytes = histogramBytes;
  // Only the buckets in use are copied. The rest of copy.buckets keeps whatever it held, so
  // readers must stop at copy.inUse.
  std::memcpy(copy.buckets, histogramBuckets, histogramBucketsInUse * sizeof(HistogramCounter));
}

// The reference is to the live counter, so use it only while histogramLock is held. Any index from
// 10000 up gives the large-block counter.
HistogramCounter& histogramCounterHeld(std::uint32_t index) noexcept {
  return index < histogramBucketCount ? histogramBuckets[index] : histogramLargeBlocks;
}

HistogramCounter& histogramBytesHeld() noexcept { return histogramBytes; }

bool histogramActiveHeld() noexcept { return histogramActive; }

void histogramAllocatedHeld(std::uint32_t index) noexcept {
  if (!histogramActive) {
    histogramActive = true;
    zeroBuckets();
  }
  // Changes no count itself; the caller adds those through the counter references. Without raising
  // the limit here, counts in a higher bucket would be missed by the sweeps, the dump and the
  // copy.
  if (index < histogramBucketCount && index >= histogramBucketsInUse) {
    histogramBucketsInUse = index + 1;
  }
}

// Needs no lock, as it reads only the copy.
void writeHistogramCopy(std::FILE* file, const HistogramCopy& copy) noexcept {
  if (copy.active) {
    MEMORYDLL_WRITE_HISTOGRAM(file, copy.buckets, copy.inUse, copy.large, copy.bytes);
  }
}
#endif

#undef MEMORYDLL_WRITE_HISTOGRAM

#if defined(MEMORYDLL_FAULT_INJECTION)
void histogramResetForTests() {
  ScopedLock guard(&histogramLock);
  zeroBuckets();
  // histogramClearAll keeps these two totals, so they are zeroed here separately.
  histogramLargeBlocks = HistogramCounter{0, 0};
  histogramBytes = HistogramCounter{0, 0};
  histogramActive = false;
}
#endif

}  // namespace vesk::orl::memory
