// Named counters: a registry turns a name into the index of its record, once
// per caller-held cache; the records then count without search or lock.
#ifndef MEMORYDLL_STATS_IDENTIFIER_REGISTRY_H
#define MEMORYDLL_STATS_IDENTIFIER_REGISTRY_H

#include <cstdint>

namespace vesk::orl::memory {

inline constexpr int maxIdentifiers = 2048;
inline constexpr int kIdentifierNameLength = 256;

struct IdentifierRecord {
  char name[kIdentifierNameLength + 1];  // always zero-terminated
  std::int32_t peakBytes;
  std::int32_t peakNumAllocs;
  std::int32_t numAllocs;
  std::int32_t bytes;
  std::int32_t minBlock;
  std::int32_t maxBlock;
};

struct IdentifierRegistry {
  IdentifierRecord* records[maxIdentifiers];
  std::int32_t recordCount;
};

extern IdentifierRegistry resourceIdentifierRegistry;
extern IdentifierRegistry traceIdentifierRegistry;

// Index of the name's record (case-insensitive), registering it if new; 0 once
// the registry is full. Throws std::bad_alloc, with nothing changed, when a new
// record cannot be had.
int registerIdentifier(const char* name, IdentifierRegistry& registry);

// The record at index, or null when index names no record of the registry.
IdentifierRecord* identifierRecordAt(IdentifierRegistry& registry, int index) noexcept;

// The one record update shared by the resource counters and the trace stack.
void countAllocation(IdentifierRecord& record, std::int32_t size) noexcept;
void countRelease(IdentifierRecord& record, std::int32_t size) noexcept;

#if defined(MEMORYDLL_FAULT_INJECTION)
// Test builds only: releases every record and empties the registry, so each
// test starts from the state at load.
void discardIdentifierRecords(IdentifierRegistry& registry) noexcept;
#endif

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_STATS_IDENTIFIER_REGISTRY_H
