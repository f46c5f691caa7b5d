// The timeline's ring of closed frames, the frame still open, and their
// tab-separated text.
#include "diag/tracking/timeline.h"

#include <cstdio>
#include <cstring>

#include "diag/tracking/report_file.h"
#include "platform/runtime_heap.h"

namespace vesk::orl::memory::tracking {

namespace {

// Collects per-frame allocation figures and turns them into text. Folds of the threads' tallies
// add to the open frame through timelineFolded and timelineLargest; timelineCloseFrame stamps that
// frame, copies it into the ring and restarts its per-frame counts. Readers then take the closed
// rows oldest first, either copied out for later writing or written straight to a report. Nothing
// here locks, so callers must keep folds, closes and reads apart.
TimelineRow* ring = nullptr;
std::size_t ringCapacity = 0;  // what was asked for, kept when the heap refused it
std::size_t ringUsed = 0;
std::size_t ringNext = 0;  // where the next closed frame goes
std::uint64_t framesLost = 0;

// The open frame: live figures carry over, the rest restarts at each close.
TimelineRow open{};

}  // namespace

bool setUpTimeline(std::size_t frames) noexcept {
  releaseTimeline();
  ringCapacity = frames;
  ring = static_cast<TimelineRow*>(heapAlloc(frames * sizeof(TimelineRow), HeapUse::Bookkeeping));
  return ring != nullptr;
}

// The capacity asked for stays, so a frame closed after this asks the heap for a ring again.
void releaseTimeline() noexcept {
  heapFree(ring);
  ring = nullptr;
  ringUsed = 0;
  ringNext = 0;
}

void timelineFolded(bool pooled, std::uint64_t bytesIn, std::uint64_t bytesOut,
                    std::uint64_t blocksIn, std::uint64_t blocksOut) noexcept {
  // Unsigned, so a fold with more released than allocated still lowers the total: 100 live, 0 in
  // and 64 out leaves 36.
  open.liveBytes[pooled ? 0 : 1] += bytesIn - bytesOut;
  open.liveBlocks[pooled ? 0 : 1] += blocksIn - blocksOut;
  open.allocations += blocksIn;
  open.releases += blocksOut;
}

void timelineLargest(std::uint32_t size) noexcept {
  if (size > open.largest) {
    open.largest = size;
  }
}

void timelinePhysicFrame() noexcept { open.physicFrames += 1; }

void timelineCloseFrame(std::int32_t frame, std::uint64_t elapsedNs) noexcept {
  open.frame = frame;
  open.elapsedNs = elapsedNs;
  // A refused ring is asked for again at each close; only frames closed meanwhile are lost.
  if (ring == nullptr && ringCapacity > 0) {
    ring = static_cast<TimelineRow*>(
        heapAlloc(ringCapacity * sizeof(TimelineRow), HeapUse::Bookkeeping));
  }
  if (ring != nullptr) {
    // Copied whole before the counts below restart, or the row would lose them.
    ring[ringNext] = open;
    ringNext = ringNext + 1 == ringCapacity ? 0 : ringNext + 1;
    ringUsed += ringUsed < ringCapacity ? 1 : 0;
  } else {
    // Counts frames that had no ring to go to, not old rows overwritten in a full one.
    ++framesLost;
  }
  open.physicFrames = 0;
  open.allocations = 0;
  open.releases = 0;
  open.largest = 0;
}

std::uint64_t timelineFramesLost() noexcept { return framesLost; }

std::size_t timelineCapacity() noexcept { return ring != nullptr ? ringCapacity : 0; }

namespace {

void writeTimelineRow(std::FILE* file, const TimelineRow& row) noexcept {
  std::fprintf(file, "%d\t%.6f\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%u\n",
               static_cast<int>(row.frame), static_cast<double>(row.elapsedNs) / 1e9,
               static_cast<unsigned long long>(row.liveBytes[0]),
               static_cast<unsigned long long>(row.liveBlocks[0]),
               static_cast<unsigned long long>(row.liveBytes[1]),
               static_cast<unsigned long long>(row.liveBlocks[1]),
               static_cast<unsigned long long>(row.allocations),
               static_cast<unsigned long long>(row.releases),
               static_cast<unsigned long long>(row.largest),
               static_cast<unsigned>(row.physicFrames));
}

}  // namespace

std::size_t timelineRows() noexcept { return ringUsed; }

std::size_t copyTimeline(TimelineRow* rows) noexcept {
  // Until the ring fills, the oldest row is at 0; after that it is the one to be overwritten next.
  // With capacity 4 and ringNext 1, the order is 1, 2, 3, 0.
  const std::size_t first = ringUsed < ringCapacity ? 0 : ringNext;
  for (std::size_t i = 0; i < ringUsed; ++i) {
    // The caller's array must hold timelineRows() rows, with no frame closed in between.
    rows[i] = ring[(first + i) % ringCapacity];
  }
  return ringUsed;
}

void writeTimelineRows(std::FILE* file, const TimelineRow* rows, std::size_t count) noexcept {
  std::fputs(kTimelineHeader, file);
  for (std::size_t i = 0; i < count; ++i) {
    writeTimelineRow(file, rows[i]);
  }
  std::fputs(kTimelineEnd, file);
}

bool writeTimeline(const char* path) noexcept {
  if (path == nullptr) {
    return false;
  }
  ReportFile report(Output::kTimeline, path, false);
  std::FILE* file = report.file();
  if (file == nullptr) {
    return false;
  }
  std::fputs(kTimelineHeader, file);
  const std::size_t first = ringUsed < ringCapacity ? 0 : ringNext;
  for (std::size_t i = 0; i < ringUsed; ++i) {
    writeTimelineRow(file, ring[(first + i) % ringCapacity]);
  }
  std::fputs(kTimelineEnd, file);
  // True only when the report's finish says it was written, not merely opened.
  return report.finish() == WriteOutcome::kWritten;
}

}  // namespace vesk::orl::memory::tracking
