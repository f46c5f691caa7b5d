// Win32 platform types and the thread identity fast path.
#ifndef MEMORYDLL_PLATFORM_WIN32_OS_WIN32_INLINE_H
#define MEMORYDLL_PLATFORM_WIN32_OS_WIN32_INLINE_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

#include "platform/compiler.h"

namespace vesk::orl::os {

using CriticalSectionStorage = CRITICAL_SECTION;
using EventHandleType = HANDLE;
using ThreadHandleType = HANDLE;

// GetCurrentThreadId reads the thread block; no system call, nothing to cache.
MEMORYDLL_ALWAYS_INLINE std::uint32_t cachedThreadIdOrZero() noexcept {
  return static_cast<std::uint32_t>(::GetCurrentThreadId());
}

// A word that tells the calling thread apart from every other live thread:
// here its id.
MEMORYDLL_ALWAYS_INLINE std::uintptr_t threadToken() noexcept { return cachedThreadIdOrZero(); }

inline std::uint32_t currentThreadId() noexcept {
  return static_cast<std::uint32_t>(::GetCurrentThreadId());
}

}  // namespace vesk::orl::os

#endif  // MEMORYDLL_PLATFORM_WIN32_OS_WIN32_INLINE_H
