// The "format floor": the called ideal plus the 4-byte block header that
// MemoryDll's format prescribes, as a reference row for the benchmarks. Not
// part of the product.
//
// Everything the ideal does, and only what the format adds to it: the take
// writes a pooled header (gross size and pooled bit) in front of the block,
// and the release finds the class from the address, then loads that header
// and checks it before the chunk goes back, so a release waits for the
// header exactly as MemoryDll's does. Same chunk sizes as MemoryDll for a
// request plus its header, one last-in-first-out free list per class, a bump
// position over never-used chunks. Sizes above 84 bytes go to the C runtime's
// malloc. Single-threaded, like the ideal.
//
// Exports floor_malloc and floor_free with the signatures of zm_malloc and
// zm_free.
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
  // A header of this class is pooled and carries a gross size in
  // [low, low + span]: (word - low * 4 - 2) / 4 <= span, with the low bits
  // rotated up so that any other low bit fails.
  std::uint32_t headerLow;
  std::uint32_t headerSpan;
};

SizeClass classes[kClasses];
char* area = nullptr;
std::uintptr_t areaSpan = 0;

inline char* serve(void* chunk, unsigned size) {
  const std::uint32_t header = (size + kHeaderBytes) * 4 + kPooledBit;
  std::memcpy(chunk, &header, sizeof header);
  return static_cast<char*>(chunk) + kHeaderBytes;
}

__attribute__((noinline)) void* allocSlow(unsigned size) {
  if (area == nullptr) {
    area = reserve(kClasses * kAreaBytes);
    if (area != nullptr) {
      areaSpan = kClasses * kAreaBytes;
      unsigned low = 5;
      for (unsigned c = 0; c < kClasses; ++c) {
        SizeClass& k = classes[c];
        k.chunk = kChunkSizes[c];
        k.bump = area + c * kAreaBytes;
        k.end = k.bump + kAreaBytes / k.chunk * k.chunk;
        k.headerLow = low * 4 + kPooledBit;
        k.headerSpan = kClassValues[c] - low;
        low = kClassValues[c] + 1;
      }
    }
  }
  SizeClass& k = classes[kClassOf.ofSize[size]];
  if (k.bump != k.end) {
    char* chunk = k.bump;
    k.bump = chunk + k.chunk;
    return serve(chunk, size);
  }
  return std::malloc(size);
}

}  // namespace

REFERENCE_POOL_EXPORT void* floor_malloc(unsigned int size, int /*unused*/) {
  if (size - 1u < kLargestPooledSize) {
    SizeClass& k = classes[kClassOf.ofSize[size]];
    if (void* chunk = k.freeList) {
      k.freeList = loadLink(chunk);
      return serve(chunk, size);
    }
    if (k.bump != k.end) {
      char* chunk = k.bump;
      k.bump = chunk + k.chunk;
      return serve(chunk, size);
    }
    return allocSlow(size);
  }
  return std::malloc(size);
}

REFERENCE_POOL_EXPORT void floor_free(void* block) {
  char* chunk = static_cast<char*>(block) - kHeaderBytes;
  const std::uintptr_t offset =
      reinterpret_cast<std::uintptr_t>(chunk) - reinterpret_cast<std::uintptr_t>(area);
  if (offset < areaSpan) {
    SizeClass& k = classes[offset >> kAreaShift];
    std::uint32_t word;
    std::memcpy(&word, chunk, sizeof word);
    const std::uint32_t d = word - k.headerLow;
    if (((d >> 2) | (d << 30)) > k.headerSpan) {
      std::abort();  // not a block of this class: the format's check
    }
    storeLink(chunk, k.freeList);
    k.freeList = chunk;
    return;
  }
  std::free(block);
}
