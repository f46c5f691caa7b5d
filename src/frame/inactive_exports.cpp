// The diagnostic exports of the final build: fixed texts, zeros, or nothing.
// The tracking build replaces this file with src/diag/tracking/exports.cpp.
#include <cstring>

#include "memory/MemoryDll.h"
#include "stats/fixed_texts.h"

namespace vesk::orl::memory {

namespace {
constexpr char kNotActive[] = "no active in final build";
constexpr char kTraceNotEnabled[] = "use_traceIdentifiers not enabled";
}  // namespace

int addMemoryName(const char* /*unused*/) { return 0; }
const char* dump_allocations_to_file(const char* /*unused*/, int /*unused2*/) { return kNotActive; }
const char* dump_active_allocations_to_file(const char* /*unused*/) { return kNotActive; }
const char* memoryTraceReport() { return kTraceNotEnabled; }
void memoryTraceReportToFile(const char* /*unused*/) {}
void startMemoryTrace(int& /*unused*/, const char* /*unused2*/) {}
void endMemoryTrace(int /*unused*/) {}
void memoryTraceReset() {}
void nextVisualFrame() {}
void nextPhysicFrame() {}
void memory_update_modules(const char* /*unused*/) {}
void set_all_allocations_to_zero() {}

void get_callstack_debug_str(char* destination, int /*unused*/, int /*unused2*/) {
  std::memcpy(destination, kDebugOnlyText, sizeof kDebugOnlyText);
}

int get_total_bytes_allocated() { return 0; }
long long get_accumulated_bytes_allocated() { return 0; }
int get_total_allocation_call_count() { return 0; }
int get_accumulated_allocation_call_count() { return 0; }

}  // namespace vesk::orl::memory
