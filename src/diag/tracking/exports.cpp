// The diagnostic exports of the tracking build, in place of the final build's
// fixed answers. Every shared store is read and written under the tracking
// lock; modules and stacks are taken before it is entered.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "diag/alloc_site_table.h"
#include "diag/trace_report.h"
#include "diag/tracking.h"
#include "diag/tracking/platform.h"
#include "diag/tracking/tracker.h"
#include "memory/MemoryDll.h"
#include "stats/fixed_texts.h"
#include "stats/identifier_registry.h"

namespace vesk::orl::memory {

using tracking::TrackingGuard;

namespace {
constexpr char kHistoryWritten[] = "allocation history written";
constexpr char kHistoryNotWritten[] = "allocation history not written: the file did not open";
constexpr char kHistoryCut[] = "allocation history not written: the file could not be written";
constexpr char kLeaksWritten[] = "leak report written";
constexpr char kLeaksNotWritten[] = "leak report not written: the file did not open";
constexpr char kLeaksCut[] = "leak report not written: the file could not be written";

const char* answer(tracking::WriteOutcome outcome, const char* written, const char* notOpened,
                   const char* cut) noexcept {
  switch (outcome) {
    case tracking::WriteOutcome::kWritten:
      return written;
    case tracking::WriteOutcome::kNotOpened:
      return notOpened;
    default:
      return cut;
  }
}

// Room for one frame line of get_callstack_debug_str.
constexpr std::size_t kFrameLine = 512;
constexpr int kDebugFrames = 32;
}  // namespace

// A null name, which the final build let pass, registers nothing.
int addMemoryName(const char* name) {
  if (name == nullptr) {
    return -1;
  }
  TrackingGuard guard;
  return tracking::registerTraceName(name);
}

// Each file dump writes the timeline and its blocks file too, when
// MEMORYDLL_TIMELINE names a file.
const char* dump_allocations_to_file(const char* path, int identifier) {
  tracking::refreshModules();
  const tracking::NamedTimeline timeline;
  TrackingGuard guard;
  timeline.write();
  return answer(writeLeakReportChecked(path, identifier < 0, false, identifier), kHistoryWritten,
                kHistoryNotWritten, kHistoryCut);
}

const char* dump_active_allocations_to_file(const char* path) {
  tracking::refreshModules();
  const tracking::NamedTimeline timeline;
  TrackingGuard guard;
  timeline.write();
  return answer(writeLeakReportChecked(path, false, false, -1), kLeaksWritten, kLeaksNotWritten,
                kLeaksCut);
}

// The text stays in the library's report buffer until the next report.
const char* memoryTraceReport() {
  TrackingGuard guard;
  return traceIdentifierReport();
}

void memoryTraceReportToFile(const char* path) {
  const tracking::NamedTimeline timeline;
  TrackingGuard guard;
  timeline.write();
  writeTraceIdentifierReport(path);
}

void startMemoryTrace(int& cachedIndex, const char* name) {
  tracking::pushThreadTrace(cachedIndex, name);
}

void endMemoryTrace(int index) { tracking::popThreadTrace(index); }

void memoryTraceReset() { tracking::resetTracedSites(); }

void nextVisualFrame() { tracking::closeVisualFrame(); }

void nextPhysicFrame() { tracking::countPhysicFrame(); }

// Every loaded module is taken, whatever the name says.
void memory_update_modules(const char* /*name*/) { tracking::refreshModules(); }

void set_all_allocations_to_zero() { tracking::clearAccumulated(); }

void get_callstack_debug_str(char* destination, int capacity, int skip) {
  // A host written for the final build may pass anything here; it gets the
  // final build's 31 bytes.
  if (capacity < static_cast<int>(sizeof kDebugOnlyText)) {
    std::memcpy(destination, kDebugOnlyText, sizeof kDebugOnlyText);
    return;
  }
  tracking::CallFrame frames[kDebugFrames];
  const int depth = tracking::platform::captureCallerFrames(frames, kDebugFrames);
  const auto room = static_cast<std::size_t>(capacity);
  std::size_t used = 0;
  destination[0] = '\0';
  for (int i = skip > 0 ? skip : 0; i < depth && used + 1 < room; ++i) {
    char name[kFrameLine];
    tracking::platform::describeFrame(frames[i], name, sizeof name);
    const int written = sizeof(tracking::CallFrame) > sizeof(std::uint32_t)
                            ? std::snprintf(destination + used, room - used, "0x%016llx %s\n",
                                            static_cast<unsigned long long>(frames[i]), name)
                            : std::snprintf(destination + used, room - used, "0x%08x %s\n",
                                            static_cast<unsigned int>(frames[i]), name);
    if (written < 0) {
      break;
    }
    used += static_cast<std::size_t>(written);
  }
  if (used >= room) {
    destination[room - 1] = '\0';  // snprintf cut the last line short
  }
}

int get_total_bytes_allocated() {
  TrackingGuard guard;
  return tracking::liveTotals.currentBytes;
}

long long get_accumulated_bytes_allocated() {
  TrackingGuard guard;
  return tracking::liveTotals.accumulatedBytes;
}

int get_total_allocation_call_count() {
  TrackingGuard guard;
  return tracking::liveTotals.currentCount;
}

int get_accumulated_allocation_call_count() {
  TrackingGuard guard;
  return tracking::liveTotals.accumulatedCount;
}

}  // namespace vesk::orl::memory
