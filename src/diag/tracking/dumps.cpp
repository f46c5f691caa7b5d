// The readers and dumps: the module list and its dump, the report's shortfall
// lines and a site's frame counts, and the blocks file beside the timeline.
#include "diag/tracking/dumps.h"

#include <cstdio>
#include <cstring>

#include "diag/alloc_site_table.h"
#include "diag/trace_stack.h"
#include "diag/tracking.h"
#include "diag/tracking/blocks_file.h"
#include "diag/tracking/categories.h"
#include "diag/tracking/platform.h"
#include "diag/tracking/sampling.h"
#include "diag/tracking/settings.h"
#include "diag/tracking/site_index.h"
#include "diag/tracking/tallies.h"
#include "diag/tracking/timeline.h"
#include "diag/tracking/tracker.h"
#include "platform/runtime_heap.h"

namespace vesk::orl::memory::tracking {

namespace {

// --- the module list ------------------------------------------------------------

ModuleRecord* modules = nullptr;
std::size_t moduleCount = 0;
std::size_t moduleCapacity = 0;

void addModule(void* /*context*/, std::uintptr_t base, std::uintptr_t size, const char* path) {
  TrackingGuard guard;
  for (std::size_t i = 0; i < moduleCount; ++i) {
    if (modules[i].base == base && std::strcmp(modules[i].path, path) == 0) {
      modules[i].size = size;
      return;
    }
  }
  if (moduleCount == moduleCapacity) {
    const std::size_t capacity = moduleCapacity == 0 ? 64 : moduleCapacity * 2;
    auto* grown = static_cast<ModuleRecord*>(
        heapAlloc(capacity * sizeof(ModuleRecord), HeapUse::Bookkeeping));
    if (grown == nullptr) {
      ++shortfall.modulesNotListed;
      return;
    }
    if (moduleCount > 0) {
      std::memcpy(grown, modules, moduleCount * sizeof(ModuleRecord));
    }
    heapFree(modules);
    modules = grown;
    moduleCapacity = capacity;
  }
  const std::size_t length = std::strlen(path);
  auto* copy = static_cast<char*>(heapAlloc(length + 1, HeapUse::Bookkeeping));
  if (copy == nullptr) {
    ++shortfall.modulesNotListed;
    return;
  }
  std::memcpy(copy, path, length + 1);
  modules[moduleCount++] = ModuleRecord{base, size, copy};
}

}  // namespace

void releaseModules() noexcept {
  for (std::size_t i = 0; i < moduleCount; ++i) {
    heapFree(modules[i].path);
  }
  heapFree(modules);
  modules = nullptr;
  moduleCount = 0;
  moduleCapacity = 0;
}

void refreshModules() noexcept { platform::forEachModule(addModule, nullptr); }

namespace {

// ".pid-N" in a forked child, whose reports at unload and beside its dumps
// would otherwise land on its parent's; empty in the process that loaded the
// library.
char forkedSuffix[32] = "";

}  // namespace

void reportsInForkedChild() noexcept {
  // By hand: the child of a threaded parent may call little of the C library.
  char digits[24];
  int length = 0;
  for (unsigned long id = platform::processId(); length == 0 || id != 0; id /= 10) {
    digits[length++] = static_cast<char>('0' + id % 10);
  }
  std::memcpy(forkedSuffix, ".pid-", 5);
  for (int i = 0; i < length; ++i) {
    forkedSuffix[5 + i] = digits[length - 1 - i];
  }
  forkedSuffix[5 + length] = '\0';
}

bool reportPath(const char* named, char* path, std::size_t capacity) noexcept {
  const std::size_t length = std::strlen(named);
  if (length == 0) {
    return false;
  }
  const std::size_t suffix = std::strlen(forkedSuffix);
  if (length + suffix >= capacity) {
    return false;
  }
  std::memcpy(path, named, length);
  std::memcpy(path + length, forkedSuffix, suffix + 1);
  return true;
}

// The file that MEMORYDLL_TIMELINE names; false when none is named.
bool timelinePath(char* path, std::size_t capacity) noexcept {
  return reportPath(trackingSettings.timeline, path, capacity);
}

// Under trackingLock, with the rings applied: every live block that has a
// site, from the per-block tables, into the blocks file beside the timeline.
// Without room to sort them no file is left there, rather than one of an
// earlier dump that no longer matches the timeline.
void writeBlocksBeside(const char* timeline) noexcept {
  char path[1100];
  if (std::snprintf(path, sizeof path, "%s.blocks", timeline) >= static_cast<int>(sizeof path)) {
    return;
  }
  const std::size_t room = liveBlockRecords();
  // Other threads may add heap blocks meanwhile; those past the room counted
  // here are left out, as blocks made after the dump.
  auto* blocks = static_cast<BlockGroup*>(heapAlloc((room + 1) * sizeof(BlockGroup),
                                                     HeapUse::Bookkeeping));
  if (blocks == nullptr) {
    ++shortfall.blocksFilesNotWritten;
    std::remove(path);
    return;
  }
  const std::size_t count = collectLiveBlocks(blocks, room);
  writeBlocksFile(path, visualFrameNumber, blocks, count, siteList, siteCount);
  heapFree(blocks);
}

const ReportSource& liveReportSource() noexcept {
  static ReportSource live{};
  live = ReportSource{visualFrameNumber, physicFrameNumber, modules,     moduleCount,
                      shortfall,         timelineFramesLost(), boundedPeaks, boundedSites};
  return live;
}

void writeModuleDump(std::FILE* file, const ReportSource& source) noexcept {
  for (std::size_t i = 0; i < source.moduleCount; ++i) {
    const ModuleRecord& module = source.modules[i];
    std::fputs("module base=", file);
    printFrame(file, module.base, "");
    std::fprintf(file, " size=0x%llx path=%s\n", static_cast<unsigned long long>(module.size),
                 module.path);
  }
}

void writeShortfall(std::FILE* file, const ReportSource& source) noexcept {
  if (sampleInterval.bytes != 0) {
    std::fprintf(file, "# sampled: one allocation per %llu bytes; site figures are estimates\n",
                 static_cast<unsigned long long>(sampleInterval.bytes));
  }
  const Shortfall& lacking = source.shortfall;
  if (lacking.unrecordedAllocations > 0) {
    std::fprintf(file,
                 "# not recorded: %llu allocations, %llu bytes (the tracking tables could not "
                 "grow)\n",
                 static_cast<unsigned long long>(lacking.unrecordedAllocations),
                 static_cast<unsigned long long>(lacking.unrecordedBytes));
  }
  const struct {
    std::uint64_t count;
    const char* text;
  } lines[] = {
      {lacking.withoutSite,
       "# recorded without a site: %llu allocations (the site table could not grow)\n"},
      {lacking.tracesNotRegistered,
       "# trace identifiers not registered: %llu (no room for their records)\n"},
      {source.timelineFramesLost, "# timeline frames not kept: %llu (no room for the timeline)\n"},
      {lacking.modulesNotListed, "# modules not listed: %llu (no room for the module list)\n"},
      {lacking.categoryFramesNotKept,
       "# category frames not kept: %llu (no room for the categories)\n"},
      {lacking.blocksFilesNotWritten,
       "# blocks files not written: %llu (no room to sort the live blocks)\n"},
      {source.boundedPeaks,
       "# histogram peaks bounded: %llu (several threads moved a count between two folds; each "
       "such peak is the most any order of their events could reach)\n"},
      {source.boundedSites,
       "# site peaks bounded: %llu (several threads moved a site at once; each such peak is a "
       "bound no order of their events exceeds)\n"},
      {lacking.applierNotStarted,
       "# applier thread not started: %llu (no thread could be had; each thread applied its own "
       "events)\n"},
  };
  for (const auto& line : lines) {
    if (line.count > 0) {
      std::fprintf(file, line.text, static_cast<unsigned long long>(line.count));
    }
  }
}

namespace {

// The notes of the report the calling thread writes (a host's thread under
// the tracking lock, or the snapshot writer), kept until its summary.
struct FullFigures {
  char* text;
  std::size_t used;
  std::size_t capacity;
};
thread_local FullFigures fullFigures{nullptr, 0, 0};

}  // namespace

namespace {

// A note of the site's: line, then its frames as its alloc line prints them.
void noteSite(const AllocInfo& site, const char* line, std::size_t length) noexcept {
  // "0x" and 16 (or 8) digits each, and "<-".
  const std::size_t frameText = (2 + 2 * sizeof(CallFrame) + 2) * static_cast<std::size_t>(site.depth);
  FullFigures& notes = fullFigures;
  const std::size_t wanted = notes.used + length + frameText + 2;
  if (wanted > notes.capacity) {
    const std::size_t capacity = wanted * 2;
    auto* grown = static_cast<char*>(heapAlloc(capacity, HeapUse::Bookkeeping));
    if (grown == nullptr) {
      return;
    }
    if (notes.used > 0) {
      std::memcpy(grown, notes.text, notes.used);
    }
    heapFree(notes.text);
    notes.text = grown;
    notes.capacity = capacity;
  }
  std::memcpy(notes.text + notes.used, line, length);
  notes.used += length;
  for (std::int32_t i = 0; i < site.depth; ++i) {
    const char* tail = i + 1 < site.depth ? "<-" : "";
    const int written =
        sizeof(CallFrame) > sizeof(std::uint32_t)
            ? std::snprintf(notes.text + notes.used, notes.capacity - notes.used, "0x%016llx%s",
                            static_cast<unsigned long long>(site.frames[i]), tail)
            : std::snprintf(notes.text + notes.used, notes.capacity - notes.used, "0x%08x%s",
                            static_cast<unsigned int>(site.frames[i]), tail);
    notes.used += static_cast<std::size_t>(written);
  }
  notes.text[notes.used++] = '\n';
}

}  // namespace

void noteFullFigures(const AllocInfo& site) noexcept {
  if (site.liveBytes != site.currentTotalSize || site.peakLiveBytes != site.peakSize) {
    char line[160];
    const int length = std::snprintf(line, sizeof line,
                                     "# full figures: currentTotalSize=%lld peakSize=%lld frames=",
                                     static_cast<long long>(site.liveBytes),
                                     static_cast<long long>(site.peakLiveBytes));
    noteSite(site, line, static_cast<std::size_t>(length));
  }
  if (site.peakWindow.bounded) {
    static constexpr char kBounded[] = "# peak bounded: frames=";
    noteSite(site, kBounded, sizeof kBounded - 1);
  }
}

void writeFullFigures(std::FILE* file) noexcept {
  FullFigures& notes = fullFigures;
  if (notes.used > 0) {
    std::fwrite(notes.text, 1, notes.used, file);
  }
  heapFree(notes.text);
  notes = FullFigures{nullptr, 0, 0};
}

void writeSiteFrameCounts(std::FILE* file, const AllocInfo& site,
                          const ReportSource& source) noexcept {
  // A count kept for an earlier frame says nothing of the current one.
  const int visual =
      site.visualFrameStamp == source.visualFrame ? site.visualFrameNumAllocs : 0;
  const int physic =
      site.physicFrameStamp == source.physicFrame ? site.physicFrameNumAllocs : 0;
  std::fprintf(file,
               "visualFrameNumAllocs=%d peakVisualFrameNumAllocs=%d physicFrameNumAllocs=%d "
               "peakPhysicFrameNumAllocs=%d ",
               visual, static_cast<int>(site.peakVisualFrameNumAllocs), physic,
               static_cast<int>(site.peakPhysicFrameNumAllocs));
}

NamedTimeline::NamedTimeline() noexcept : named_(timelinePath(path_, sizeof path_)) {}

void NamedTimeline::write() const noexcept {
  if (named_) {
    writeTimeline(path_);
    writeBlocksBeside(path_);
    writeCategoriesBeside(path_);
  }
}

}  // namespace vesk::orl::memory::tracking
