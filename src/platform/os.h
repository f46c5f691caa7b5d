// The few kernel services the library leans on, behind one interface. Each
// platform supplies one implementation: posix/os_posix.cpp stands in for the
// Windows kernel on Linux, win32/os_win32.cpp calls the real API.
#ifndef MEMORYDLL_PLATFORM_OS_H
#define MEMORYDLL_PLATFORM_OS_H

#include <cstddef>
#include <cstdint>

#include "platform/compiler.h"

#if defined(_WIN32)
#include "platform/win32/os_win32_inline.h"
#else
#include "platform/posix/os_posix_inline.h"
#endif

namespace vesk::orl::os {

// Identity of the calling thread: stable for the thread, distinct among live
// threads, never 0. Cheap enough for the allocation fast path (see the
// platform's inline header).
inline std::uint32_t currentThreadId() noexcept;
// std::uintptr_t threadToken(): a cheaper identity for comparisons only,
// never 0 nor all ones for a live thread (see the platform's inline header).

// The memory-error notice: shows caption and text and returns once the user
// has dismissed it. recoverable says whether the program goes on afterwards,
// so the notice can tell the user what dismissing it does.
void showNotice(const char* caption, const char* text, bool recoverable) noexcept;

// Ends the process at once; used only if the library's deliberate fault did
// not stop it (a handler swallowed the fault).
MEMORYDLL_NORETURN void terminateProcess() noexcept;

// Re-entrant lock living in caller-provided storage.
void initCriticalSection(CriticalSectionStorage* cs) noexcept;
void enterCriticalSection(CriticalSectionStorage* cs) noexcept;
void leaveCriticalSection(CriticalSectionStorage* cs) noexcept;
void deleteCriticalSection(CriticalSectionStorage* cs) noexcept;

// Manual-reset event, created unsignalled. A null handle means creation failed.
EventHandleType createEvent() noexcept;
// Non-zero on success.
int setEvent(EventHandleType event) noexcept;
inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
// True only when the event is signalled before the limit (milliseconds, or
// kWaitForever).
bool waitEvent(EventHandleType event, std::uint32_t timeoutMs) noexcept;
void closeEvent(EventHandleType event) noexcept;

// Threads with exit codes.
inline constexpr std::uint32_t kStillActive = 259;
using ThreadRoutine = std::uint32_t (*)(void* parameter);
// Starts a thread at once; null on failure. threadId receives its identity.
ThreadHandleType createThread(ThreadRoutine routine, void* parameter,
                              std::uint32_t* threadId) noexcept;
// The Windows priority levels: -15 idle, -1 below normal, 0 normal, 1 above
// normal, 15 time critical.
bool setThreadPriority(ThreadHandleType thread, int level) noexcept;
// kStillActive while the thread runs, its exit code afterwards.
bool getExitCodeThread(ThreadHandleType thread, std::uint32_t* exitCode) noexcept;
// Ends the thread with the given exit code; false when that failed.
bool terminateThread(ThreadHandleType thread, std::uint32_t exitCode) noexcept;
// Blocks until the thread has ended.
void waitThread(ThreadHandleType thread) noexcept;
void closeThread(ThreadHandleType thread) noexcept;

// Fresh, zero-filled, readable and writable memory of `bytes` at an address
// that is a multiple of `alignment` (a power of two of at least a page); null
// when the address space cannot give it. Released only with unmapArea.
void* mapAlignedArea(std::size_t bytes, std::size_t alignment) noexcept;
void unmapArea(void* area, std::size_t bytes) noexcept;

}  // namespace vesk::orl::os

#endif  // MEMORYDLL_PLATFORM_OS_H
