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

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define IDEAL_EXPORT extern "C" __declspec(dllexport)
#else
#include <sys/mman.h>
#define IDEAL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr unsigned kLargestPooledSize = 84;
// MemoryDll's chunk for each gross size 5..88 (49..58 share the 60-byte
// chunks), so the same requests take the same bytes.
constexpr unsigned kChunkSizes[] = {8, 12, 16, 20, 24, 28, 32, 48, 60, 64, 68, 72, 76, 80, 84, 88};
constexpr unsigned kClasses = sizeof kChunkSizes / sizeof kChunkSizes[0];

// Room per class: 64 MiB on 64-bit hosts, 16 MiB in a 32-bit process.
constexpr unsigned kAreaShift = sizeof(void*) == 8 ? 26 : 24;
constexpr std::size_t kAreaBytes = std::size_t{1} << kAreaShift;

struct ClassTable {
  unsigned char ofSize[kLargestPooledSize + 1];
};
constexpr ClassTable makeClassTable() {
  ClassTable t{};
  unsigned c = 0;
  for (unsigned size = 0; size <= kLargestPooledSize; ++size) {
    const unsigned gross = (size == 0 ? 1 : size) + 4;
    while (kChunkSizes[c] < gross) ++c;
    t.ofSize[size] = static_cast<unsigned char>(c);
  }
  return t;
}
constexpr ClassTable kClassOf = makeClassTable();

struct SizeClass {
  void* freeList;
  char* bump;
  char* end;
  std::size_t chunk;
};

SizeClass classes[kClasses];
char* area = nullptr;
std::uintptr_t areaSpan = 0;  // 0 until the areas are reserved: no address matches

void* loadLink(const void* chunk) {
  void* next;
  std::memcpy(&next, chunk, sizeof next);
  return next;
}
void storeLink(void* chunk, void* next) { std::memcpy(chunk, &next, sizeof next); }

char* reserve(std::size_t bytes) {
#if defined(_WIN32)
  return static_cast<char*>(
      ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
#endif
}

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

IDEAL_EXPORT void* ideal_malloc(unsigned int size, int /*unused*/) {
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

IDEAL_EXPORT void ideal_free(void* block) {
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
