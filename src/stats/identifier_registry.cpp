// The identifier registries and the named resource counters.
#include "stats/identifier_registry.h"

#include <cstring>
#include <new>

#include "memory/MemoryDll.h"
#include "platform/runtime_heap.h"

namespace vesk::orl::memory {

IdentifierRegistry resourceIdentifierRegistry{};
IdentifierRegistry traceIdentifierRegistry{};

namespace {

constexpr char kUnsetName[] = "nameNOTset";
constexpr char kOverflowName[] = "ERROR. TOO MANY IDENTIFIERS";

// Case-insensitive equality the way the C locale folds letters: only A-Z.
char foldCase(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalIgnoringCase(const char* a, const char* b) noexcept {
  for (;; ++a, ++b) {
    if (foldCase(*a) != foldCase(*b)) {
      return false;
    }
    if (*a == '\0') {
      return true;
    }
  }
}

// strncpy's padding is kept on purpose: the whole field is defined, whatever
// the length of the name.
void storeName(IdentifierRecord& record, const char* name) noexcept {
  std::strncpy(record.name, name, kIdentifierNameLength);
  record.name[kIdentifierNameLength] = '\0';
}

// Counters are signed but must wrap like the hardware instead of being
// undefined on overflow.
std::int32_t wrappingAdd(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrappingSub(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

int registerIdentifier(const char* name, IdentifierRegistry& registry) {
  for (int i = 0; i < registry.recordCount; ++i) {
    if (equalIgnoringCase(name, registry.records[i]->name)) {
      return i;
    }
  }
  if (registry.recordCount >= maxIdentifiers) {
    storeName(*registry.records[0], kOverflowName);
    return 0;
  }
  void* storage = heapAlloc(sizeof(IdentifierRecord), HeapUse::RegistryRecord);
  if (storage == nullptr) {
    throw std::bad_alloc();
  }
  auto* record = new (storage) IdentifierRecord{};
  storeName(*record, kUnsetName);
  storeName(*record, name);
  const int index = registry.recordCount;
  registry.records[index] = record;
  registry.recordCount = index + 1;
  return index;
}

IdentifierRecord* identifierRecordAt(IdentifierRegistry& registry, int index) noexcept {
  if (index < 0 || index >= registry.recordCount) {
    return nullptr;
  }
  return registry.records[index];
}

void countAllocation(IdentifierRecord& record, std::int32_t size) noexcept {
  record.numAllocs = wrappingAdd(record.numAllocs, 1);
  record.bytes = wrappingAdd(record.bytes, size);
  if (size >= 0) {
    // peakBytes still 0 means nothing positive was counted yet, so the first
    // size always sets minBlock.
    if (size < record.minBlock || record.peakBytes == 0) {
      record.minBlock = size;
    }
    if (size > record.maxBlock) {
      record.maxBlock = size;
    }
  }
  if (record.numAllocs > record.peakNumAllocs) {
    record.peakNumAllocs = record.numAllocs;
  }
  if (record.bytes > record.peakBytes) {
    record.peakBytes = record.bytes;
  }
}

void countRelease(IdentifierRecord& record, std::int32_t size) noexcept {
  record.numAllocs = wrappingSub(record.numAllocs, 1);
  record.bytes = wrappingSub(record.bytes, size);
}

#if defined(MEMORYDLL_FAULT_INJECTION)
void discardIdentifierRecords(IdentifierRegistry& registry) noexcept {
  for (int i = 0; i < registry.recordCount; ++i) {
    heapFree(registry.records[i]);
    registry.records[i] = nullptr;
  }
  registry.recordCount = 0;
}
#endif

namespace {

// A cache holding anything but -1 is trusted as an index; one that names no
// record counts nothing and is left as it is, so it can never reach memory
// outside the registry.
IdentifierRecord* resourceRecordFor(int& cachedIndex, const char* name) {
  if (cachedIndex == -1) {
    // Assigned only after registration returned: a bad_alloc leaves the cache at -1.
    const int index = registerIdentifier(name, resourceIdentifierRegistry);
    cachedIndex = index;
  }
  return identifierRecordAt(resourceIdentifierRegistry, cachedIndex);
}

}  // namespace

void resourceTraceAllocate(int& cachedIndex, const char* name, int size) {
  if (IdentifierRecord* record = resourceRecordFor(cachedIndex, name)) {
    countAllocation(*record, size);
  }
}

void resourceTraceFree(int& cachedIndex, const char* name, int size) {
  if (IdentifierRecord* record = resourceRecordFor(cachedIndex, name)) {
    countRelease(*record, size);
  }
}

}  // namespace vesk::orl::memory
