#include "diag/trace_stack.h"

#include "platform/os.h"
#include "stats/identifier_registry.h"

namespace vesk::orl::memory {

// Constant-initialised, so the data is in place before any dynamic initialiser
// of the load sequence runs.
TraceStackEntry traceStack[kTraceStackLevels] = {};
std::int32_t traceStackTop = -1;
std::int32_t visualFrameNumber = 0;
std::int32_t physicFrameNumber = 0;

void initTraceStackLevels() noexcept {
  for (TraceStackEntry& level : traceStack) {
    level.identifierIndex = -1;
  }
}

void pushTraceIdentifier(int& cachedIndex, const char* name) {
  if (traceStackTop >= kTraceStackLevels - 1) {
    return;
  }
  if (cachedIndex == -1) {
    cachedIndex = registerIdentifier(name, traceIdentifierRegistry);
  }
  // The registry is not asked whether the index names a record yet; the
  // counting operations check that when they reach the record.
  if (cachedIndex < 0 || cachedIndex >= maxIdentifiers) {
    return;
  }
  ++traceStackTop;
  traceStack[traceStackTop].identifierIndex = cachedIndex;
  traceStack[traceStackTop].threadId = os::currentThreadId();
}

void popTraceIdentifier(int identifierIndex) noexcept {
  if (traceStackTop < 0) {
    // Level 0 is empty here, so the stack now has one level naming nothing.
    traceStackTop = 0;
    return;
  }
  TraceStackEntry& top = traceStack[traceStackTop];
  if (top.identifierIndex != identifierIndex || top.threadId != os::currentThreadId()) {
    return;
  }
  top.identifierIndex = -1;
  --traceStackTop;
}

int memoryTraceAllocate(int size) noexcept {
  if (traceStackTop < 0) {
    return 0;
  }
  const int index = traceStack[traceStackTop].identifierIndex;
  if (index < 0) {
    return 0;
  }
  IdentifierRecord* record = identifierRecordAt(traceIdentifierRegistry, index);
  if (record == nullptr) {
    return 0;
  }
  countAllocation(*record, size);
  return index + 1;
}

void memoryTraceFree(int traceReference, int size) noexcept {
  if (traceReference < 1) {
    return;
  }
  IdentifierRecord* record = identifierRecordAt(traceIdentifierRegistry, traceReference - 1);
  if (record != nullptr) {
    countRelease(*record, size);
  }
}

int currentTraceIdentifier() noexcept {
  if (traceStackTop == -1) {
    return -1;
  }
  const TraceStackEntry& top = traceStack[traceStackTop];
  return top.threadId == os::currentThreadId() ? top.identifierIndex : -1;
}

}  // namespace vesk::orl::memory
