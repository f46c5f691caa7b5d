// Exports that answer the same in every state: the status text, the
// max-alloc-size setting and the diagnostics that this build leaves inactive.
#include <cstring>

#include "memory/MemoryDll.h"

namespace vesk::orl::memory {

namespace {
constexpr unsigned int kDefaultMaxAllocSize = 16777216;
unsigned int maxAllocSizeSetting = kDefaultMaxAllocSize;

char statusText[] = "Memory.dll Ver:1.01 Date:2005/01/10 - Final";
constexpr char kNotActive[] = "no active in final build";
constexpr char kTraceNotEnabled[] = "use_traceIdentifiers not enabled";
constexpr char kDebugOnly[] = "Only available in DEBUG builds";
static_assert(sizeof kDebugOnly == 31);
}  // namespace

// The result type lets the caller write, but the text is the library's and
// stays as it is.
char* getStatus(const char* /*unused*/) { return statusText; }

// Memory errors always go to the library's own sink; the callback is neither
// kept nor called.
void register_err_callback(void (* /*callback*/)(bool, const char*)) {}

unsigned int get_max_alloc_size() { return maxAllocSizeSetting; }
void set_max_alloc_size(unsigned int value) { maxAllocSizeSetting = value; }
void reset_max_alloc_size() { maxAllocSizeSetting = kDefaultMaxAllocSize; }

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
  std::memcpy(destination, kDebugOnly, sizeof kDebugOnly);
}

int get_total_bytes_allocated() { return 0; }
long long get_accumulated_bytes_allocated() { return 0; }
int get_total_allocation_call_count() { return 0; }
int get_accumulated_allocation_call_count() { return 0; }

}  // namespace vesk::orl::memory
