#include "diag/alloc_site_table.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "diag/text_file.h"
#include "diag/trace_stack.h"
#include "platform/runtime_heap.h"
#include "stats/identifier_registry.h"

namespace vesk::orl::memory {

// Zero whenever there is no usable table: the walks over the buckets are bounded by this count
// alone and never test the array pointer.
std::int32_t hashSize = 0;
AllocInfo** buckets = nullptr;

#if defined(MEMORYDLL_FAULT_INJECTION)
CallStackCapture callStackCapture = nullptr;
#endif

namespace {

// Example: with count 3, peak 3 and stamp 7, a call for frame 8 raises count and peak to 4, then
// sets count to 0 and stamp to 8.
void advanceFrameCount(std::int32_t& count, std::int32_t& peak, std::int32_t& stamp,
                       std::int32_t frameNumber) noexcept {
  // Counted before the stamp is compared: the first allocation of a new frame
  // still lands in the old frame's count, which then restarts from 0.
  count = wrapAdd(count, 1);
  if (count > peak) {
    peak = count;
  }
  if (stamp != frameNumber) {
    count = 0;
    stamp = frameNumber;
  }
}

// The frame array goes first, because its pointer lives in the record.
void releaseRecord(AllocInfo* record) noexcept {
  heapFree(record->frames);
  heapFree(record);
}

void releaseTable() noexcept {
  for (std::int32_t b = 0; b < hashSize; ++b) {
    AllocInfo* record = buckets[b];
    while (record != nullptr) {
      // Read before the release, which takes the link with it.
      AllocInfo* const next = record->next;
      releaseRecord(record);
      record = next;
    }
  }
  heapFree(buckets);
  buckets = nullptr;
  hashSize = 0;
}

bool tableSetUp() noexcept { return buckets != nullptr && hashSize > 0; }

// Equal hashes do not prove equal stacks, so the frames are compared too. The depth test before
// that keeps the loop inside both arrays.
bool sameFrames(const AllocInfo& record, std::uint32_t hash, int depth,
                const CallFrame* frames) noexcept {
  if (record.hash != hash || record.depth != depth) {
    return false;
  }
  for (int i = 0; i < depth; ++i) {
    if (record.frames[i] != frames[i]) {
      return false;
    }
  }
  return true;
}

// Gives back a complete record or null, with nothing left allocated on failure. The frames are
// copied, so the caller's buffer may be a local one.
AllocInfo* makeRecord(std::uint32_t hash, int depth, const CallFrame* frames) noexcept {
  auto* record = static_cast<AllocInfo*>(heapAlloc(sizeof(AllocInfo), HeapUse::Bookkeeping));
  if (record == nullptr) {
    return nullptr;
  }
  // Zeroing also makes the next link null, which lets the record be hung at the end of a chain as
  // it is, and leaves frames null for depth 0.
  std::memset(record, 0, sizeof *record);
  if (depth > 0) {
    const std::size_t bytes = static_cast<std::size_t>(depth) * sizeof(CallFrame);
    record->frames = static_cast<CallFrame*>(heapAlloc(bytes, HeapUse::Bookkeeping));
    if (record->frames == nullptr) {
      heapFree(record);
      return nullptr;
    }
    std::memcpy(record->frames, frames, bytes);
  }
  record->hash = hash;
  record->depth = depth;
  return record;
}

}  // namespace

// A negative size is a release of that many bytes and lowers only the current count and total;
// peaks, frame counts, size range and identifier stay. Zero counts as an allocation. Example: on a
// fresh record, 16 then 64 give total 80, peak 80, range 16 to 64; a following -64 leaves total 16
// and peak 80.
void AllocInfo::update(int size) noexcept {
  if (size < 0) {
    currentNumAllocs = wrapAdd(currentNumAllocs, -1);
    currentTotalSize = wrapAdd(currentTotalSize, size);
    return;
  }
  identifierIndex = currentTraceIdentifier();
  advanceFrameCount(visualFrameNumAllocs, peakVisualFrameNumAllocs, visualFrameStamp,
                    visualFrameNumber);
  advanceFrameCount(physicFrameNumAllocs, peakPhysicFrameNumAllocs, physicFrameStamp,
                    physicFrameNumber);
  currentNumAllocs = wrapAdd(currentNumAllocs, 1);
  currentTotalSize = wrapAdd(currentTotalSize, size);
  // peakSize 0 means nothing counted since creation or the last traced reset.
  if (peakSize == 0) {
    minAllocSize = size;
    maxAllocSize = size;
  } else {
    if (size < minAllocSize) {
      minAllocSize = size;
    }
    if (size > maxAllocSize) {
      maxAllocSize = size;
    }
  }
  if (currentTotalSize > peakSize) {
    peakSize = currentTotalSize;
  }
  if (currentNumAllocs > peakNumAllocs) {
    peakNumAllocs = currentNumAllocs;
  }
}

namespace {
// Xors the word in, then rotates left by 8 bits, so that the order of frames matters: an xor
// result of 0x12345678 becomes 0x34567812.
constexpr std::uint32_t mixFrameWord(std::uint32_t h, std::uint32_t word) noexcept {
  const std::uint32_t x = h ^ word;
  return (x << 8) | (x >> 24);
}
}  // namespace

// Where a frame is wider than 32 bits its low half is mixed in before its high half. With no
// frames the result is the seed itself.
std::uint32_t hashFrames(const CallFrame* values, int valueCount) noexcept {
  std::uint32_t h = kFrameHashSeed;
  for (int i = 0; i < valueCount; ++i) {
    h = mixFrameWord(h, static_cast<std::uint32_t>(values[i]));
    if constexpr (sizeof(CallFrame) > sizeof(std::uint32_t)) {
      h = mixFrameWord(h, static_cast<std::uint32_t>(std::uint64_t{values[i]} >> 32));
    }
  }
  return h;
}

// Replaces any existing table, records included. A count below 1, one whose array size would
// overflow, or a failed allocation leaves no table, and look-ups then return null.
void initAllocInfoTable(int bucketCount) noexcept {
  if (buckets != nullptr) {
    releaseTable();
  }
  hashSize = 0;
  if (bucketCount < 1 ||
      static_cast<std::size_t>(bucketCount) > static_cast<std::size_t>(-1) / sizeof(AllocInfo*)) {
    return;
  }
  const std::size_t bytes = static_cast<std::size_t>(bucketCount) * sizeof(AllocInfo*);
  buckets = static_cast<AllocInfo**>(heapAlloc(bytes, HeapUse::Bookkeeping));
  if (buckets == nullptr) {
    return;
  }
  for (int b = 0; b < bucketCount; ++b) {
    buckets[b] = nullptr;
  }
  // Set last, once every bucket is null, so a failure on the way leaves the count at 0.
  hashSize = bucketCount;
}

int captureCallStack(CallFrame* frameBuffer, int maxDepth, int skipFrames) noexcept {
#if defined(MEMORYDLL_FAULT_INJECTION)
  if (callStackCapture != nullptr) {
    return callStackCapture(frameBuffer, maxDepth, skipFrames);
  }
#endif
  // The tracking build leaves out the library's own frames by address, not by
  // count, so the count is not needed.
  (void)skipFrames;
  return tracking::captureFrames(frameBuffer, maxDepth);
}

// Null means no table, a failed capture (negative depth) or no memory for a new record. With a
// maxDepth of 0 or less, all callers share the one record of depth 0, whose hash is the seed.
AllocInfo* findOrInsertAllocInfo(int maxDepth) noexcept {
  if (!tableSetUp()) {
    return nullptr;
  }
  if (maxDepth > kMaxCapturedFrames) {
    maxDepth = kMaxCapturedFrames;
  } else if (maxDepth < 0) {
    maxDepth = 0;
  }
  CallFrame frames[kMaxCapturedFrames] = {};  // defined even where the capture stores none
  int depth = captureCallStack(frames, maxDepth, 3);
  if (depth < 0) {
    return nullptr;
  }
  if (depth > maxDepth) {
    depth = maxDepth;  // a capture never reports more than it was given room for
  }
  return findOrInsertAllocInfo(frames, depth, hashFrames(frames, depth));
}

AllocInfo* findOrInsertAllocInfo(const CallFrame* frames, int depth, std::uint32_t hash) noexcept {
  if (!tableSetUp()) {
    return nullptr;
  }
  // The hash is reduced as an unsigned value, so the index stays within the array: hash 1000 with
  // 256 buckets gives bucket 232.
  AllocInfo** const head = &buckets[hash % static_cast<std::uint32_t>(hashSize)];

  // Holds the address of the pointer that leads to the current record, so unlinking or appending
  // needs no separate predecessor.
  AllocInfo** link = head;
  while (*link != nullptr) {
    AllocInfo* const record = *link;
    if (sameFrames(*record, hash, depth, frames)) {
      // A record found further down moves to the front, which shortens the next search for the
      // same stack: A, B, C becomes C, A, B after a hit on C.
      if (link != head) {
        *link = record->next;
        record->next = *head;
        *head = record;
      }
      return record;
    }
    link = &record->next;
  }
  // link now points at the chain's terminating null: the new record goes last.
  AllocInfo* const record = makeRecord(hash, depth, frames);
  if (record != nullptr) {
    *link = record;
  }
  return record;
}

// Touches only records whose last counted allocation carried a registered identifier. The size
// range is left as it is, because peakSize 0 makes the next allocation in update() start it
// afresh.
void resetTracedAllocInfos() noexcept {
  const std::int32_t registered = traceIdentifierRegistry.recordCount;
  for (std::int32_t b = 0; b < hashSize; ++b) {
    for (AllocInfo* r = buckets[b]; r != nullptr; r = r->next) {
      if (r->identifierIndex >= 0 && r->identifierIndex < registered) {
        r->currentNumAllocs = 0;
        r->currentTotalSize = 0;
        r->peakSize = 0;
        r->peakNumAllocs = 0;
        r->visualFrameNumAllocs = 0;
        r->peakVisualFrameNumAllocs = 0;
        r->physicFrameNumAllocs = 0;
        r->peakPhysicFrameNumAllocs = 0;
      }
    }
  }
}

// Peaks and size range survive here. A block counted before the reset and released after it takes
// the current figures below zero.
void resetCurrentAllocInfos() noexcept {
  for (std::int32_t b = 0; b < hashSize; ++b) {
    for (AllocInfo* r = buckets[b]; r != nullptr; r = r->next) {
      r->currentNumAllocs = 0;
      r->currentTotalSize = 0;
    }
  }
}

namespace {

void writeRecordLine(std::FILE* file, const AllocInfo& r,
                     const tracking::ReportSource& source) noexcept {
  std::fprintf(file,
               "alloc depth=%d peakSize=%d peakNumAllocs=%d currentNumAllocs=%d "
               "currentTotalSize=%d minAllocSize=%d maxAllocSize=%d ",
               static_cast<int>(r.depth), static_cast<int>(r.peakSize),
               static_cast<int>(r.peakNumAllocs), static_cast<int>(r.currentNumAllocs),
               static_cast<int>(r.currentTotalSize), static_cast<int>(r.minAllocSize),
               static_cast<int>(r.maxAllocSize));
  tracking::writeSiteFrameCounts(file, r, source);
  for (std::int32_t i = 0; i < r.depth; ++i) {
    tracking::printFrame(file, r.frames[i], i + 1 < r.depth ? "<-" : "");
  }
  std::fputs("\n", file);
  tracking::noteFullFigures(r);
}

// The report's one writer, for the live table and (tracking build) a
// snapshot's copy. A macro rather than a function: the final build's report
// then compiles to exactly the code it always had, which an inlined function
// of the same lines does not. file may be null: the walk, and any release of
// the records, still happen; closing runs at the end of the file's lines.
#define MEMORYDLL_WRITE_LEAK_REPORT(file, table, tableSize, allAllocations, releaseAfter,         \
                                    identifierFilter, source, closing)                            \
  if (file != nullptr) {                                                                          \
    std::fputs("# Leak report format v1.10\n", file);                                             \
    std::fputs("\n# Module dump\n", file);                                                        \
    tracking::writeModuleDump(file, source);                                                      \
    std::fprintf(file, "\n# Allocation history (%s)\n",                                           \
                 allAllocations ? "all allocations" : "leaks only");                              \
  }                                                                                               \
                                                                                                  \
  int populated = 0;                                                                              \
  int totalElements = 0;                                                                          \
  int longestChain = 0;                                                                           \
  for (std::int32_t b = 0; b < tableSize; ++b) {                                                  \
    AllocInfo* record = table[b];                                                                 \
    if (record != nullptr) {                                                                      \
      ++populated;                                                                                \
    }                                                                                             \
    int chainLength = 0;                                                                          \
    while (record != nullptr) {                                                                   \
      AllocInfo* const next = record->next;                                                       \
      const bool taken = identifierFilter == -1 || identifierFilter == record->identifierIndex;   \
      if (taken) {                                                                                \
        if (file != nullptr && (record->currentNumAllocs != 0 || allAllocations)) {               \
          writeRecordLine(file, *record, source);                                                 \
        }                                                                                         \
        ++totalElements;                                                                          \
        ++chainLength;                                                                            \
      }                                                                                           \
      /* Released whether taken or not: the bucket array goes too, and a record                   \
         left out would be lost. */                                                               \
      if (releaseAfter) {                                                                         \
        releaseRecord(record);                                                                    \
      }                                                                                           \
      record = next;                                                                              \
    }                                                                                             \
    if (chainLength > longestChain) {                                                             \
      longestChain = chainLength;                                                                 \
    }                                                                                             \
  }                                                                                               \
                                                                                                  \
  if (file != nullptr) {                                                                          \
    /* Before set-up there are no buckets; report 0 rather than divide by 0. */                   \
    const double percent = tableSize > 0 ? populated * 100.0 / tableSize : 0.0;                   \
    std::fputs("\n# AllocInfo hash table summary:\n", file);                                      \
    std::fprintf(file, "# hash size: %d\n", static_cast<int>(tableSize));                         \
    std::fprintf(file, "# populated bucket indices: %d (%5.2g%%)\n", populated, percent);         \
    std::fprintf(file, "# total elements: %d\n", totalElements);                                  \
    std::fprintf(file, "# longest chain: %d\n", longestChain);                                    \
    tracking::writeShortfall(file, source);                                                       \
    tracking::writeFullFigures(file);                                                             \
    closing;                                                                                      \
  }

}  // namespace

#if defined(MEMORYDLL_TRACKING)
// Whole or not at all: through a file beside path, renamed into place.
tracking::WriteOutcome writeLeakReportChecked(const char* path, bool allAllocations,
                                              bool releaseAfter, int identifierFilter) noexcept {
  tracking::ReportFile report(
      releaseAfter ? tracking::Output::kLeakReport : tracking::Output::kDump, path, false);
  std::FILE* const file = report.file();
  tracking::WriteOutcome outcome = tracking::WriteOutcome::kNotOpened;
  MEMORYDLL_WRITE_LEAK_REPORT(file, buckets, hashSize, allAllocations, releaseAfter,
                              identifierFilter, tracking::liveReportSource(),
                              outcome = report.finish());

  if (releaseAfter) {
    heapFree(buckets);
    buckets = nullptr;
    hashSize = 0;
  }
  return outcome;
}

bool writeLeakReport(const char* path, bool allAllocations, bool releaseAfter,
                     int identifierFilter) noexcept {
  return writeLeakReportChecked(path, allAllocations, releaseAfter, identifierFilter) ==
         tracking::WriteOutcome::kWritten;
}
#else
bool writeLeakReport(const char* path, bool allAllocations, bool releaseAfter,
                     int identifierFilter) noexcept {
  std::FILE* file = path != nullptr ? std::fopen(path, "wt") : nullptr;
  const bool written = file != nullptr;
  MEMORYDLL_WRITE_LEAK_REPORT(file, buckets, hashSize, allAllocations, releaseAfter,
                              identifierFilter, tracking::liveReportSource(), std::fclose(file));

  if (releaseAfter) {
    heapFree(buckets);
    buckets = nullptr;
    hashSize = 0;
  }
  return written;
}
#endif

#if defined(MEMORYDLL_TRACKING)
void writeLeakReportTo(std::FILE* file, AllocInfo* const* table, std::int32_t tableSize,
                       const tracking::ReportSource& source) noexcept {
  MEMORYDLL_WRITE_LEAK_REPORT(file, table, tableSize, true, false, -1, source, (void)0);
}
#endif

#undef MEMORYDLL_WRITE_LEAK_REPORT

bool writeLeakReportAndRelease(const char* path, bool allAllocations) noexcept {
  return writeLeakReport(path, allAllocations, true, -1);
}

bool writeLeaks(const char* path) noexcept { return writeLeakReport(path, false, false, -1); }

// Index -1 writes every record with its full history; index 3 writes only the records of
// identifier 3 that still have a nonzero current count. The table is kept in both cases.
bool writeAllocationHistory(const char* path, int identifierIndex) noexcept {
  return writeLeakReport(path, identifierIndex < 0, false, identifierIndex);
}

namespace {
constexpr const char* kInactiveText = "not active in final build";
}  // namespace

const char* inactiveText() noexcept { return kInactiveText; }

void writeInactiveText(const char* path) noexcept { writeTextFile(path, kInactiveText); }

}  // namespace vesk::orl::memory
