// Every byte the library takes for itself or hands out from the heap comes
// through here. Test builds define MEMORYDLL_FAULT_INJECTION to get a refusal
// hook; the shipped library has none.
#ifndef MEMORYDLL_PLATFORM_RUNTIME_HEAP_H
#define MEMORYDLL_PLATFORM_RUNTIME_HEAP_H

#include <cstddef>
#include <cstdlib>

namespace vesk::orl::memory {

enum class HeapUse : unsigned char {
  HostBlock,       // a block for the host (heap header or pass-through)
  ChunkArea,       // the chunks of one pool (mapped from the OS, refused here in tests)
  PoolRecord,      // one ChunkPool record
  RegistryRecord,  // one IdentifierRecord
  Bookkeeping,     // any other structure of the library
};

#if defined(MEMORYDLL_FAULT_INJECTION)
// Returns true to make the request fail as if the heap were exhausted.
using HeapRefusal = bool (*)(HeapUse use, std::size_t bytes);
extern HeapRefusal heapRefusal;
#endif

// Whether the test seam turns this request down; never in the shipped library.
inline bool heapRefused(HeapUse use, std::size_t bytes) noexcept {
#if defined(MEMORYDLL_FAULT_INJECTION)
  return heapRefusal != nullptr && heapRefusal(use, bytes);
#else
  (void)use;
  (void)bytes;
  return false;
#endif
}

inline void* heapAlloc(std::size_t bytes, HeapUse use) noexcept {
  return heapRefused(use, bytes) ? nullptr : std::malloc(bytes);
}

inline void heapFree(void* p) noexcept { std::free(p); }

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_PLATFORM_RUNTIME_HEAP_H
