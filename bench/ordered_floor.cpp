// The "order floor": the format floor plus MemoryDll's serving order, as a
// reference row for the benchmarks. Not part of the product.
//
// Everything the format floor does, and only what the order adds to it: each
// class is a chain of 1 MiB pools, each pool with its own free list and a
// bump position over its never-used chunks (which hands them out in the order
// a list linked up front would). A class serves from the head of its list of
// pools with a free chunk; a take that empties the head pool takes it off the
// list, and the release that gives a chunk back to a pool off the list puts
// that pool at the head. With no pool on the list the class adds one at the
// end of its chain. So the same takes and releases get the same pool, the same
// chunk and the same header as from MemoryDll. The header carries the pool's
// position; the release finds the pool from the address, then loads that
// header and checks it against the pool before the chunk goes back. No other
// check, no counts, no thread test. Sizes above 84 bytes, and a class whose
// room for pools is used up, go to the C runtime's malloc. Single-threaded,
// like the other reference pools.
//
// Exports ordered_malloc and ordered_free with the signatures of zm_malloc
// and zm_free.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "reference_pool.h"

REFERENCE_POOL_EXPORT void* ordered_malloc(unsigned int size, int unused);
REFERENCE_POOL_EXPORT void ordered_free(void* block);

namespace {

using namespace reference_pool;

constexpr unsigned kIndexShift = 17;
constexpr unsigned kPoolShift = 20;
constexpr std::size_t kPoolBytes = std::size_t{1} << kPoolShift;
// Pools per class: as many as fit in the class's area.
constexpr unsigned kPoolsPerClass = static_cast<unsigned>(kAreaBytes >> kPoolShift);
constexpr ClassTable kClassOf = makeClassTable(kClassValues);

struct alignas(64) Pool {
  void* freeList;
  char* bump;
  char* end;
  Pool* nextWithSpace;
  // Pooled, this pool's position, a gross size of its class: the header check
  // of the format floor with the position added (see ordered_free).
  std::uint32_t headerTag;
  std::uint32_t headerLow;
  std::uint32_t headerSpan;
  bool listed;
};

struct SizeClass {
  Pool* withSpace;  // pools with a free chunk, last in first out
  unsigned pools;   // positions taken so far
  unsigned chunk;
  unsigned low;  // the smallest gross size of the class
};

SizeClass classes[kClasses];
// Class c's pool at position i lies at area + c * kAreaBytes + i * kPoolBytes,
// and its record at pools[recordOf(offset)] for the offset of its addresses
// in the area: c * (kPoolsPerClass + 1) + i. The one spare record per class
// keeps the records of the same position in different classes out of one
// set of the first-level cache, which a stride of 4 KiB would put them in.
constexpr unsigned kRecordsPerClass = kPoolsPerClass + 1;
Pool pools[kClasses * kRecordsPerClass];

inline Pool* recordOf(std::uintptr_t offset) {
  return &pools[(offset >> kPoolShift) + (offset >> kAreaShift)];
}
char* area = nullptr;
std::uintptr_t areaSpan = 0;

inline void leave(SizeClass& k, Pool* p) {
  p->listed = false;
  k.withSpace = p->nextWithSpace;
}

inline char* serve(void* chunk, const Pool* p, unsigned size) {
  const std::uint32_t header = p->headerTag + (size + kHeaderBytes) * 4;
  std::memcpy(chunk, &header, sizeof header);
  return static_cast<char*>(chunk) + kHeaderBytes;
}

// A pool at the end of the class's chain, at the head of its list.
void addPool(unsigned c) {
  SizeClass& k = classes[c];
  const unsigned i = k.pools++;
  Pool& p = pools[c * kRecordsPerClass + i];
  p.freeList = nullptr;
  p.bump = area + c * kAreaBytes + i * kPoolBytes;
  p.end = p.bump + kPoolBytes / k.chunk * k.chunk;
  p.headerTag = (i << kIndexShift) + kPooledBit;
  p.headerLow = p.headerTag + k.low * 4;
  p.headerSpan = kClassValues[c] - k.low;
  p.listed = true;
  p.nextWithSpace = k.withSpace;
  k.withSpace = &p;
}

__attribute__((noinline)) void* allocSlow(unsigned size) {
  if (area == nullptr) {
    // Pools on megabyte boundaries, as MemoryDll's areas are.
    char* room = reserve(kClasses * kAreaBytes + kPoolBytes);
    if (room == nullptr) {
      return std::malloc(size);
    }
    area = room + (kPoolBytes - reinterpret_cast<std::uintptr_t>(room) % kPoolBytes) % kPoolBytes;
    areaSpan = kClasses * kAreaBytes;
    unsigned low = 5;
    for (unsigned c = 0; c < kClasses; ++c) {
      classes[c].chunk = kChunkSizes[c];
      classes[c].low = low;
      low = kClassValues[c] + 1;
      addPool(c);  // every class starts with its first pool on the list
    }
  }
  const unsigned c = kClassOf.ofSize[size];
  if (classes[c].withSpace == nullptr) {
    // Every pool of the class is full.
    if (classes[c].pools == kPoolsPerClass) {
      return std::malloc(size);
    }
    addPool(c);
  }
  return ordered_malloc(size, 0);
}

}  // namespace

REFERENCE_POOL_EXPORT void* ordered_malloc(unsigned int size, int /*unused*/) {
  if (size - 1u < kLargestPooledSize) {
    SizeClass& k = classes[kClassOf.ofSize[size]];
    if (Pool* p = k.withSpace) {
      void* chunk = p->freeList;
      if (chunk != nullptr) {
        void* next = loadLink(chunk);
        p->freeList = next;
        if (next == nullptr && p->bump == p->end) {
          leave(k, p);
        }
      } else {
        // A listed pool with an empty list has never-used chunks.
        chunk = p->bump;
        p->bump += k.chunk;
        if (p->bump == p->end) {
          leave(k, p);
        }
      }
      return serve(chunk, p, size);
    }
    return allocSlow(size);
  }
  return std::malloc(size);
}

REFERENCE_POOL_EXPORT void ordered_free(void* block) {
  char* chunk = static_cast<char*>(block) - kHeaderBytes;
  const std::uintptr_t offset =
      reinterpret_cast<std::uintptr_t>(chunk) - reinterpret_cast<std::uintptr_t>(area);
  if (offset < areaSpan) {
    Pool* p = recordOf(offset);
    std::uint32_t word;
    std::memcpy(&word, chunk, sizeof word);
    const std::uint32_t d = word - p->headerLow;
    if (((d >> 2) | (d << 30)) > p->headerSpan) {
      std::abort();  // not a block of this pool: the format's check
    }
    storeLink(chunk, p->freeList);
    p->freeList = chunk;
    if (!p->listed) {
      SizeClass& k = classes[offset >> kAreaShift];
      p->listed = true;
      p->nextWithSpace = k.withSpace;
      k.withSpace = p;
    }
    return;
  }
  std::free(block);
}
