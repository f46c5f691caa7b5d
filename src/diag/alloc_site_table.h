// Allocation sites keyed by call stack: one AllocInfo per distinct stack, in a
// hash table of chained buckets, with a leak report over the records. All
// storage comes from the runtime heap. Unguarded: one thread at a time.
//
// Frames are tracking::CallFrame values: 32 bits in the final build, the full
// code address in the tracking build.
#ifndef MEMORYDLL_DIAG_ALLOC_SITE_TABLE_H
#define MEMORYDLL_DIAG_ALLOC_SITE_TABLE_H

#include <cstdint>
#include <cstdio>

#include "diag/tracking.h"
#if defined(MEMORYDLL_TRACKING)
#include "diag/tracking/peak_bounds.h"
#include "diag/tracking/report_file.h"
#endif

namespace vesk::orl::memory {

using tracking::CallFrame;

// A site's counters wrap at 32 bits rather than overflow.
constexpr std::int32_t wrapAdd(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

inline constexpr int kMaxCapturedFrames = 128;
inline constexpr std::uint32_t kFrameHashSeed = 0x719FDAE9u;

struct AllocInfo {
  std::int32_t depth;
  CallFrame* frames;  // depth values, innermost first; null when depth is 0
  std::uint32_t hash;
  std::int32_t identifierIndex;  // trace identifier of the last counted allocation
  std::int32_t peakSize;
  std::int32_t peakNumAllocs;
  std::int32_t currentNumAllocs;
  std::int32_t currentTotalSize;
  std::int32_t minAllocSize;
  std::int32_t maxAllocSize;
  std::int32_t visualFrameNumAllocs;
  std::int32_t peakVisualFrameNumAllocs;
  std::int32_t visualFrameStamp;
  std::int32_t physicFrameNumAllocs;
  std::int32_t peakPhysicFrameNumAllocs;
  std::int32_t physicFrameStamp;
  AllocInfo* next;
#if defined(MEMORYDLL_TRACKING)
  std::uint32_t trackingIndex;  // the tracking build's short name for the record; 0 until given
  // Blocks released in the visual frame that made them: in all, in the frame
  // named by temporaryFrameStamp, and the most in one frame.
  std::int32_t temporaryInFrame;
  std::int32_t temporaryFrameStamp;
  std::int32_t peakTemporaryPerFrame;
  std::uint64_t allocations;  // counted at the site since it was made or cleared
  std::uint64_t temporary;
  // currentTotalSize and peakSize in full, for the report to give beside
  // its line where the 32-bit figures wrapped.
  std::int64_t liveBytes;
  std::int64_t peakLiveBytes;
  // Which thread moved the peaks last, and their bound where several did.
  tracking::PeakWindow peakWindow;
#endif

  // size >= 0 counts one allocation of size bytes; a negative size counts the
  // release of -size bytes.
  void update(int size) noexcept;
};

// The table: hashSize buckets, each the head of a chain. 0 and null while the
// table is not set up (at load, and after a report that released it).
extern std::int32_t hashSize;
extern AllocInfo** buckets;

// What a hit of findOrInsertAllocInfo does to the chain, for a record the
// caller found by other means: it moves to its chain's head. Inline, so that
// a build which never calls it carries no code for it.
inline void moveAllocInfoToFront(AllocInfo& record) noexcept {
  if (buckets == nullptr || hashSize <= 0) {
    return;
  }
  AllocInfo** const head = &buckets[record.hash % static_cast<std::uint32_t>(hashSize)];
  for (AllocInfo** link = head; *link != nullptr; link = &(*link)->next) {
    if (*link == &record) {
      if (link != head) {
        *link = record.next;
        record.next = *head;
        *head = &record;
      }
      return;
    }
  }
}

// Each frame enters whole: a 64-bit frame as its low then its high half.
std::uint32_t hashFrames(const CallFrame* values, int valueCount) noexcept;

// Sets the table up, empty. A table still set up is released first, so nothing
// leaks; a bucket count below 1, or a bucket array the heap refuses, leaves the
// table not set up.
void initAllocInfoTable(int bucketCount) noexcept;

// The record of the calling stack (at most maxDepth frames, capped at 128),
// made and appended to its chain when new; a hit moves it to the chain's head.
// Null when the capture fails, when the table is not set up, or when the heap
// refuses the record or its frame copy (then nothing is added).
AllocInfo* findOrInsertAllocInfo(int maxDepth) noexcept;
// The same for a stack the caller took itself: depth frames (at most 128)
// whose hashFrames is hash.
AllocInfo* findOrInsertAllocInfo(const CallFrame* frames, int depth, std::uint32_t hash) noexcept;

// Stores up to maxDepth return addresses, skipping the skipFrames innermost;
// returns how many, or -1. The final build takes no stacks: it stores nothing
// and returns 0.
int captureCallStack(CallFrame* frameBuffer, int maxDepth, int skipFrames) noexcept;

#if defined(MEMORYDLL_FAULT_INJECTION)
// Test builds only: while set, captureCallStack hands its arguments to this
// instead, so records of chosen frames can be made.
using CallStackCapture = int (*)(CallFrame* frameBuffer, int maxDepth, int skipFrames);
extern CallStackCapture callStackCapture;
#endif

// Clears counters and peaks of the records tagged with a registered trace
// identifier; sizes, stamps and tags stay.
void resetTracedAllocInfos() noexcept;
// Clears the outstanding count and bytes of every record.
void resetCurrentAllocInfos() noexcept;

// Writes the report to path (null, or a file that does not open: no file, the
// walk and any release still happen), every record or only those with
// allocations outstanding, for identifierFilter -1 or one identifier, then the
// table summary. In a filtered report the longest chain counts the records
// taken from each chain. Before set-up the summary shows hash size 0 and 0%.
// releaseAfter releases the whole table afterwards, every record whether taken
// by the filter or not, so nothing is left behind; the table is then not set up.
// True when the file was written.
bool writeLeakReport(const char* path, bool allAllocations, bool releaseAfter,
                     int identifierFilter) noexcept;
bool writeLeakReportAndRelease(const char* path, bool allAllocations) noexcept;
bool writeLeaks(const char* path) noexcept;
bool writeAllocationHistory(const char* path, int identifierIndex) noexcept;

#if defined(MEMORYDLL_TRACKING)
// writeLeakReport as the tracking build writes it: whole or not at all, the
// failure said on stderr (an unload's report and a host's dump apart), and
// whether the file did not open or could not be written whole.
tracking::WriteOutcome writeLeakReportChecked(const char* path, bool allAllocations,
                                              bool releaseAfter, int identifierFilter) noexcept;

// The allocation history of every record (what writeAllocationHistory writes
// for -1) into an open file, from a table given by its buckets: a snapshot's
// copy, whose records are copies chained among themselves.
void writeLeakReportTo(std::FILE* file, AllocInfo* const* table, std::int32_t tableSize,
                       const tracking::ReportSource& source) noexcept;
#endif

const char* inactiveText() noexcept;
void writeInactiveText(const char* path) noexcept;

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_DIAG_ALLOC_SITE_TABLE_H
