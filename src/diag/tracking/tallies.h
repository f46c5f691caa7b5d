// Per-thread tallies: what every allocation and release counts that needs no
// stack and no per-block record (the live and accumulated totals, the open
// frame's figures, the size histogram), kept by each thread on lines only it
// writes, and folded into the shared figures under the tracking lock.
#ifndef MEMORYDLL_DIAG_TRACKING_TALLIES_H
#define MEMORYDLL_DIAG_TRACKING_TALLIES_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/compiler.h"
#include "stats/histogram.h"

// Hidden, as in tracker.h.
#if defined(__ELF__)
#pragma GCC visibility push(hidden)
#endif

namespace vesk::orl::memory::tracking {

// A thread writes its tally with plain stores, no read-modify-write and no
// fence; a fold reads it from whichever thread holds the lock, which is why
// the fields are read and written through relaxed atomic references (plain
// moves on the targets). Sums are cumulative and the fold keeps where it
// last read them, so a fold racing with the owner loses nothing: what it
// misses, the next one takes.
//
// A histogram counter is not a sum: its current count stops at 0 and its
// peak rises only after an allocation. For each counter the owner keeps,
// over a window that opens at its first move after each fold, the lowest and
// the highest value (the highest right after an allocation) and the largest
// rise from a low, all from the window's start. For a counter that one
// thread alone moved between two folds that gives, exactly, what applying
// each event in turn gives: the count after the window is
// moves + max(current, -lowest) and the peak max(current + highest, rise).
// When several threads moved it, the fold takes the bound
// max(current + sum of highests, sum of highests - sum of lowests) as the
// peak, which no interleaving exceeds, and counts the peak as bounded.
//
// An event compares the count with one of the window's marks and moves the
// marks only when it passes it, in line. The largest rise is kept as the
// count it reaches from the present low (low + rise): never above the
// highest once there was an allocation, and the low itself before the first,
// so that an allocation that leaves it as it is leaves the highest too.
struct CounterTally {
  std::int32_t net;      // the owner's moves, cumulative and wrapping
  std::uint32_t window;  // the fold epoch the window is for; 0: never moved
  std::int32_t start;    // net when the window opened
  std::int32_t high;     // highest net - start right after an allocation; kNoHigh: none
  std::int32_t low;      // lowest net - start in the window, <= 0
  std::int32_t riseTop;  // low + the largest (net - the lowest net before it) in the window
  std::int32_t base;     // the fold's: net when last folded
  std::int32_t padding;
};
static_assert(sizeof(CounterTally) == 32, "a counter's place is its index times a power of 2");
inline constexpr std::int32_t kNoHigh = INT32_MIN;

// The byte total's counter: a sum that wraps, with a peak. The sum itself is
// the live totals' moves (the bytes allocated less those released, of both
// kinds), which an event writes anyway.
struct BytesTally {
  std::uint32_t window;
  std::uintptr_t start;
  std::intptr_t high;  // kNoBytesHigh: none
  std::intptr_t low;
  std::uintptr_t base;
};
inline constexpr std::intptr_t kNoBytesHigh = INTPTR_MIN;

// One bucket per exact size below the histogram's bucket count, then the
// large blocks' counter.
inline constexpr std::uint32_t kTallyCounters = histogramBucketCount + 1;

struct Tally {
  // The live totals' moves, [0] pooled and [1] heap, cumulative and wrapping.
  std::uintptr_t allocatedBytes[2];
  std::uintptr_t releasedBytes[2];
  std::uintptr_t allocations[2];
  std::uintptr_t releases[2];
  BytesTally bytes;
  // The largest allocation of the byte total's window among those that the
  // large blocks' counter takes; 0: none. A smaller one's size is its
  // counter's index, which a fold finds among the counters with a high.
  std::uint32_t largest;
  // The counters this thread ever moved, each once, in the order it first
  // did: a fold reads these, not all 10,001.
  std::atomic<std::uint32_t> touchedCount;
  std::uint16_t touched[kTallyCounters];
  // The fold's: where it last read the sums.
  std::uintptr_t foldedAllocatedBytes[2];
  std::uintptr_t foldedReleasedBytes[2];
  std::uintptr_t foldedAllocations[2];
  std::uintptr_t foldedReleases[2];
  CounterTally counters[kTallyCounters];
};
static_assert(kTallyCounters <= 65536, "a counter's index fits the touched list");

// Bumped by every fold, under trackingLock; a thread reads it at each event,
// on a line of its own that only a fold writes.
struct alignas(64) FoldEpoch {
  std::atomic<std::uint32_t> value;
};
extern FoldEpoch foldEpoch;

template <typename T>
MEMORYDLL_ALWAYS_INLINE T tallyLoad(const T& field) noexcept {
  return std::atomic_ref<const T>(field).load(std::memory_order_relaxed);
}
template <typename T>
MEMORYDLL_ALWAYS_INLINE void tallyStore(T& field, T value) noexcept {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// The byte total: the bytes allocated less those released, of both kinds.
MEMORYDLL_ALWAYS_INLINE std::uintptr_t bytesNet(const Tally& tally) noexcept {
  return tallyLoad(tally.allocatedBytes[0]) + tallyLoad(tally.allocatedBytes[1]) -
         tallyLoad(tally.releasedBytes[0]) - tallyLoad(tally.releasedBytes[1]);
}

// Off the common path: the thread's first event since a fold, which opens
// the byte total's window and returns the epoch its events now count in
// (another fold's, when it had one made: see tallies.cpp); a counter's first
// move since a fold.
std::uint32_t openBytesWindow(Tally& tally, std::uint32_t epoch) noexcept;
void openCounterWindow(Tally& tally, std::uint32_t index, std::uint32_t epoch) noexcept;

MEMORYDLL_ALWAYS_INLINE std::uint32_t counterIndex(std::uint32_t size) noexcept {
  return size < histogramBucketCount ? size : histogramBucketCount;
}

// The epoch of the fold to come, the byte total's window open in it.
MEMORYDLL_ALWAYS_INLINE std::uint32_t tallyWindow(Tally& tally) noexcept {
  const std::uint32_t epoch = foldEpoch.value.load(std::memory_order_relaxed);
  if (tallyLoad(tally.bytes.window) != epoch) [[unlikely]] {
    return openBytesWindow(tally, epoch);
  }
  return epoch;
}

// A counter's window is opened in an epoch only after the byte total's was
// opened in it, and the byte total's opens again only in a later one: a
// counter whose window is the epoch's has the byte total's open too, so a
// path that has checked the counter's needs no check of the byte total's.
MEMORYDLL_ALWAYS_INLINE std::uint32_t counterOf(Tally& tally, std::uint32_t size,
                                                std::uint32_t epoch) noexcept {
  const std::uint32_t index = counterIndex(size);
  if (tallyLoad(tally.counters[index].window) != epoch) [[unlikely]] {
    openCounterWindow(tally, index, epoch);
  }
  return index;
}

// The owner's own: an allocation or a release of a block of size bytes,
// counted in windows already open (index: the size's counter).
MEMORYDLL_ALWAYS_INLINE void countAllocated(Tally& tally, std::uint32_t index, std::uint32_t size,
                                            bool pooled) noexcept {
  const int kind = pooled ? 0 : 1;
  const std::uintptr_t allocated = tallyLoad(tally.allocatedBytes[kind]) + size;
  tallyStore(tally.allocatedBytes[kind], allocated);
  tallyStore(tally.allocations[kind], tallyLoad(tally.allocations[kind]) + 1);
  if (size >= histogramBucketCount && size > tallyLoad(tally.largest)) [[unlikely]] {
    tallyStore(tally.largest, size);
  }
  BytesTally& bytes = tally.bytes;
  const std::uintptr_t bytesNet =
      (pooled ? allocated + tallyLoad(tally.allocatedBytes[1])
              : tallyLoad(tally.allocatedBytes[0]) + allocated) -
      tallyLoad(tally.releasedBytes[0]) - tallyLoad(tally.releasedBytes[1]);
  const auto bytesAt = static_cast<std::intptr_t>(bytesNet - tallyLoad(bytes.start));
  if (bytesAt > tallyLoad(bytes.high)) [[unlikely]] {
    tallyStore(bytes.high, bytesAt);
  }
  CounterTally& counter = tally.counters[index];
  const auto net =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(tallyLoad(counter.net)) + 1u);
  tallyStore(counter.net, net);
  const std::int32_t at = net - tallyLoad(counter.start);
  // The top of the largest rise is never above the highest once there was
  // an allocation, and is the low before the first: one test for both.
  if (at > tallyLoad(counter.riseTop)) [[unlikely]] {
    tallyStore(counter.riseTop, at);
    if (at > tallyLoad(counter.high)) {
      tallyStore(counter.high, at);
    }
  }
}

MEMORYDLL_ALWAYS_INLINE void tallyAllocated(Tally& tally, std::uint32_t size,
                                            bool pooled) noexcept {
  const std::uint32_t epoch = tallyWindow(tally);
  countAllocated(tally, counterOf(tally, size, epoch), size, pooled);
}

MEMORYDLL_ALWAYS_INLINE void countReleased(Tally& tally, std::uint32_t index, std::uint32_t size,
                                           bool pooled) noexcept {
  const int kind = pooled ? 0 : 1;
  const std::uintptr_t released = tallyLoad(tally.releasedBytes[kind]) + size;
  tallyStore(tally.releasedBytes[kind], released);
  tallyStore(tally.releases[kind], tallyLoad(tally.releases[kind]) + 1);
  BytesTally& bytes = tally.bytes;
  const std::uintptr_t bytesNet =
      tallyLoad(tally.allocatedBytes[0]) + tallyLoad(tally.allocatedBytes[1]) -
      (pooled ? released + tallyLoad(tally.releasedBytes[1])
              : tallyLoad(tally.releasedBytes[0]) + released);
  const auto bytesAt = static_cast<std::intptr_t>(bytesNet - tallyLoad(bytes.start));
  if (bytesAt < tallyLoad(bytes.low)) [[unlikely]] {
    tallyStore(bytes.low, bytesAt);
  }
  CounterTally& counter = tally.counters[index];
  const auto net =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(tallyLoad(counter.net)) - 1u);
  tallyStore(counter.net, net);
  const std::int32_t at = net - tallyLoad(counter.start);
  const std::int32_t low = tallyLoad(counter.low);
  if (at < low) [[unlikely]] {
    // The largest rise stays what it was, from a lower low.
    tallyStore(counter.riseTop, tallyLoad(counter.riseTop) + (at - low));
    tallyStore(counter.low, at);
  }
}

MEMORYDLL_ALWAYS_INLINE void tallyReleased(Tally& tally, std::uint32_t size, bool pooled) noexcept {
  const std::uint32_t epoch = tallyWindow(tally);
  countReleased(tally, counterOf(tally, size, epoch), size, pooled);
}

// Folds a thread asks for when it starts to move the figures after another
// thread did, since the fold before (see tallies.cpp): at most this many a
// visual frame, so that threads that allocate at the same time do not fold
// at each other's every turn.
inline constexpr std::uint32_t kHandOversPerFrame = 64;
extern std::atomic<std::uint32_t> handOversLeft;

// Takes trackingLock and folds every tally (event_rings.cpp).
void foldForHandOver() noexcept;

// The loading thread's, static: no thread-local look-up on its events.
extern Tally loadingTally;

// A tally for another thread, zeroed; null when the heap refuses one.
Tally* makeTally() noexcept;
void releaseTally(Tally* tally) noexcept;

// Under trackingLock and histogramLock: a fold opens, then every thread's
// tally is folded in it, one after another, so that a peak can tell whether
// one thread or several moved it since the fold before.
void beginFold() noexcept;
void foldTally(Tally& tally) noexcept;
void endFold() noexcept;

// Histogram peaks taken as a bound since load: several threads moved the
// counter between two folds.
extern std::uint64_t boundedPeaks;

// A thread that has no tally of its own (none could be had, or its end has
// been heard of) counts into this one under trackingLock, folded at once.
extern Tally lockedTally;

}  // namespace vesk::orl::memory::tracking

#if defined(__ELF__)
#pragma GCC visibility pop
#endif

#endif  // MEMORYDLL_DIAG_TRACKING_TALLIES_H
