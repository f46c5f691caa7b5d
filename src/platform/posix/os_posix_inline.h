// POSIX stand-ins for the platform types and the thread identity fast path.
#ifndef MEMORYDLL_PLATFORM_POSIX_OS_POSIX_INLINE_H
#define MEMORYDLL_PLATFORM_POSIX_OS_POSIX_INLINE_H

#include <pthread.h>

#include <cstdint>

#include "platform/compiler.h"

namespace vesk::orl::os {

using CriticalSectionStorage = pthread_mutex_t;
struct PosixEvent;
using EventHandleType = PosixEvent*;
struct PosixThread;
using ThreadHandleType = PosixThread*;

namespace detail {
// The kernel thread id, read once per thread. Initial-exec keeps the read a
// single segment-relative load even though the library is loaded at run time.
// constinit: no dynamic initialisation, so no per-access init wrapper call.
extern thread_local constinit std::uint32_t cachedThreadId
    __attribute__((tls_model("initial-exec")));
MEMORYDLL_COLD std::uint32_t fetchThreadId() noexcept;
}  // namespace detail

// 0 until the calling thread has asked for its id once; the allocation fast
// path compares this directly and falls back to currentThreadId() on a miss.
MEMORYDLL_ALWAYS_INLINE std::uint32_t cachedThreadIdOrZero() noexcept {
  return detail::cachedThreadId;
}

// A word that tells the calling thread apart from every other live thread in
// one instruction: the thread pointer where the compiler can read it, else
// the cached id (0 until cached, which matches no thread's token).
MEMORYDLL_ALWAYS_INLINE std::uintptr_t threadToken() noexcept {
#if defined(__x86_64__) || defined(__aarch64__)
  return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
  return cachedThreadIdOrZero();
#endif
}

inline std::uint32_t currentThreadId() noexcept {
  const std::uint32_t id = detail::cachedThreadId;
  return MEMORYDLL_LIKELY(id != 0) ? id : detail::fetchThreadId();
}

}  // namespace vesk::orl::os

#endif  // MEMORYDLL_PLATFORM_POSIX_OS_POSIX_INLINE_H
