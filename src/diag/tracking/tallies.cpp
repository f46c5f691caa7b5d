// Folding the threads' tallies into the live totals, the open frame's figures
// and the histogram.
#include "diag/tracking/tallies.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "diag/tracking/timeline.h"
#include "diag/tracking/tracker.h"
#include "platform/runtime_heap.h"

namespace vesk::orl::memory::tracking {

FoldEpoch foldEpoch{{1}};
Tally loadingTally;
Tally lockedTally;
std::uint64_t boundedPeaks = 0;

void openCounterWindow(Tally& tally, std::uint32_t index, std::uint32_t epoch) noexcept {
  CounterTally& counter = tally.counters[index];
  if (tallyLoad(counter.window) == 0) {
    // Written before the count that publishes it, and never again.
    const std::uint32_t count = tally.touchedCount.load(std::memory_order_relaxed);
    tally.touched[count] = static_cast<std::uint16_t>(index);
    tally.touchedCount.store(count + 1, std::memory_order_release);
  }
  tallyStore(counter.start, tallyLoad(counter.net));
  tallyStore(counter.high, kNoHigh);
  tallyStore(counter.low, 0);
  tallyStore(counter.riseTop, 0);
  tallyStore(counter.window, epoch);
}

namespace {
// The last thread to open a window, and the epoch it opened it in.
struct alignas(64) LastMover {
  std::atomic<const Tally*> tally{nullptr};
  std::atomic<std::uint32_t> epoch{0};
};
LastMover lastMover;
}  // namespace

std::atomic<std::uint32_t> handOversLeft{kHandOversPerFrame};

std::uint32_t openBytesWindow(Tally& tally, std::uint32_t epoch) noexcept {
  // A thread that starts to move the figures after another did, since the
  // fold before, has one made first: threads that run one after another
  // (a job handed from thread to thread within a frame) then each move the
  // figures alone between two folds, and every peak stays exact. The locked
  // tally's events already run under the lock.
  if (&tally != &lockedTally) {
    const Tally* other = lastMover.tally.load(std::memory_order_relaxed);
    if (other != &tally && other != nullptr &&
        lastMover.epoch.load(std::memory_order_relaxed) == epoch &&
        handOversLeft.load(std::memory_order_relaxed) != 0) {
      foldForHandOver();
      epoch = foldEpoch.value.load(std::memory_order_relaxed);
    }
    lastMover.tally.store(&tally, std::memory_order_relaxed);
    lastMover.epoch.store(epoch, std::memory_order_relaxed);
  }
  BytesTally& bytes = tally.bytes;
  tallyStore(bytes.start, bytesNet(tally));
  tallyStore(bytes.high, kNoBytesHigh);
  tallyStore(bytes.low, std::intptr_t{0});
  tallyStore(tally.largest, 0u);
  tallyStore(bytes.window, epoch);
  return epoch;
}

Tally* makeTally() noexcept {
  if (heapRefused(HeapUse::Bookkeeping, sizeof(Tally))) {
    return nullptr;
  }
  // Zeroed by the heap, so that only the lines the thread moves are ever
  // touched.
  return static_cast<Tally*>(std::calloc(1, sizeof(Tally)));
}

void releaseTally(Tally* tally) noexcept { heapFree(tally); }

namespace {

// The epoch whose windows the fold at hand closes.
std::uint32_t closing = 0;

// A counter's moves since the fold before, from where it was last folded.
struct Moves {
  std::int64_t net;
  std::int64_t high;  // kNoHigh: no allocation
  std::int64_t low;
  std::int64_t rise;
};

// The moves of one fold on one counter: the one thread's that moved it, or
// the sums of several threads' when more did.
constexpr std::uint32_t kBytesSlot = kTallyCounters;
struct CounterFold {
  std::uint32_t movers;
  Moves moves;
  std::int64_t highs;  // the sum of the movers' highests
};
CounterFold counterFolds[kTallyCounters + 1];
std::uint16_t movedCounters[kTallyCounters + 1];
std::uint32_t movedCount = 0;
static_assert(kTallyCounters + 1 <= 65536, "a counter's slot fits the list of moved ones");

// The moves of a window that opened at start, after a gap of moves the
// window does not describe (a fold that raced with the owner): the gap
// counts as one step.
Moves withGap(std::int64_t gap, std::int64_t net, std::int64_t high, std::int64_t low,
              std::int64_t rise) noexcept {
  Moves moves{net, kNoHigh, gap < 0 ? gap : 0, gap > 0 ? gap : 0};
  if (gap > 0) {
    moves.high = gap;
  }
  if (high != kNoHigh && gap + high > moves.high) {
    moves.high = gap + high;
  }
  if (gap + low < moves.low) {
    moves.low = gap + low;
  }
  if (rise > moves.rise) {
    moves.rise = rise;
  }
  return moves;
}

void noteMoves(std::uint32_t slot, const Moves& moves) noexcept {
  CounterFold& fold = counterFolds[slot];
  const std::int64_t high = moves.high == kNoHigh || moves.high < 0 ? 0 : moves.high;
  if (fold.movers == 0) {
    movedCounters[movedCount++] = static_cast<std::uint16_t>(slot);
    fold = CounterFold{1, moves, high};
    return;
  }
  ++fold.movers;
  fold.moves.net += moves.net;
  fold.moves.low += moves.low;
  fold.highs += high;
  if (moves.high != kNoHigh) {
    fold.moves.high = 0;  // an allocation among them
  }
}

// A counter's moves since it was last folded, from its count (net) and the
// window it was read with; false when it did not move. The byte total's the
// same way.
template <typename Signed, typename Count, typename Counter>
bool movesOf(Count net, std::uint32_t window, Counter& counter, Moves& moves,
             std::int64_t noHigh) noexcept {
  if (window != closing && net == counter.base) {
    return false;
  }
  using Unsigned = std::make_unsigned_t<Signed>;
  const auto moved = static_cast<std::int64_t>(
      static_cast<Signed>(static_cast<Unsigned>(net) - static_cast<Unsigned>(counter.base)));
  moves = Moves{moved, kNoHigh, moved < 0 ? moved : 0, moved > 0 ? moved : 0};
  if (moved > 0) {
    moves.high = moved;
  }
  if (window == closing) {
    const auto high = static_cast<std::int64_t>(tallyLoad(counter.high));
    const auto gap = static_cast<std::int64_t>(static_cast<Signed>(
        static_cast<Unsigned>(tallyLoad(counter.start)) - static_cast<Unsigned>(counter.base)));
    const auto low = static_cast<std::int64_t>(tallyLoad(counter.low));
    moves = withGap(gap, moved, high == noHigh ? kNoHigh : high, low, 0);
    if constexpr (std::is_same_v<Counter, CounterTally>) {
      const std::int64_t rise = tallyLoad(counter.riseTop) - low;
      if (rise > moves.rise) {
        moves.rise = rise;
      }
    }
  }
  counter.base = net;
  return true;
}

// Raises a peak to at, which a counter of 32 bits holds as it wraps.
void raise(HistogramCounter& counter, std::int64_t at) noexcept {
  const auto value = static_cast<std::uint32_t>(at);
  if (value > counter.peak) {
    counter.peak = value;
  }
}

// One thread's moves, as each of its events in turn would have moved the
// counter; clamped: the count stops at 0, as a bucket's does.
void applyMoves(HistogramCounter& counter, const Moves& moves, bool clamped) noexcept {
  const std::int64_t current = counter.current;
  if (clamped) {
    counter.current =
        static_cast<std::uint32_t>(moves.net + (current > -moves.low ? current : -moves.low));
  } else {
    counter.current = static_cast<std::uint32_t>(current + moves.net);
  }
  if (moves.high != kNoHigh) {
    raise(counter, current + moves.high);
    if (clamped) {
      raise(counter, moves.rise);
    }
  }
}

// Several threads' moves: the count is the sum (stopped at 0), and the peak
// the bound no interleaving of them exceeds.
void applyBound(HistogramCounter& counter, const CounterFold& fold, bool clamped) noexcept {
  const std::int64_t current = counter.current;
  const std::int64_t after = current + fold.moves.net;
  counter.current = static_cast<std::uint32_t>(clamped && after < 0 ? 0 : after);
  if (fold.moves.high == kNoHigh) {
    return;
  }
  std::int64_t bound = current + fold.highs;
  if (clamped && fold.highs - fold.moves.low > bound) {
    bound = fold.highs - fold.moves.low;
  }
  if (static_cast<std::uint32_t>(bound) > counter.peak) {
    counter.peak = static_cast<std::uint32_t>(bound);
    ++boundedPeaks;
  }
}

}  // namespace

void beginFold() noexcept {
  closing = foldEpoch.value.load(std::memory_order_relaxed);
  const std::uint32_t next = closing + 1 == 0 ? 1 : closing + 1;
  foldEpoch.value.store(next, std::memory_order_relaxed);
  movedCount = 0;
}

void foldTally(Tally& tally) noexcept {
  // The byte total from the same reads as the live totals.
  std::uintptr_t bytesNow = 0;
  for (int kind = 0; kind < 2; ++kind) {
    const std::uintptr_t allocatedBytes = tallyLoad(tally.allocatedBytes[kind]);
    const std::uintptr_t releasedBytes = tallyLoad(tally.releasedBytes[kind]);
    bytesNow += allocatedBytes - releasedBytes;
    const std::uintptr_t allocations = tallyLoad(tally.allocations[kind]);
    const std::uintptr_t releases = tallyLoad(tally.releases[kind]);
    const std::uintptr_t bytesIn = allocatedBytes - tally.foldedAllocatedBytes[kind];
    const std::uintptr_t bytesOut = releasedBytes - tally.foldedReleasedBytes[kind];
    const std::uintptr_t blocksIn = allocations - tally.foldedAllocations[kind];
    const std::uintptr_t blocksOut = releases - tally.foldedReleases[kind];
    // A fold that races with the owner can read an event's bytes and not yet
    // its count, or its count and not yet its bytes: either moved is a move,
    // or bytes read without their count would never be folded.
    if (blocksIn == 0 && blocksOut == 0 && bytesIn == 0 && bytesOut == 0) {
      continue;
    }
    tally.foldedAllocatedBytes[kind] = allocatedBytes;
    tally.foldedReleasedBytes[kind] = releasedBytes;
    tally.foldedAllocations[kind] = allocations;
    tally.foldedReleases[kind] = releases;
    liveTotals.currentBytes = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(liveTotals.currentBytes) + static_cast<std::uint32_t>(bytesIn) -
        static_cast<std::uint32_t>(bytesOut));
    liveTotals.accumulatedBytes += static_cast<std::int64_t>(bytesIn);
    liveTotals.currentCount = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(liveTotals.currentCount) + static_cast<std::uint32_t>(blocksIn) -
        static_cast<std::uint32_t>(blocksOut));
    liveTotals.accumulatedCount = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(liveTotals.accumulatedCount) +
        static_cast<std::uint32_t>(blocksIn));
    timelineFolded(kind == 0, bytesIn, bytesOut, blocksIn, blocksOut);
  }
  // The window's largest allocation: the large blocks' own, or the largest
  // size whose counter had an allocation in it.
  std::uint32_t largest =
      tallyLoad(tally.bytes.window) == closing ? tallyLoad(tally.largest) : 0;
  Moves moves{};
  if (movesOf<std::intptr_t>(bytesNow, tallyLoad(tally.bytes.window), tally.bytes, moves,
                             kNoBytesHigh)) {
    noteMoves(kBytesSlot, moves);
  }
  const std::uint32_t touched = tally.touchedCount.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < touched; ++i) {
    const std::uint32_t index = tally.touched[i];
    CounterTally& counter = tally.counters[index];
    const std::int32_t net = tallyLoad(counter.net);
    const std::uint32_t window = tallyLoad(counter.window);
    if (index < histogramBucketCount && index > largest && window == closing &&
        tallyLoad(counter.high) != kNoHigh) {
      largest = index;
    }
    if (movesOf<std::int32_t>(net, window, counter, moves, kNoHigh)) {
      noteMoves(index, moves);
    }
  }
  if (largest != 0) {
    timelineLargest(largest);
  }
}

void endFold() noexcept {
  // Nothing is counted before the histogram's first allocation, as when each
  // event reaches it in turn: only a release could come before one.
  bool allocated = false;
  for (std::uint32_t i = 0; i < movedCount; ++i) {
    allocated = allocated || counterFolds[movedCounters[i]].moves.high != kNoHigh;
  }
  if (allocated && !histogramActiveHeld()) {
    histogramAllocatedHeld(histogramBucketCount);
  }
  const bool active = histogramActiveHeld();
  for (std::uint32_t i = 0; i < movedCount; ++i) {
    const std::uint32_t slot = movedCounters[i];
    CounterFold& fold = counterFolds[slot];
    if (active) {
      const bool bytes = slot == kBytesSlot;
      if (!bytes && fold.moves.high != kNoHigh) {
        histogramAllocatedHeld(slot);
      }
      HistogramCounter& counter = bytes ? histogramBytesHeld() : histogramCounterHeld(slot);
      if (fold.movers == 1) {
        applyMoves(counter, fold.moves, !bytes);
      } else {
        applyBound(counter, fold, !bytes);
      }
    }
    fold.movers = 0;
  }
  movedCount = 0;
}

}  // namespace vesk::orl::memory::tracking
