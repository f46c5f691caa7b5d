// What AddressSanitizer and valgrind's memcheck are told about pooled blocks,
// so that they judge a pooled block as they judge a heap block: its bytes
// usable while it is handed out, its header, the chunk's slack and every free
// chunk not. Built in with MEMORYDLL_TOOL_HOOKS; without it every hook below
// is empty and the header and link accesses are the plain copies they always
// were, so the allocator compiles to the same code.
//
// AddressSanitizer: weak references to its public poisoning interface, bound
// at load when the host process runs with the sanitizer and null otherwise,
// so the library itself needs no sanitizer flags. It tracks memory in 8-byte
// granules of which only a leading part can be addressable, so a header that
// shares its granule with the first bytes of its block (a chunk at an 8-byte
// boundary) stays addressable while the block is out.
//
// Memcheck: client requests, made only once the load has found valgrind. A
// pooled block is announced like a heap block, with its header as the
// redzone in front; a heap block's header is made no-access as well.
#ifndef MEMORYDLL_ALLOC_TOOL_HOOKS_H
#define MEMORYDLL_ALLOC_TOOL_HOOKS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/compiler.h"

#if defined(MEMORYDLL_TOOL_HOOKS)
#if defined(MEMORYDLL_TOOL_HOOKS_MEMCHECK)
#include <valgrind/memcheck.h>
#endif
// Default visibility even where a file hides what it declares, or the link
// would settle them as absent.
extern "C" {
void __asan_poison_memory_region(void const volatile* addr, std::size_t size)
    __attribute__((weak, visibility("default")));
void __asan_unpoison_memory_region(void const volatile* addr, std::size_t size)
    __attribute__((weak, visibility("default")));
}
#endif

namespace vesk::orl::memory::toolhooks {

#if !defined(MEMORYDLL_TOOL_HOOKS)

MEMORYDLL_ALWAYS_INLINE std::uint32_t load32(const void* at) noexcept {
  std::uint32_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}
MEMORYDLL_ALWAYS_INLINE void store32(void* at, std::uint32_t word) noexcept {
  std::memcpy(at, &word, sizeof word);
}
MEMORYDLL_ALWAYS_INLINE void* loadPointer(const void* at) noexcept {
  void* value = nullptr;
  std::memcpy(&value, at, sizeof value);
  return value;
}
MEMORYDLL_ALWAYS_INLINE void storePointer(void* at, void* value) noexcept {
  std::memcpy(at, &value, sizeof value);
}

inline void atLoad() noexcept {}
constexpr bool watching() noexcept { return false; }
inline void assumeUnwatched() noexcept {}
inline void areaMapped(void* /*area*/, std::size_t /*bytes*/) noexcept {}
inline void areaUnmapping(void* /*area*/, std::size_t /*bytes*/) noexcept {}
inline void chunkTaken(void* /*chunk*/, std::uint32_t /*grossSize*/) noexcept {}
inline void chunkReleased(void* /*chunk*/, std::int32_t /*chunkSize*/) noexcept {}
inline void releaseRefused(void* /*block*/) noexcept {}
inline void heapHeaderWritten(void* /*header*/) noexcept {}

#else

inline constexpr std::size_t kHeaderBytes = 4;

// Whether the process runs under valgrind, asked once at load (atLoad), and
// whether either tool watches at all: outside them every hook costs the
// test of one flag and no more, its work out of line, so that the paths it
// sits on need no stack frame for it. Until the load nothing is pooled, and
// nothing is marked.
inline bool memcheckRunning = false;
inline bool toolsWatching = false;
#if defined(MEMORYDLL_TOOL_HOOKS_MEMCHECK)
#define MEMORYDLL_MEMCHECK(request) \
  do {                              \
    if (memcheckRunning) {          \
      request;                      \
    }                               \
  } while (false)
#else
#define MEMORYDLL_MEMCHECK(request) ((void)0)
#endif

inline void atLoad() noexcept {
#if defined(MEMORYDLL_TOOL_HOOKS_MEMCHECK)
  memcheckRunning = RUNNING_ON_VALGRIND != 0;
#endif
  toolsWatching = memcheckRunning || __asan_poison_memory_region != nullptr ||
                  __asan_unpoison_memory_region != nullptr;
}

// For a caller that takes its own short path only while no tool watches, and
// the full one otherwise: its hooks then fold away.
MEMORYDLL_ALWAYS_INLINE bool watching() noexcept { return toolsWatching; }
// After such a test and stores the compiler cannot tell from the flag: it is
// set once, at load, so it still reads false.
MEMORYDLL_ALWAYS_INLINE void assumeUnwatched() noexcept {
  if (toolsWatching) {
    __builtin_unreachable();
  }
}

// The library's own reads and writes of headers and free-list links: memcheck
// is told not to report them, and where the library itself is built with
// AddressSanitizer they go through functions it does not instrument.
#if defined(__SANITIZE_ADDRESS__)
#define MEMORYDLL_TOOL_UNCHECKED inline __attribute__((no_sanitize_address, noinline))
#define MEMORYDLL_TOOL_WATCHED inline __attribute__((no_sanitize_address, noinline, cold))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMORYDLL_TOOL_UNCHECKED inline __attribute__((no_sanitize_address, noinline))
#define MEMORYDLL_TOOL_WATCHED inline __attribute__((no_sanitize_address, noinline, cold))
#endif
#endif
#if !defined(MEMORYDLL_TOOL_UNCHECKED)
#define MEMORYDLL_TOOL_UNCHECKED MEMORYDLL_ALWAYS_INLINE
#define MEMORYDLL_TOOL_WATCHED inline __attribute__((noinline, cold))
#endif

// Plain loads and stores that no instrumentation turns into a checked copy.
typedef std::uint32_t __attribute__((may_alias, aligned(1))) UnalignedWord;
typedef void* __attribute__((may_alias, aligned(1))) UnalignedPointer;

MEMORYDLL_TOOL_WATCHED std::uint32_t load32Watched(const void* at) noexcept {
  MEMORYDLL_MEMCHECK(VALGRIND_DISABLE_ERROR_REPORTING);
  const std::uint32_t word = *static_cast<const UnalignedWord*>(at);
  MEMORYDLL_MEMCHECK(VALGRIND_ENABLE_ERROR_REPORTING);
  return word;
}
MEMORYDLL_TOOL_WATCHED void store32Watched(void* at, std::uint32_t word) noexcept {
  MEMORYDLL_MEMCHECK(VALGRIND_DISABLE_ERROR_REPORTING);
  *static_cast<UnalignedWord*>(at) = word;
  MEMORYDLL_MEMCHECK(VALGRIND_ENABLE_ERROR_REPORTING);
}
MEMORYDLL_TOOL_WATCHED void* loadPointerWatched(const void* at) noexcept {
  MEMORYDLL_MEMCHECK(VALGRIND_DISABLE_ERROR_REPORTING);
  void* value = *static_cast<const UnalignedPointer*>(at);
  MEMORYDLL_MEMCHECK(VALGRIND_ENABLE_ERROR_REPORTING);
  return value;
}
MEMORYDLL_TOOL_WATCHED void storePointerWatched(void* at, void* value) noexcept {
  MEMORYDLL_MEMCHECK(VALGRIND_DISABLE_ERROR_REPORTING);
  *static_cast<UnalignedPointer*>(at) = value;
  MEMORYDLL_MEMCHECK(VALGRIND_ENABLE_ERROR_REPORTING);
}

MEMORYDLL_TOOL_UNCHECKED std::uint32_t load32(const void* at) noexcept {
  if (MEMORYDLL_UNLIKELY(toolsWatching)) {
    return load32Watched(at);
  }
  return *static_cast<const UnalignedWord*>(at);
}
MEMORYDLL_TOOL_UNCHECKED void store32(void* at, std::uint32_t word) noexcept {
  if (MEMORYDLL_UNLIKELY(toolsWatching)) {
    store32Watched(at, word);
    return;
  }
  *static_cast<UnalignedWord*>(at) = word;
}
MEMORYDLL_TOOL_UNCHECKED void* loadPointer(const void* at) noexcept {
  if (MEMORYDLL_UNLIKELY(toolsWatching)) {
    return loadPointerWatched(at);
  }
  return *static_cast<const UnalignedPointer*>(at);
}
MEMORYDLL_TOOL_UNCHECKED void storePointer(void* at, void* value) noexcept {
  if (MEMORYDLL_UNLIKELY(toolsWatching)) {
    storePointerWatched(at, value);
    return;
  }
  *static_cast<UnalignedPointer*>(at) = value;
}

inline void poison(const void* at, std::size_t bytes) noexcept {
  if (__asan_poison_memory_region != nullptr) {
    __asan_poison_memory_region(at, bytes);
  }
}
inline void unpoison(const void* at, std::size_t bytes) noexcept {
  if (__asan_unpoison_memory_region != nullptr) {
    __asan_unpoison_memory_region(at, bytes);
  }
}

// A fresh area holds no block: all of it is off limits until handed out.
inline void areaMapped(void* area, std::size_t bytes) noexcept {
  poison(area, bytes);
  MEMORYDLL_MEMCHECK(VALGRIND_MAKE_MEM_NOACCESS(area, bytes));
}

// The address range goes back to the OS, which may hand it to anyone. Blocks
// the host still holds stay announced to memcheck: they are its leaks.
inline void areaUnmapping(void* area, std::size_t bytes) noexcept { unpoison(area, bytes); }

// Exactly the caller's bytes: a poisoned granule made addressable from the
// block's first byte on takes the header with it when they share it.
MEMORYDLL_TOOL_WATCHED void chunkTakenWatched(void* chunk, std::uint32_t grossSize) noexcept {
  char* block = static_cast<char*>(chunk) + kHeaderBytes;
  const std::size_t size = grossSize - kHeaderBytes;
  unpoison(block, size);
  MEMORYDLL_MEMCHECK(VALGRIND_MALLOCLIKE_BLOCK(block, size, kHeaderBytes, 0));
}
MEMORYDLL_ALWAYS_INLINE void chunkTaken(void* chunk, std::uint32_t grossSize) noexcept {
  if (MEMORYDLL_UNLIKELY(toolsWatching)) {
    chunkTakenWatched(chunk, grossSize);
  }
}

// The whole chunk, header included; the granule it shares with the chunk in
// front keeps that chunk's bytes addressable.
MEMORYDLL_TOOL_WATCHED void chunkReleasedWatched(void* chunk, std::int32_t chunkSize) noexcept {
  MEMORYDLL_MEMCHECK(
      VALGRIND_FREELIKE_BLOCK(static_cast<char*>(chunk) + kHeaderBytes, kHeaderBytes));
  poison(chunk, static_cast<std::size_t>(chunkSize));
}
MEMORYDLL_ALWAYS_INLINE void chunkReleased(void* chunk, std::int32_t chunkSize) noexcept {
  if (MEMORYDLL_UNLIKELY(toolsWatching)) {
    chunkReleasedWatched(chunk, chunkSize);
  }
}

// A release the pools refuse and stop the process for: memcheck says what it
// knows of the address first (a double release, a pointer into a block).
inline void releaseRefused(void* block) noexcept {
  MEMORYDLL_MEMCHECK(VALGRIND_FREELIKE_BLOCK(block, kHeaderBytes));
  (void)block;
}

// Inside the heap's allocation, so AddressSanitizer's granules cover it with
// the block; memcheck tracks bytes and can fence it off.
MEMORYDLL_TOOL_WATCHED void heapHeaderWrittenWatched(void* header) noexcept {
  MEMORYDLL_MEMCHECK(VALGRIND_MAKE_MEM_NOACCESS(header, kHeaderBytes));
  (void)header;
}
MEMORYDLL_ALWAYS_INLINE void heapHeaderWritten(void* header) noexcept {
  if (MEMORYDLL_UNLIKELY(toolsWatching)) {
    heapHeaderWrittenWatched(header);
  }
}

#undef MEMORYDLL_MEMCHECK
#undef MEMORYDLL_TOOL_UNCHECKED
#undef MEMORYDLL_TOOL_WATCHED

#endif

}  // namespace vesk::orl::memory::toolhooks

#endif  // MEMORYDLL_ALLOC_TOOL_HOOKS_H
