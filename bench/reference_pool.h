// What the reference pools (ideal_pool.cpp, format_floor.cpp,
// ordered_floor.cpp) share: the chunk sizes and classes, one area per class at
// a fixed stride, the free-list links and the export of their entry points.
// Not part of the product.
#ifndef MEMORYDLL_BENCH_REFERENCE_POOL_H
#define MEMORYDLL_BENCH_REFERENCE_POOL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define REFERENCE_POOL_EXPORT extern "C" __declspec(dllexport)
#else
#include <sys/mman.h>
#define REFERENCE_POOL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace reference_pool {

inline constexpr unsigned kLargestPooledSize = 84;
// The block header the format writes before every block, and its pooled bit.
inline constexpr unsigned kHeaderBytes = 4;
inline constexpr std::uint32_t kPooledBit = 0x2;
// MemoryDll's chunk for each gross size 5..88 (49..58 share the 60-byte
// chunks), so the same requests take the same bytes.
inline constexpr unsigned kChunkSizes[] = {8,  12, 16, 20, 24, 28, 32, 48,
                                           60, 64, 68, 72, 76, 80, 84, 88};
inline constexpr unsigned kClasses = sizeof kChunkSizes / sizeof kChunkSizes[0];
// The largest gross size each class takes, as MemoryDll's classes do (58 for
// the 60-byte chunks): the limits of the pools that write a header.
inline constexpr unsigned kClassValues[] = {8,  12, 16, 20, 24, 28, 32, 48,
                                            58, 64, 68, 72, 76, 80, 84, 88};

// Room per class: 64 MiB on 64-bit hosts, 16 MiB in a 32-bit process.
inline constexpr unsigned kAreaShift = sizeof(void*) == 8 ? 26 : 24;
inline constexpr std::size_t kAreaBytes = std::size_t{1} << kAreaShift;

// The class of each request size 0..84: the first whose limit (the largest
// gross size it takes) is not below the request plus the 4-byte header.
struct ClassTable {
  unsigned char ofSize[kLargestPooledSize + 1];
};
constexpr ClassTable makeClassTable(const unsigned (&limits)[kClasses]) {
  ClassTable t{};
  unsigned c = 0;
  for (unsigned size = 0; size <= kLargestPooledSize; ++size) {
    const unsigned gross = (size == 0 ? 1 : size) + 4;
    while (limits[c] < gross) ++c;
    t.ofSize[size] = static_cast<unsigned char>(c);
  }
  return t;
}

inline void* loadLink(const void* chunk) {
  void* next;
  std::memcpy(&next, chunk, sizeof next);
  return next;
}
inline void storeLink(void* chunk, void* next) { std::memcpy(chunk, &next, sizeof next); }

// Fresh zero-filled memory for all classes' areas; null when none.
inline char* reserve(std::size_t bytes) {
#if defined(_WIN32)
  return static_cast<char*>(
      ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
#endif
}

}  // namespace reference_pool

#endif  // MEMORYDLL_BENCH_REFERENCE_POOL_H
