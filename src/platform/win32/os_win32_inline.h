// Win32 platform types and the thread identity fast path.
#ifndef MEMORYDLL_PLATFORM_WIN32_OS_WIN32_INLINE_H
#define MEMORYDLL_PLATFORM_WIN32_OS_WIN32_INLINE_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#if (defined(_M_IX86) || defined(_M_X64)) && defined(_MSC_VER)
#include <intrin.h>
#endif

#include <cstdint>

#include "platform/compiler.h"

namespace vesk::orl::os {

using CriticalSectionStorage = CRITICAL_SECTION;
using EventHandleType = HANDLE;
using ThreadHandleType = HANDLE;

// The thread's id is a word of its thread environment block, the word that
// GetCurrentThreadId returns. On 32-bit x86 the block sits at fs:0, the id at
// 0x24; on x64 at gs:0, the id in the low half of the 8-byte field at 0x48.
// Reading it in place keeps the allocation fast path free of a call (and of
// the registers a call would clobber). Elsewhere the API reads it.
#if (defined(_M_IX86) || defined(_M_X64)) && defined(_MSC_VER)
#define MEMORYDLL_THREAD_ID_FROM_THREAD_BLOCK 1
MEMORYDLL_ALWAYS_INLINE std::uint32_t threadIdFromThreadBlock() noexcept {
#if defined(_M_X64)
  return static_cast<std::uint32_t>(__readgsdword(0x48));
#else
  return static_cast<std::uint32_t>(__readfsdword(0x24));
#endif
}
#elif (defined(__i386__) || defined(__x86_64__)) && defined(__GNUC__)
#define MEMORYDLL_THREAD_ID_FROM_THREAD_BLOCK 1
MEMORYDLL_ALWAYS_INLINE std::uint32_t threadIdFromThreadBlock() noexcept {
  // Not volatile: the word never changes for a thread, so repeated reads may
  // be merged.
  std::uint32_t id;
#if defined(__x86_64__)
  __asm__("movl %%gs:0x48, %0" : "=r"(id));
#else
  __asm__("movl %%fs:0x24, %0" : "=r"(id));
#endif
  return id;
}
#else
#define MEMORYDLL_THREAD_ID_FROM_THREAD_BLOCK 0
MEMORYDLL_ALWAYS_INLINE std::uint32_t threadIdFromThreadBlock() noexcept {
  return static_cast<std::uint32_t>(::GetCurrentThreadId());
}
#endif

// Nothing to cache: the read is as cheap as a cached copy would be.
MEMORYDLL_ALWAYS_INLINE std::uint32_t cachedThreadIdOrZero() noexcept {
  return threadIdFromThreadBlock();
}

// A word that tells the calling thread apart from every other live thread:
// here its id. On x64 the whole 8-byte field it sits in, the thread's
// client-id handle, whose high half is zero: read at full width it needs no
// widening before the compare.
#if MEMORYDLL_THREAD_ID_FROM_THREAD_BLOCK && (defined(_M_X64) || defined(__x86_64__))
MEMORYDLL_ALWAYS_INLINE std::uintptr_t threadToken() noexcept {
#if defined(_MSC_VER)
  return static_cast<std::uintptr_t>(__readgsqword(0x48));
#else
  std::uintptr_t id;
  __asm__("movq %%gs:0x48, %0" : "=r"(id));
  return id;
#endif
}
#else
MEMORYDLL_ALWAYS_INLINE std::uintptr_t threadToken() noexcept { return threadIdFromThreadBlock(); }
#endif

inline std::uint32_t currentThreadId() noexcept { return threadIdFromThreadBlock(); }

}  // namespace vesk::orl::os

#endif  // MEMORYDLL_PLATFORM_WIN32_OS_WIN32_INLINE_H
