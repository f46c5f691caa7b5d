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

// The file that MEMORYDLL_TIMELINE names; false when none is named.
bool timelinePath(char* path, std::size_t capacity) noexcept {
  const char* named = trackingSettings.timeline;
  if (named[0] == '\0' || std::strlen(named) >= capacity) {
    return false;
  }
  std::memcpy(path, named, std::strlen(named) + 1);
  return true;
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
                      shortfall,         timelineFramesLost(), boundedPeaks};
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
