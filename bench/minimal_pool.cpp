// The "minimal pool": the least a pooled allocator with MemoryDll's 4-byte
// block header can do behind MemoryDll's own exported names, as a reference
// row for the Windows benchmarks. Not part of the product.
//
// A take pops the class's last-in-first-out free list (or bumps over
// never-used chunks) and writes the pooled header; a release reads the header
// and pushes the chunk on the free list of the class the header's gross size
// names, as the header alone leads. Nothing else: no thread test, no
// pass-through mode, no check of the header, no pools or positions. Sizes 0
// and above 84 bytes go to the C runtime's heap under a heap header.
// Single-threaded. Same chunk sizes as MemoryDll for a request plus its
// header.
//
// Exports minimal_malloc and minimal_free, which minimal_pool.def also
// exports under the decorated names of zm_malloc and zm_free, so that the
// host reaches it exactly as it reaches MemoryDll.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "reference_pool.h"

namespace {

using namespace reference_pool;

constexpr ClassTable kClassOf = makeClassTable(kClassValues);

struct SizeClass {
  void* freeList;
  char* bump;
  char* end;
  std::size_t chunk;
};

SizeClass classes[kClasses];
char* area = nullptr;

inline char* serve(void* chunk, unsigned size) {
  const std::uint32_t header = (size + kHeaderBytes) * 4 + kPooledBit;
  std::memcpy(chunk, &header, sizeof header);
  return static_cast<char*>(chunk) + kHeaderBytes;
}

__attribute__((noinline)) void* fromHeap(unsigned size) {
  char* storage = static_cast<char*>(std::malloc(std::size_t{size} + kHeaderBytes));
  if (storage == nullptr) return nullptr;
  const std::uint32_t header = (size + kHeaderBytes) * 4;
  std::memcpy(storage, &header, sizeof header);
  return storage + kHeaderBytes;
}

__attribute__((noinline)) void* allocSlow(unsigned size) {
  if (area == nullptr) {
    area = reserve(kClasses * kAreaBytes);
    if (area == nullptr) return fromHeap(size);
    for (unsigned c = 0; c < kClasses; ++c) {
      SizeClass& k = classes[c];
      k.chunk = kChunkSizes[c];
      k.bump = area + c * kAreaBytes;
      k.end = k.bump + kAreaBytes / k.chunk * k.chunk;
    }
  }
  SizeClass& k = classes[kClassOf.ofSize[size]];
  if (k.bump != k.end) {
    char* chunk = k.bump;
    k.bump = chunk + k.chunk;
    return serve(chunk, size);
  }
  return fromHeap(size);
}

}  // namespace

REFERENCE_POOL_EXPORT void* minimal_malloc(unsigned int size, int /*unused*/) {
  if (size - 1u < kLargestPooledSize) {
    SizeClass& k = classes[kClassOf.ofSize[size]];
    if (void* chunk = k.freeList) {
      k.freeList = loadLink(chunk);
      return serve(chunk, size);
    }
    return allocSlow(size);
  }
  return fromHeap(size);
}

REFERENCE_POOL_EXPORT void minimal_free(void* block) {
  if (block == nullptr) return;
  char* chunk = static_cast<char*>(block) - kHeaderBytes;
  std::uint32_t header;
  std::memcpy(&header, chunk, sizeof header);
  if ((header & kPooledBit) != 0) {
    // The gross size is the request plus the header.
    SizeClass& k = classes[kClassOf.ofSize[((header >> 2) & 0x7FFF) - kHeaderBytes]];
    storeLink(chunk, k.freeList);
    k.freeList = chunk;
    return;
  }
  std::free(chunk);
}
