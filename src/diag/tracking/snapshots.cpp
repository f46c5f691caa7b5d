// Snapshots: the settings, the copy taken at a frame change, the writer
// thread that formats it with the dumps' own writers, the numbered files in
// DIR and the requests (signal, request file) that ask for one.
#include "diag/tracking/snapshots.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "diag/alloc_site_table.h"
#include "diag/trace_report.h"
#include "diag/trace_stack.h"
#include "diag/tracking/blocks_file.h"
#include "diag/tracking/categories.h"
#include "diag/tracking/platform.h"
#include "diag/tracking/report_file.h"
#include "diag/tracking/settings.h"
#include "diag/tracking/timeline.h"
#include "diag/tracking/tracker.h"
#include "platform/runtime_heap.h"
#include "stats/histogram.h"

namespace vesk::orl::memory::tracking {

std::atomic<bool> snapshotsOn{false};
#if defined(MEMORYDLL_FAULT_INJECTION)
bool refuseSnapshotThread = false;
#endif

namespace {

constexpr std::size_t kPathRoom = 1024;
constexpr char kRequestName[] = "snapshot.request";

struct Settings {
  char directory[kPathRoom];
  std::uint32_t every;
  std::uint32_t keep;
};
Settings settings{};

// A buffer of the copy: grown when a snapshot needs more, kept between
// snapshots, so that a steady host's frame that takes one allocates nothing.
template <typename T>
struct Buffer {
  T* items = nullptr;
  std::size_t capacity = 0;

  bool reserve(std::size_t count) noexcept {
    if (count <= capacity) {
      return true;
    }
    const std::size_t grown = count + count / 2 + 16;
    auto* fresh = static_cast<T*>(heapAlloc(grown * sizeof(T), HeapUse::Bookkeeping));
    if (fresh == nullptr) {
      return false;
    }
    heapFree(items);
    items = fresh;
    capacity = grown;
    return true;
  }
  void release() noexcept {
    heapFree(items);
    *this = Buffer{};
  }
};

// What one snapshot holds. The host's thread fills it (under the tracking
// lock) only while the writer is idle; the writer reads it only while it is
// marked filled. Site frames and module paths are shared with the live
// tables, which keep them until unload, after the writer is joined.
struct SnapshotCopy {
  std::uint64_t number;
  std::int32_t frame;
  std::uint64_t sinceLoadNs;
  double unixTime;
  SnapshotReason reason;
  std::uint64_t skipped;
  Buffer<AllocInfo> sites;
  Buffer<AllocInfo*> buckets;
  std::int32_t hashSize;
  Buffer<AllocInfo*> byIndex;
  std::uint32_t indexCount;
  Buffer<ModuleRecord> modules;
  ReportSource source;
  Buffer<char> traces;
  HistogramCopy* histogram;
  Buffer<TimelineRow> rows;
  std::size_t rowCount;
  Buffer<unsigned char> blockTables;  // the per-block tables' slots as they were
  std::size_t blockTablesBytes;
  Buffer<BlockGroup> blocks;  // the writer's, from blockTables
  CategoriesCopy categories;
};
SnapshotCopy copy{};

// A site the copy has no record for (none should be missing): counted
// nowhere, so the blocks section lists nothing of it.
AllocInfo noSite{};

enum WriterState : int { kIdle, kFilled };
std::atomic<int> writerState{kIdle};
std::atomic<bool> writerStopping{false};

enum ThreadState : int { kNoThread, kStarting, kRunning, kNoRoom };
std::atomic<int> threadState{kNoThread};

// Under the tracking lock.
std::uint64_t nextNumber = 1;
std::uint64_t skippedSoFar = 0;

// A signal or request not served yet (its reason; kNone when there is none).
std::atomic<SnapshotReason> demanded{SnapshotReason::kNone};

std::atomic<bool> signalRaised{false};
std::atomic<std::uint64_t> framesClosed{0};
std::atomic<std::uint64_t> lastRequestCheck{0};
// Set once a request file could not be removed: it is not taken again, or
// it would ask for a snapshot every time it is looked at.
std::atomic<bool> requestsRefused{false};
// The signal is watched from load to the end of unload, usable DIR or not.
bool signalWatched = false;

// One line on stderr about a setting that could not be taken or served.
void settingNotice(const char* text) noexcept {
  std::fprintf(stderr, "MemoryDll: %s\n", text);
  std::fflush(stderr);
}

bool pathIn(char* path, std::size_t room, const char* name) noexcept {
  return std::snprintf(path, room, "%s/%s", settings.directory, name) < static_cast<int>(room);
}

// "snapshot-NNNNNN.txt" (six digits or more): its number; 0 for other names.
std::uint64_t snapshotNumber(const char* name, const char* prefix, const char* suffix) noexcept {
  const std::size_t prefixLength = std::strlen(prefix);
  if (std::strncmp(name, prefix, prefixLength) != 0) {
    return 0;
  }
  const char* digit = name + prefixLength;
  std::uint64_t number = 0;
  int digits = 0;
  for (; *digit >= '0' && *digit <= '9' && digits < 19; ++digit, ++digits) {
    number = number * 10 + static_cast<std::uint64_t>(*digit - '0');
  }
  return digits >= 6 && std::strcmp(digit, suffix) == 0 ? number : 0;
}

// --- copying, under the tracking lock ------------------------------------------

// Every record of the site table, with the chains rebuilt among the copies,
// and the copies by tracking index for the blocks section. Copied in index
// order, each record fetched ahead from the list of sites, rather than chain
// by chain: that would wait on the memory for one record after another.
// Where a record has no index (the list could not grow) the chains are
// walked instead.
bool copySitesByChain(std::int32_t size, std::uint32_t indexCount) noexcept;

bool copySites() noexcept {
  const std::int32_t size = hashSize;
  std::uint32_t indexCount = 0;
  AllocInfo* const* sites = sitesByIndex(indexCount);
  if (!copy.buckets.reserve(size > 0 ? static_cast<std::size_t>(size) : 1) ||
      !copy.byIndex.reserve(indexCount > 0 ? indexCount : 1) ||
      !copy.sites.reserve(indexCount > 0 ? indexCount : 1)) {
    return false;
  }
  copy.hashSize = size;
  copy.indexCount = indexCount;
  constexpr std::uint32_t kAhead = 16;
  AllocInfo* const copies = copy.sites.items;
  for (std::uint32_t i = 1; i < indexCount; ++i) {
    if (i + kAhead < indexCount) {
      __builtin_prefetch(sites[i + kAhead]);
      __builtin_prefetch(reinterpret_cast<const char*>(sites[i + kAhead]) + 64);
    }
    copies[i] = *sites[i];
    copy.byIndex.items[i] = &copies[i];
  }
  copy.byIndex.items[0] = nullptr;
  // Each link, to the copy of the record it names; a record without an index
  // sends the copy down the slow path.
  const auto copyOf = [copies, indexCount](const AllocInfo* record, bool& whole) noexcept {
    if (record == nullptr) {
      return static_cast<AllocInfo*>(nullptr);
    }
    const std::uint32_t index = record->trackingIndex;
    whole = whole && index != 0 && index < indexCount;
    return whole ? &copies[index] : nullptr;
  };
  bool whole = true;
  for (std::uint32_t i = 1; i < indexCount && whole; ++i) {
    copies[i].next = copyOf(copies[i].next, whole);
  }
  for (std::int32_t b = 0; b < size && whole; ++b) {
    copy.buckets.items[b] = copyOf(buckets[b], whole);
  }
  return whole || copySitesByChain(size, indexCount);
}

bool copySitesByChain(std::int32_t size, std::uint32_t indexCount) noexcept {
  std::size_t count = 0;
  for (std::int32_t b = 0; b < size; ++b) {
    // The bucket's first copy, as an index until the copies stop moving.
    copy.buckets.items[b] = reinterpret_cast<AllocInfo*>(count);
    for (const AllocInfo* record = buckets[b]; record != nullptr; record = record->next) {
      if (count == copy.sites.capacity) {
        Buffer<AllocInfo> grown;
        if (!grown.reserve(count + 1)) {
          return false;
        }
        std::memcpy(static_cast<void*>(grown.items), copy.sites.items, count * sizeof(AllocInfo));
        copy.sites.release();
        copy.sites = grown;
      }
      copy.sites.items[count++] = *record;
    }
  }
  for (std::uint32_t i = 0; i < indexCount; ++i) {
    copy.byIndex.items[i] = i == 0 ? nullptr : &noSite;
  }
  for (std::int32_t b = 0; b < size; ++b) {
    const auto first = reinterpret_cast<std::size_t>(copy.buckets.items[b]);
    const std::size_t end =
        b + 1 < size ? reinterpret_cast<std::size_t>(copy.buckets.items[b + 1]) : count;
    copy.buckets.items[b] = first < end ? &copy.sites.items[first] : nullptr;
    for (std::size_t i = first; i < end; ++i) {
      AllocInfo& site = copy.sites.items[i];
      site.next = i + 1 < end ? &copy.sites.items[i + 1] : nullptr;
      if (site.trackingIndex != 0 && site.trackingIndex < indexCount) {
        copy.byIndex.items[site.trackingIndex] = &site;
      }
    }
  }
  return true;
}

bool copyModules() noexcept {
  const ReportSource& live = liveReportSource();
  if (!copy.modules.reserve(live.moduleCount > 0 ? live.moduleCount : 1)) {
    return false;
  }
  if (live.moduleCount > 0) {
    std::memcpy(copy.modules.items, live.modules, live.moduleCount * sizeof(ModuleRecord));
  }
  copy.source = live;
  copy.source.modules = copy.modules.items;
  return true;
}

// The trace report is built here, in the library's report buffer that the
// export builds it in under the same lock: at most one line per identifier.
bool copyTraces() noexcept {
  const char* text = traceIdentifierReport();
  const std::size_t length = std::strlen(text);
  if (!copy.traces.reserve(length + 1)) {
    return false;
  }
  std::memcpy(copy.traces.items, text, length + 1);
  return true;
}

bool copyHistogram() noexcept {
  if (copy.histogram == nullptr) {
    copy.histogram =
        static_cast<HistogramCopy*>(heapAlloc(sizeof(HistogramCopy), HeapUse::Bookkeeping));
    if (copy.histogram == nullptr) {
      return false;
    }
  }
  HistogramGuard histogram;
  histogramCopyHeld(*copy.histogram);
  return true;
}

bool copyTimelineRows() noexcept {
  const std::size_t rows = timelineRows();
  if (!copy.rows.reserve(rows > 0 ? rows : 1)) {
    return false;
  }
  copy.rowCount = copyTimeline(copy.rows.items);
  return true;
}

// The tables' slots whole: a copy of their memory costs the frame less than
// picking out the live blocks, which the writer does from the copy.
bool copyBlocks() noexcept {
  const std::size_t bytes = blockTablesBytes();
  // Room for another thread's shard that grows meanwhile.
  if (!copy.blockTables.reserve(bytes + bytes / 4 + 4096)) {
    return false;
  }
  copy.blockTablesBytes = copyBlockTables(copy.blockTables.items, copy.blockTables.capacity);
  return copy.blockTablesBytes > 0;
}

// --- writing, on the writer's thread ---------------------------------------------

const char* reasonText(SnapshotReason reason) noexcept {
  switch (reason) {
    case SnapshotReason::kSignal:
      return "signal";
    case SnapshotReason::kRequest:
      return "request";
    default:
      return "cadence";
  }
}

bool writeSnapshotFile(std::FILE* file) noexcept {
  std::fprintf(file,
               "%%%% memorydll snapshot v1\n%%%% number %llu\n%%%% frame %d\n"
               "%%%% time_s %.6f\n%%%% unix_time %.3f\n%%%% reason %s\n%%%% skipped %llu\n",
               static_cast<unsigned long long>(copy.number), static_cast<int>(copy.frame),
               static_cast<double>(copy.sinceLoadNs) / 1e9, copy.unixTime, reasonText(copy.reason),
               static_cast<unsigned long long>(copy.skipped));
  std::fputs("%% section report\n", file);
  writeLeakReportTo(file, copy.buckets.items, copy.hashSize, copy.source);
  std::fputs("%% section traces\n", file);
  std::fputs(copy.traces.items, file);
  const std::size_t length = std::strlen(copy.traces.items);
  // "no traces found" ends without a line end; the next section starts a line.
  if (length > 0 && copy.traces.items[length - 1] != '\n') {
    std::fputs("\n", file);
  }
  std::fputs("%% section histogram\n", file);
  writeHistogramCopy(file, *copy.histogram);
  std::fputs("%% section timeline\n", file);
  writeTimelineRows(file, copy.rows.items, copy.rowCount);
  std::fputs("%% section blocks\n", file);
  const std::size_t records = copiedBlockRecords(copy.blockTables.items, copy.blockTablesBytes);
  if (!copy.blocks.reserve(records + 1)) {
    return false;
  }
  const std::size_t blocks = collectCopiedBlocks(copy.blockTables.items, copy.blockTablesBytes,
                                                 copy.blocks.items, records);
  writeBlocks(file, copy.frame, copy.blocks.items, blocks, copy.byIndex.items, copy.indexCount);
  std::fputs("%% section categories\n", file);
  writeCategories(file, copy.categories.view(), copy.byIndex.items, copy.indexCount);
  std::fputs("%% end\n", file);
  return true;
}

struct Numbers {
  std::uint64_t* items;
  std::size_t count;
  std::size_t capacity;
};

void collectNumber(void* context, const char* name) {
  auto& numbers = *static_cast<Numbers*>(context);
  const std::uint64_t number = snapshotNumber(name, "snapshot-", ".txt");
  if (number == 0) {
    return;
  }
  if (numbers.count == numbers.capacity) {
    const std::size_t grown = numbers.capacity * 2 + 64;
    auto* fresh =
        static_cast<std::uint64_t*>(heapAlloc(grown * sizeof(std::uint64_t), HeapUse::Bookkeeping));
    if (fresh == nullptr) {
      return;
    }
    if (numbers.count > 0) {
      std::memcpy(fresh, numbers.items, numbers.count * sizeof(std::uint64_t));
    }
    heapFree(numbers.items);
    numbers.items = fresh;
    numbers.capacity = grown;
  }
  numbers.items[numbers.count++] = number;
}

// Removes the oldest whole snapshots past the newest keep.
void pruneSnapshots(std::size_t keep) noexcept {
  Numbers numbers{nullptr, 0, 0};
  platform::forEachName(settings.directory, collectNumber, &numbers);
  if (numbers.count > keep) {
    // Partly sorted: the oldest count - keep to the front.
    const std::size_t drop = numbers.count - keep;
    for (std::size_t i = 0; i < drop; ++i) {
      std::size_t oldest = i;
      for (std::size_t j = i + 1; j < numbers.count; ++j) {
        oldest = numbers.items[j] < numbers.items[oldest] ? j : oldest;
      }
      const std::uint64_t number = numbers.items[oldest];
      numbers.items[oldest] = numbers.items[i];
      numbers.items[i] = number;
      char name[64];
      char path[kPathRoom + 64];
      std::snprintf(name, sizeof name, "snapshot-%06llu.txt",
                    static_cast<unsigned long long>(number));
      if (pathIn(path, sizeof path, name)) {
        platform::removeFile(path);
      }
    }
  }
  heapFree(numbers.items);
}

void writeSnapshot() noexcept {
  char name[64];
  char path[kPathRoom + 64];
  char temporary[kPathRoom + 64];
  std::snprintf(name, sizeof name, "snapshot-%06llu.txt",
                static_cast<unsigned long long>(copy.number));
  if (!pathIn(path, sizeof path, name)) {
    return;
  }
  std::snprintf(name, sizeof name, ".snapshot-%06llu.txt.tmp",
                static_cast<unsigned long long>(copy.number));
  if (!pathIn(temporary, sizeof temporary, name)) {
    return;
  }
  // Room for this one first: on a full disk the oldest goes, so that the
  // newest can land.
  pruneSnapshots(settings.keep - 1);
  // Binary: lines end in "\n" on every platform. Created, never opened
  // where something (a link) stands in its place, and for the owner only.
  ReportFile file(Output::kSnapshot, path, true, true, temporary);
  if (file.file() == nullptr) {
    return;
  }
  // False only when there was no room to sort the blocks; a write that
  // failed is found, and said, by finish.
  if (!writeSnapshotFile(file.file())) {
    file.abandon();
    return;
  }
  file.finish();
}

void runWriter(void* /*context*/) {
  for (;;) {
    if (writerState.load(std::memory_order_acquire) == kFilled) {
      writeSnapshot();
      writerState.store(kIdle, std::memory_order_release);
    } else if (writerStopping.load(std::memory_order_acquire)) {
      return;
    } else {
      platform::waitForWake();
    }
  }
}

// The writer, at the first snapshot due. Without it none is ever taken: the
// host is told once, rather than left waiting for files that never come.
bool startWriter() noexcept {
  bool refused = false;
#if defined(MEMORYDLL_FAULT_INJECTION)
  refused = refuseSnapshotThread;
#endif
  if (!refused && platform::startThread(runWriter, nullptr)) {
    return true;
  }
  settingNotice("no thread could be had for the snapshot writer; no snapshots are taken");
  return false;
}

// --- at load ---------------------------------------------------------------------

struct Leftovers {
  std::uint64_t highest;
};

void clearLeftover(void* context, const char* name) {
  auto& found = *static_cast<Leftovers*>(context);
  const std::uint64_t number = snapshotNumber(name, "snapshot-", ".txt");
  found.highest = number > found.highest ? number : found.highest;
  if (snapshotNumber(name, ".snapshot-", ".txt.tmp") != 0) {
    char path[kPathRoom + 64];
    if (pathIn(path, sizeof path, name)) {
      platform::removeFile(path);
    }
  }
}

}  // namespace

void setUpSnapshots() noexcept {
  // Read at load with the other settings (settings.h). Set to nothing, as a
  // shell unsets it for one command, it is no setting.
  const char* named = trackingSettings.snapshotDirectory;
  const bool fits = named[0] != '\0';
  if (!fits && platform::environmentLength("MEMORYDLL_SNAPSHOT_DIR") == 0) {
    return;
  }
  settings.every = trackingSettings.snapshotEvery;
  settings.keep = trackingSettings.snapshotKeep;
  // Watched whatever DIR turns out to be: the host may send the signal it
  // was told about, which must not end it.
  signalRaised.store(false, std::memory_order_relaxed);
  if (trackingSettings.snapshotSignal) {
    signalWatched = platform::watchSnapshotSignal(&signalRaised);
  }
  // Absolute from here on, so that a host's chdir does not move it.
  if (!fits || !platform::absolutePath(named, settings.directory, sizeof settings.directory - 64)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "MEMORYDLL_SNAPSHOT_DIR is longer than %u bytes as an absolute path; no "
                  "snapshots",
                  static_cast<unsigned>(sizeof settings.directory - 65));
    settingNotice(text);
    return;
  }
  const char* reason = "is not a directory that can be made";
  if (!platform::makeDirectory(settings.directory) ||
      !platform::privateDirectory(settings.directory, reason)) {
    char text[kPathRoom + 96];
    std::snprintf(text, sizeof text, "MEMORYDLL_SNAPSHOT_DIR=%s %s; no snapshots",
                  settings.directory, reason);
    settingNotice(text);
    return;
  }
  Leftovers found{0};
  platform::forEachName(settings.directory, clearLeftover, &found);
  nextNumber = found.highest + 1;
  // As at a first load, where the library was loaded and unloaded before
  // without its statics starting again.
  skippedSoFar = 0;
  framesClosed.store(0, std::memory_order_relaxed);
  lastRequestCheck.store(0, std::memory_order_relaxed);
  demanded.store(SnapshotReason::kNone, std::memory_order_relaxed);
  requestsRefused.store(false, std::memory_order_relaxed);
  writerStopping.store(false, std::memory_order_relaxed);
  snapshotsOn.store(true, std::memory_order_relaxed);
}

void stopSnapshots() noexcept {
  // Off already in a forked child, which still has its copies to give back.
  snapshotsOn.store(false, std::memory_order_relaxed);
  if (threadState.load(std::memory_order_acquire) == kRunning) {
    writerStopping.store(true, std::memory_order_release);
    platform::wakeThread();
    platform::joinThread();
    threadState.store(kNoThread, std::memory_order_release);
  }
  copy.sites.release();
  copy.buckets.release();
  copy.byIndex.release();
  copy.modules.release();
  copy.traces.release();
  copy.rows.release();
  copy.blockTables.release();
  copy.blocks.release();
  copy.categories.release();
  heapFree(copy.histogram);
  copy.histogram = nullptr;
}

void stopWatchingSnapshotSignal() noexcept {
  if (signalWatched) {
    signalWatched = false;
    platform::unwatchSnapshotSignal();
  }
}

void snapshotsInForkedChild() noexcept {
  // The signal stays watched: the child unloads as its parent does.
  snapshotsOn.store(false, std::memory_order_relaxed);
  // Nothing to join at unload: the parent's thread did not come along.
  threadState.store(kNoThread, std::memory_order_relaxed);
}

SnapshotReason snapshotDue(std::uint64_t now) noexcept {
  SnapshotReason reason = SnapshotReason::kNone;
  const std::uint64_t closed = framesClosed.fetch_add(1, std::memory_order_relaxed) + 1;
  if (closed % settings.every == 0) {
    reason = SnapshotReason::kCadence;
  }
  if (signalRaised.load(std::memory_order_relaxed) &&
      signalRaised.exchange(false, std::memory_order_relaxed)) {
    demanded.store(SnapshotReason::kSignal, std::memory_order_relaxed);
  }
  const std::uint64_t checked = lastRequestCheck.load(std::memory_order_relaxed);
  if ((now - checked >= kRequestCheckNs || checked == 0) &&
      !requestsRefused.load(std::memory_order_relaxed)) {
    lastRequestCheck.store(now, std::memory_order_relaxed);
    char path[kPathRoom + 64];
    if (pathIn(path, sizeof path, kRequestName) && platform::fileExists(path)) {
      // Served by the snapshot this frame change takes, or by the first one
      // after it that the writer is free for.
      if (platform::removeFile(path)) {
        demanded.store(SnapshotReason::kRequest, std::memory_order_relaxed);
      } else {
        char reason[256];
        platform::errorText(platform::lastError(), reason, sizeof reason);
        char text[kPathRoom + 384];
        std::snprintf(text, sizeof text,
                      "cannot remove %s: %s; request files are no longer taken", path, reason);
        settingNotice(text);
        requestsRefused.store(true, std::memory_order_relaxed);
      }
    }
  }
  const SnapshotReason demand = demanded.load(std::memory_order_relaxed);
  reason = demand != SnapshotReason::kNone ? demand : reason;
  if (reason == SnapshotReason::kNone) {
    return reason;
  }
  int state = threadState.load(std::memory_order_acquire);
  if (state == kNoThread && threadState.compare_exchange_strong(state, kStarting)) {
    threadState.store(startWriter() ? kRunning : kNoRoom, std::memory_order_release);
  }
  if (writerState.load(std::memory_order_acquire) == kIdle) {
    refreshModules();
  }
  return reason;
}

bool takeSnapshot(SnapshotReason reason, std::uint64_t now, double unixTime) noexcept {
  if (!snapshotsOn.load(std::memory_order_relaxed) ||
      threadState.load(std::memory_order_acquire) != kRunning ||
      writerState.load(std::memory_order_acquire) != kIdle) {
    // A request waits for the writer; the cadence does not.
    if (reason == SnapshotReason::kCadence) {
      ++skippedSoFar;
    }
    return false;
  }
  if (!copySites() || !copyModules() || !copyTraces() || !copyHistogram() || !copyTimelineRows() ||
      !copyBlocks() || !copy.categories.take()) {
    ++skippedSoFar;
    return false;
  }
  copy.number = nextNumber++;
  copy.frame = visualFrameNumber;
  copy.sinceLoadNs = sinceLoad(now);
  copy.unixTime = unixTime;
  copy.reason = reason;
  copy.skipped = skippedSoFar;
  if (reason != SnapshotReason::kCadence) {
    demanded.store(SnapshotReason::kNone, std::memory_order_relaxed);
  }
  writerState.store(kFilled, std::memory_order_release);
  return true;
}

void wakeSnapshotWriter() noexcept { platform::wakeThread(); }

}  // namespace vesk::orl::memory::tracking
