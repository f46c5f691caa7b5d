// The "called ideal": the least a pooled allocator behind MemoryDll's call
// boundary can do, as a reference row for the benchmarks. Not part of the
// product.
//
// It carves the same chunk sizes as MemoryDll does for a request plus its
// 4-byte header, so footprint and cache behaviour match, but keeps no header
// and checks nothing: one free list per size class, last in first out, and a
// bump position over never-used chunks. A release finds its class from the
// address alone (one area per class, at a fixed power-of-two stride). Sizes
// above 84 bytes, and a class whose area is used up, go to the C runtime's
// malloc. Single-threaded: only the loading thread may use the pooled sizes.
//
// Exports ideal_malloc and ideal_free with the signatures of zm_malloc and
// zm_free, so the benchmark hosts load and call it exactly as they call the
// library.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "reference_pool.h"

namespace {

using namespace reference_pool;

constexpr ClassTable kClassOf = makeClassTable(kChunkSizes);

struct SizeClass {
  void* freeList;
  char* bump;
  char* end;
  std::size_t chunk;
};

SizeClass classes[kClasses];
char* area = nullptr;
std::uintptr_t areaSpan = 0;  // 0 until the areas are reserved: no address matches

__attribute__((noinline)) void* allocSlow(unsigned size) {
  if (area == nullptr) {
    area = reserve(kClasses * kAreaBytes);
    if (area != nullptr) {
      areaSpan = kClasses * kAreaBytes;
      for (unsigned c = 0; c < kClasses; ++c) {
        SizeClass& k = classes[c];
        k.chunk = kChunkSizes[c];
        k.bump = area + c * kAreaBytes;
        k.end = k.bump + kAreaBytes / k.chunk * k.chunk;
      }
    }
  }
  SizeClass& k = classes[kClassOf.ofSize[size]];
  if (k.bump != k.end) {
    char* chunk = k.bump;
    k.bump = chunk + k.chunk;
    return chunk;
  }
  return std::malloc(size);
}

}  // namespace

REFERENCE_POOL_EXPORT void* ideal_malloc(unsigned int size, int /*unused*/) {
  if (size <= kLargestPooledSize) {
    SizeClass& k = classes[kClassOf.ofSize[size]];
    if (void* chunk = k.freeList) {
      k.freeList = loadLink(chunk);
      return chunk;
    }
    if (k.bump != k.end) {
      char* chunk = k.bump;
      k.bump = chunk + k.chunk;
      return chunk;
    }
    return allocSlow(size);
  }
  return std::malloc(size);
}

REFERENCE_POOL_EXPORT void ideal_free(void* block) {
  const std::uintptr_t offset =
      reinterpret_cast<std::uintptr_t>(block) - reinterpret_cast<std::uintptr_t>(area);
  if (offset < areaSpan) {
    SizeClass& k = classes[offset >> kAreaShift];
    storeLink(block, k.freeList);
    k.freeList = block;
    return;
  }
  std::free(block);
}
