// The per-frame timeline: at every nextVisualFrame the totals of the frame
// that closes go into a ring of the last N frames, which is written out as
// tab-separated text. Everything here is under the tracking lock.
#ifndef MEMORYDLL_DIAG_TRACKING_TIMELINE_H
#define MEMORYDLL_DIAG_TRACKING_TIMELINE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vesk::orl::memory::tracking {

inline constexpr std::size_t kDefaultTimelineFrames = 36000;  // 10 minutes at 60 frames a second
// Rows are 72 bytes; a ring past this many frames would be a configuration slip.
inline constexpr std::size_t kMostTimelineFrames = std::size_t{1} << 24;

inline constexpr char kTimelineHeader[] =
    "frame\ttime_s\tlive_bytes_pooled\tlive_blocks_pooled\tlive_bytes_heap\tlive_blocks_heap\t"
    "allocations\treleases\tlargest_allocation\tphysic_frames\n";
// The last line of a whole timeline: a file without it was cut short.
inline constexpr char kTimelineEnd[] = "# end\n";

struct TimelineRow {
  std::int32_t frame;
  std::uint32_t physicFrames;
  std::uint64_t elapsedNs;
  std::uint64_t liveBytes[2];  // [0] pooled, [1] heap
  std::uint64_t liveBlocks[2];
  std::uint64_t allocations;
  std::uint64_t releases;
  std::uint64_t largest;
};

// Makes the ring; false when the heap refuses it, and then every later frame
// close tries again, so a host under pressure loses only the frames closed
// while there was no room.
bool setUpTimeline(std::size_t frames) noexcept;
void releaseTimeline() noexcept;

// A thread's tally folded into the open frame: its blocks and bytes in and
// out, and the largest allocation of its window.
void timelineFolded(bool pooled, std::uint64_t bytesIn, std::uint64_t bytesOut,
                    std::uint64_t blocksIn, std::uint64_t blocksOut) noexcept;
void timelineLargest(std::uint32_t size) noexcept;
void timelinePhysicFrame() noexcept;
// Closes the open frame as row `frame`, at elapsedNs since load.
void timelineCloseFrame(std::int32_t frame, std::uint64_t elapsedNs) noexcept;

// Frames that closed while the heap refused the ring.
std::uint64_t timelineFramesLost() noexcept;
std::size_t timelineCapacity() noexcept;

// The header line, then the ring's rows oldest first; false when the file does
// not open. Nothing is written for a null path.
bool writeTimeline(const char* path) noexcept;

// For a snapshot: how many rows the ring holds, and those rows oldest first
// into rows (room for timelineRows()); returns how many.
std::size_t timelineRows() noexcept;
std::size_t copyTimeline(TimelineRow* rows) noexcept;
// What writeTimeline writes, from such a copy, into an open file.
void writeTimelineRows(std::FILE* file, const TimelineRow* rows, std::size_t count) noexcept;

}  // namespace vesk::orl::memory::tracking

#endif  // MEMORYDLL_DIAG_TRACKING_TIMELINE_H
