// Which named trace identifier the calling code works under, so allocations
// can be charged to its record in traceIdentifierRegistry; plus the two frame
// numbers the allocation-site table counts against. One stack for the whole
// process, unguarded: callers must not use it from two threads at once.
#ifndef MEMORYDLL_DIAG_TRACE_STACK_H
#define MEMORYDLL_DIAG_TRACE_STACK_H

#include <cstdint>

namespace vesk::orl::memory {

inline constexpr int kTraceStackLevels = 129;

struct TraceStackEntry {
  std::int32_t identifierIndex;  // -1: the level names no identifier
  std::uint32_t threadId;        // the thread that pushed the level
};

// Zero at load; initTraceStackLevels (run by a static initialiser in the load
// sequence) then marks every level empty.
extern TraceStackEntry traceStack[kTraceStackLevels];
// Index of the top level, -1 when the stack is empty.
extern std::int32_t traceStackTop;

// Nothing in the library advances these; a host that counts frames may.
extern std::int32_t visualFrameNumber;
extern std::int32_t physicFrameNumber;

void initTraceStackLevels() noexcept;

// Registers the name on first use through cachedIndex (-1 until then) and
// pushes its identifier for the calling thread. Ignored on a full stack or with
// a cachedIndex outside 0..2047. Registration failure throws std::bad_alloc and
// changes nothing.
void pushTraceIdentifier(int& cachedIndex, const char* name);

// Pops the top level only when it holds identifierIndex and was pushed by the
// calling thread. On an empty stack the top moves to 0, a level naming nothing.
void popTraceIdentifier(int identifierIndex) noexcept;

// Charges one allocation to the top level's identifier, whichever thread
// calls, and returns the reference for memoryTraceFree: index + 1, or 0 when
// nothing was charged (empty stack, empty level, or an index that names no
// record of the registry).
int memoryTraceAllocate(int size) noexcept;

// Takes one allocation back from the record the reference names. A reference
// below 1, or one that names no record, is ignored.
void memoryTraceFree(int traceReference, int size) noexcept;

// The top level's identifier when the calling thread pushed it, else -1.
int currentTraceIdentifier() noexcept;

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_DIAG_TRACE_STACK_H
