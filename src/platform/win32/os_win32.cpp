// Win32 implementation of the kernel services: the real API, nothing emulated.
#include "platform/os.h"
#include "platform/runtime_heap.h"

namespace vesk::orl::os {

namespace {
// MB_CANCELTRYCONTINUE | MB_ICONERROR, first button the default.
constexpr UINT kNoticeStyle = 0x16;
constexpr UINT kAccessViolation = 0xC0000005u;

DWORD WINAPI threadTrampoline(LPVOID parameter);

struct ThreadStart {
  ThreadRoutine routine;
  void* parameter;
};
}  // namespace

// The box looks the same either way; its buttons make no difference.
void showNotice(const char* caption, const char* text, bool /*recoverable*/) noexcept {
  ::MessageBoxA(nullptr, text, caption, kNoticeStyle);
}

void terminateProcess() noexcept {
  // Same end as the unhandled access fault the library raised first.
  ::TerminateProcess(::GetCurrentProcess(), kAccessViolation);
  for (;;) {
    ::Sleep(INFINITE);
  }
}

void initCriticalSection(CriticalSectionStorage* cs) noexcept { ::InitializeCriticalSection(cs); }
void enterCriticalSection(CriticalSectionStorage* cs) noexcept { ::EnterCriticalSection(cs); }
void leaveCriticalSection(CriticalSectionStorage* cs) noexcept { ::LeaveCriticalSection(cs); }
void deleteCriticalSection(CriticalSectionStorage* cs) noexcept { ::DeleteCriticalSection(cs); }

EventHandleType createEvent() noexcept {
  // Default security, manual reset, not signalled, no name.
  return ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

int setEvent(EventHandleType event) noexcept { return ::SetEvent(event) ? 1 : 0; }

bool waitEvent(EventHandleType event, std::uint32_t timeoutMs) noexcept {
  const DWORD limit = timeoutMs == kWaitForever ? INFINITE : static_cast<DWORD>(timeoutMs);
  return ::WaitForSingleObject(event, limit) == WAIT_OBJECT_0;
}

void closeEvent(EventHandleType event) noexcept { ::CloseHandle(event); }

ThreadHandleType createThread(ThreadRoutine routine, void* parameter,
                              std::uint32_t* threadId) noexcept {
  static_assert(sizeof(DWORD) == sizeof(std::uint32_t));
  // Our routine returns a 32-bit code, as a Win32 start routine does; the
  // calling conventions differ, so the start goes through a trampoline that
  // receives both through a heap cell.
  auto* start = static_cast<ThreadStart*>(
      memory::heapAlloc(sizeof(ThreadStart), memory::HeapUse::Bookkeeping));
  if (start == nullptr) {
    return nullptr;
  }
  start->routine = routine;
  start->parameter = parameter;
  DWORD id = 0;
  HANDLE handle = ::CreateThread(nullptr, 0, &threadTrampoline, start, 0, &id);
  if (handle == nullptr) {
    memory::heapFree(start);
    return nullptr;
  }
  if (threadId != nullptr) {
    *threadId = static_cast<std::uint32_t>(id);
  }
  return handle;
}

bool setThreadPriority(ThreadHandleType thread, int level) noexcept {
  return ::SetThreadPriority(thread, level) != FALSE;
}

bool getExitCodeThread(ThreadHandleType thread, std::uint32_t* exitCode) noexcept {
  DWORD code = 0;
  if (!::GetExitCodeThread(thread, &code)) {
    return false;
  }
  *exitCode = static_cast<std::uint32_t>(code);
  return true;
}

bool terminateThread(ThreadHandleType thread, std::uint32_t exitCode) noexcept {
  return ::TerminateThread(thread, static_cast<DWORD>(exitCode)) != FALSE;
}

void waitThread(ThreadHandleType thread) noexcept { ::WaitForSingleObject(thread, INFINITE); }

void closeThread(ThreadHandleType thread) noexcept { ::CloseHandle(thread); }

namespace {
DWORD WINAPI threadTrampoline(LPVOID parameter) {
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  memory::heapFree(parameter);
  return static_cast<DWORD>(start.routine(start.parameter));
}
}  // namespace

}  // namespace vesk::orl::os
