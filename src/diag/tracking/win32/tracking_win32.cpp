// The tracking build's platform services on Windows: the kernel's stack
// capture and module list, word of a thread's end through a fiber-local slot,
// the applier thread with its event, the snapshot writer's thread and files,
// and the debug-help library for names, loaded only when a name is asked for,
// so the import table stays the final build's.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
// windows.h first: these need its types.
#include <dbghelp.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "diag/tracking/platform.h"

namespace vesk::orl::memory::tracking::platform {

namespace {

struct Extent {
  std::uintptr_t base;
  std::uintptr_t size;
};

// The address may lie anywhere inside a module's image. The handle comes back without a reference
// of its own, so nobody frees it and it does not keep the module loaded. An address outside every
// module gives null.
HMODULE moduleAt(const void* address) noexcept {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

// A module handle is the address its image is mapped at, so the headers are read in place:
// e_lfanew is the offset from there to the NT headers. The module must be non-null and still
// mapped.
Extent extentOf(HMODULE module) noexcept {
  const auto base = reinterpret_cast<std::uintptr_t>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return {base, nt->OptionalHeader.SizeOfImage};
}

Extent ownExtent() noexcept {
  static std::atomic<std::uintptr_t> base{0};
  static std::atomic<std::uintptr_t> size{0};
  // A base of 0 means not known yet, so a failed lookup returns zeros and is tried again on the
  // next call. Threads racing here store the same values. Size goes in before base, whose release
  // pairs with the acquire above: whoever sees the base also sees its size.
  if (base.load(std::memory_order_acquire) == 0) {
    if (HMODULE own = moduleAt(reinterpret_cast<const void*>(&ownExtent))) {
      const Extent extent = extentOf(own);
      size.store(extent.size, std::memory_order_relaxed);
      base.store(extent.base, std::memory_order_release);
    }
  }
  return {base.load(std::memory_order_acquire), size.load(std::memory_order_relaxed)};
}

// --- names through the debug-help library ----------------------------------------

using SymInitializeFn = BOOL(WINAPI*)(HANDLE, PCSTR, BOOL);
using SymSetOptionsFn = DWORD(WINAPI*)(DWORD);
using SymFromAddrFn = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFO);
using SymGetLineFromAddr64Fn = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINE64);

// Read and written only while debugHelpHeld is set. ready implies that fromAddr is non-null;
// lineFromAddr may still be null.
struct DebugHelp {
  bool tried;
  bool ready;
  SymFromAddrFn fromAddr;
  SymGetLineFromAddr64Fn lineFromAddr;
};

// The library is not thread-safe; its own lock, never held with another.
std::atomic<bool> debugHelpHeld{false};
DebugHelp debugHelp{};

template <typename Fn>
Fn procedure(HMODULE module, const char* name) noexcept {
  Fn fn = nullptr;
  FARPROC found = GetProcAddress(module, name);
  static_assert(sizeof fn == sizeof found);
  // Copies the pointer's bytes instead of casting between unrelated function types. A missing
  // export arrives as null, which the caller has to check.
  std::memcpy(&fn, &found, sizeof fn);
  return fn;
}

void loadDebugHelp() noexcept {
  // Set before anything can fail, so an unsuccessful load is not repeated for every frame.
  debugHelp.tried = true;
  HMODULE library = LoadLibraryA("dbghelp.dll");
  if (library == nullptr) {
    return;
  }
  auto initialize = procedure<SymInitializeFn>(library, "SymInitialize");
  auto setOptions = procedure<SymSetOptionsFn>(library, "SymSetOptions");
  debugHelp.fromAddr = procedure<SymFromAddrFn>(library, "SymFromAddr");
  debugHelp.lineFromAddr = procedure<SymGetLineFromAddr64Fn>(library, "SymGetLineFromAddr64");
  // lineFromAddr is not required: without it symbolName prints the module in place of file and
  // line.
  if (initialize == nullptr || setOptions == nullptr || debugHelp.fromAddr == nullptr) {
    return;
  }
  // The options must be set before initialisation, which lists the process's modules at once;
  // deferred loading puts off reading each one's symbols until an address in it is looked up.
  setOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
  debugHelp.ready = initialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
}

// "function+0x1c (file:line)" or "function+0x1c", false when no symbol.
bool symbolName(CallFrame frame, const char* module, char* text, std::size_t capacity) noexcept {
  while (debugHelpHeld.exchange(true, std::memory_order_acquire)) {
    SwitchToThread();
  }
  if (!debugHelp.tried) {
    loadDebugHelp();
  }
  bool named = false;
  if (debugHelp.ready) {
    // SYMBOL_INFO ends in a one-character name array, so the extra bytes give the name room.
    // SizeOfStruct below takes the structure's size, not the buffer's.
    alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 256];
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
    std::memset(storage, 0, sizeof storage);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    DWORD64 displacement = 0;
    // A frame is a return address, which may already belong to the next function when the call
    // came last; one byte back is inside the call. The 1 is added again for printing: with a
    // symbol at 0x1000 and frame 0x101c, the displacement is 0x1b and the text says +0x1c.
    if (debugHelp.fromAddr(GetCurrentProcess(), frame - 1, &displacement, symbol)) {
      IMAGEHLP_LINE64 line{};
      line.SizeOfStruct = sizeof line;
      DWORD column = 0;
      if (debugHelp.lineFromAddr != nullptr &&
          debugHelp.lineFromAddr(GetCurrentProcess(), frame - 1, &column, &line)) {
        // Formatted before the lock is released, because FileName points to text that the library
        // owns.
        std::snprintf(text, capacity, "%s+0x%llx (%s:%lu)", symbol->Name,
                      static_cast<unsigned long long>(displacement + 1), line.FileName,
                      static_cast<unsigned long>(line.LineNumber));
      } else {
        std::snprintf(text, capacity, "%s+0x%llx (%s)", symbol->Name,
                      static_cast<unsigned long long>(displacement + 1), module);
      }
      named = true;
    }
  }
  debugHelpHeld.store(false, std::memory_order_release);
  return named;
}

}  // namespace

// The kernel walks the frame-pointer chain; there is nothing to choose, and
// every capture goes through captureCallerFrames.
RawWalk rawWalk = nullptr;

// The kernel's capture keeps nothing per thread.
RawWalk threadWalk() noexcept { return rawWalk; }
std::uintptr_t ownCodeBase = 0;
std::uintptr_t ownCodeSize = 0;

void prepareCapture(bool /*framePointers*/) noexcept { ownExtent(); }

int captureCallerFrames(CallFrame* frames, int maxFrames) noexcept {
  const Extent own = ownExtent();
  constexpr int kOwnFramesRoom = 16;
  void* raw[kOwnFramesRoom + 62];  // the kernel takes at most 62 frames at once
  // Asks for more than the caller wants, since keepCallerFrames drops the library's own frames
  // afterwards: 20 wanted frames request 36, and the array's size is the ceiling.
  const int wanted = maxFrames + kOwnFramesRoom < static_cast<int>(sizeof raw / sizeof raw[0])
                         ? maxFrames + kOwnFramesRoom
                         : static_cast<int>(sizeof raw / sizeof raw[0]);
  const int depth = RtlCaptureStackBackTrace(0, static_cast<DWORD>(wanted), raw, nullptr);
  return keepCallerFrames(raw, depth, own.base, own.size, frames, maxFrames);
}

// The loader's list read without its lock (the kernel32 form of the process
// status call), so that it also serves at load and unload, inside DllMain.
void forEachModule(ModuleVisitor visit, void* context) noexcept {
  HMODULE loaded[1024];
  DWORD bytes = 0;
  if (!K32EnumProcessModules(GetCurrentProcess(), loaded, sizeof loaded, &bytes)) {
    return;
  }
  // bytes reports what the full list needs, even beyond the array. With 8-byte handles, 1100
  // modules report 8800 bytes, and the count is cut from 1100 to 1024.
  const DWORD count = bytes / sizeof(HMODULE) < 1024 ? bytes / sizeof(HMODULE) : 1024;
  for (DWORD i = 0; i < count; ++i) {
    char path[MAX_PATH] = {};
    if (GetModuleFileNameA(loaded[i], path, sizeof path) == 0) {
      continue;
    }
    const Extent extent = extentOf(loaded[i]);
    visit(context, extent.base, extent.size, path);
  }
}

void describeFrame(CallFrame frame, char* text, std::size_t capacity) noexcept {
  HMODULE module = moduleAt(reinterpret_cast<const void*>(frame - 1));
  char path[MAX_PATH] = "?";
  if (module != nullptr) {
    GetModuleFileNameA(module, path, sizeof path);
  }
  const char* name = std::strrchr(path, '\\');
  name = name != nullptr ? name + 1 : path;
  // Without a module no symbol is sought and the name stays "?". Otherwise module and offset are
  // the fallback.
  if (module != nullptr && symbolName(frame, name, text, capacity)) {
    return;
  }
  std::snprintf(text, capacity, "%s+0x%lx", name,
                static_cast<unsigned long>(frame - reinterpret_cast<std::uintptr_t>(module)));
}

bool environmentValue(const char* name, char* value, std::size_t capacity) noexcept {
  const DWORD length = GetEnvironmentVariableA(name, value, static_cast<DWORD>(capacity));
  // A value that does not fit returns the size needed including the terminator, so with capacity
  // 4, "abc" returns 3 and passes while "abcd" returns 5 and fails. Unset and empty both give
  // false.
  return length > 0 && length < capacity;
}

bool environmentNamed(const char* name) noexcept {
  char first[1];
  SetLastError(ERROR_SUCCESS);  // an empty value returns 0 without setting it
  return GetEnvironmentVariableA(name, first, sizeof first) > 0 ||
         GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

std::size_t environmentLength(const char* name) noexcept {
  char first[1];
  // Too small for any value but an empty one: the length with its zero.
  const DWORD needed = GetEnvironmentVariableA(name, first, sizeof first);
  return needed > 1 ? needed - 1 : 0;
}

std::uint64_t monotonicNanoseconds() noexcept {
  LARGE_INTEGER now{};
  LARGE_INTEGER frequency{};
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  const auto ticks = static_cast<std::uint64_t>(now.QuadPart);
  const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
  // Whole seconds and the remainder are scaled apart, because ticks times 1000000000 would
  // overflow after about half an hour at 10 MHz. There, 25000001 ticks give 2000000000 +
  // 500000100.
  return ticks / perSecond * 1000000000u + ticks % perSecond * 1000000000u / perSecond;
}

void yieldThread() noexcept { SwitchToThread(); }

unsigned long processId() noexcept { return GetCurrentProcessId(); }

// --- the end of a thread ---------------------------------------------------------
//
// A fiber-local slot with a callback rather than the entry routine's thread
// detach: the system calls it on the way out of every thread that set it,
// whether or not the loader tells this module of the thread's end (a module
// that turned its thread notifications off, a thread made to skip them), and
// the entry routine stays the final build's, for which a thread's end means
// nothing. The slot belongs to the fiber that set it: a thread that runs
// fibers hears of it when that fiber is deleted, perhaps on another thread.

namespace {

DWORD threadEndSlot = FLS_OUT_OF_INDEXES;
ThreadEnd threadEnd = nullptr;
std::atomic<bool> threadEndsWatched{false};  // set at load, cleared at unload

void WINAPI atFiberEnd(void* value) {
  if (value != nullptr && threadEndsWatched.load(std::memory_order_acquire)) {
    threadEnd(value);
  }
}

}  // namespace

bool startWatchingThreadEnds(ThreadEnd atEnd) noexcept {
  threadEnd = atEnd;
  threadEndSlot = FlsAlloc(atFiberEnd);
  const bool made = threadEndSlot != FLS_OUT_OF_INDEXES;
  threadEndsWatched.store(made, std::memory_order_release);
  return made;
}

bool watchThreadEnd(void* value) noexcept {
  return threadEndsWatched.load(std::memory_order_acquire) &&
         FlsSetValue(threadEndSlot, value) != FALSE;
}

// Freeing the slot calls the callback for every value still set, here and
// now: cleared first, the flag turns those calls away.
void stopWatchingThreadEnds() noexcept {
  if (threadEndsWatched.exchange(false, std::memory_order_acq_rel)) {
    FlsFree(threadEndSlot);
    threadEndSlot = FLS_OUT_OF_INDEXES;
  }
}

namespace {

HANDLE applierThread = nullptr;
HANDLE applierWake = nullptr;     // auto-reset: the applier's sleep
HANDLE applierStopped = nullptr;  // manual-reset: its body has returned
ThreadBody applierBody = nullptr;
std::atomic<std::uint32_t> wakeWord{0};  // 1: woken since the applier last looked
std::atomic<bool> applierSleeps{false};

DWORD WINAPI runApplier(void* /*unused*/) {
  applierBody();
  SetEvent(applierStopped);
  // Straight on into the kernel: an unload waits for the event above, and
  // from here on nothing of this library's code runs on the thread.
  ExitThread(0);
}

}  // namespace

bool startApplierThread(ThreadBody body) noexcept {
  applierBody = body;
  wakeWord.store(0, std::memory_order_relaxed);
  if (applierWake == nullptr) {
    applierWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    applierStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  if (applierWake == nullptr || applierStopped == nullptr) {
    return false;
  }
  ResetEvent(applierStopped);
  applierThread = CreateThread(nullptr, 256 * 1024, runApplier, nullptr,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  return applierThread != nullptr;
}

// At unload inside DllMain the loader's lock is held, which the thread needs
// to end: the event says its body is done, the handle says the thread is gone
// (at process exit the kernel ended it before DllMain was called). The short
// wait on the handle lets it reach the kernel where it does end.
void joinApplierThread() noexcept {
  const HANDLE either[2] = {applierStopped, applierThread};
  WaitForMultipleObjects(2, either, FALSE, INFINITE);
  WaitForSingleObject(applierThread, 100);
  CloseHandle(applierThread);
  applierThread = nullptr;
}

void wakeApplier() noexcept {
  if (wakeWord.exchange(1, std::memory_order_acq_rel) == 0 &&
      applierSleeps.load(std::memory_order_seq_cst)) {
    SetEvent(applierWake);
  }
}

void sleepUntilWoken(std::uint32_t timeoutMs) noexcept {
  if (wakeWord.exchange(0, std::memory_order_acq_rel) != 0) {
    return;
  }
  applierSleeps.store(true, std::memory_order_seq_cst);
  if (wakeWord.load(std::memory_order_seq_cst) == 0) {
    WaitForSingleObject(applierWake, timeoutMs != 0 ? timeoutMs : INFINITE);
  }
  applierSleeps.store(false, std::memory_order_relaxed);
  wakeWord.store(0, std::memory_order_relaxed);
}

void watchForks(ForkStep /*before*/, ForkStep /*inParent*/, ForkStep /*inChild*/) noexcept {}

std::uint64_t threadCpuNanoseconds() noexcept {
  FILETIME created;
  FILETIME ended;
  FILETIME kernel;
  FILETIME user;
  if (GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user) == FALSE) {
    return 0;
  }
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) * 100;
}

unsigned allowedCpus() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == FALSE) {
    return 0;
  }
  unsigned count = 0;
  for (; process != 0; process &= process - 1) {
    ++count;
  }
  return count;
}

double unixTimeSeconds() noexcept {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // 100 ns ticks since 1601.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                              now.dwLowDateTime;
  constexpr std::uint64_t kTicksTo1970 = 116444736000000000ull;
  return static_cast<double>(ticks - kTicksTo1970) / 1e7;
}

namespace {

struct OwnThread {
  HANDLE thread;
  HANDLE done;  // set as the body's last act
  HANDLE woken;  // auto-reset
  WriterBody body;
  void* context;
};
OwnThread ownThread{};

DWORD WINAPI runOwnThread(LPVOID /*unused*/) {
  ownThread.body(ownThread.context);
  SetEvent(ownThread.done);
  return 0;
}

}  // namespace

bool startThread(WriterBody body, void* context) noexcept {
  ownThread.body = body;
  ownThread.context = context;
  ownThread.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ownThread.woken = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (ownThread.done != nullptr && ownThread.woken != nullptr) {
    ownThread.thread = CreateThread(nullptr, 0, runOwnThread, nullptr, 0, nullptr);
  }
  return ownThread.thread != nullptr;
}

void joinThread() noexcept {
  if (ownThread.thread == nullptr) {
    return;
  }
  // Not the thread's own end: under FreeLibrary the loader's lock is held
  // here, and a thread's end waits for it. At process exit the thread is
  // gone already and its handle is signalled.
  HANDLE either[2] = {ownThread.done, ownThread.thread};
  WaitForMultipleObjects(2, either, FALSE, INFINITE);
  CloseHandle(ownThread.thread);
  CloseHandle(ownThread.done);
  CloseHandle(ownThread.woken);
  ownThread = OwnThread{};
}

void waitForWake() noexcept { WaitForSingleObject(ownThread.woken, INFINITE); }

void wakeThread() noexcept { SetEvent(ownThread.woken); }

std::FILE* createFile(const char* path, bool binary, bool /*ownerOnly*/, int& error) noexcept {
  // CREATE_NEW fails on anything already there, a link included.
  HANDLE handle = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = static_cast<int>(GetLastError());
    return nullptr;
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                         binary ? _O_BINARY : _O_TEXT);
  std::FILE* file = descriptor >= 0 ? _fdopen(descriptor, binary ? "wb" : "wt") : nullptr;
  if (file == nullptr) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    if (descriptor >= 0) {
      _close(descriptor);
    } else {
      CloseHandle(handle);
    }
    DeleteFileA(path);
  }
  return file;
}

std::FILE* openInPlace(const char* path, bool binary, int& error) noexcept {
  std::FILE* file = std::fopen(path, binary ? "wb" : "wt");
  if (file == nullptr) {
    error = static_cast<int>(GetLastError());
  }
  return file;
}

bool specialFile(const char* path) noexcept {
  // NUL, CON and the like: names of devices, not of files.
  HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  const DWORD type = GetFileType(handle);
  CloseHandle(handle);
  return type != FILE_TYPE_DISK;
}

bool replaceFile(const char* from, const char* to, int& error) noexcept {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) == FALSE) {
    error = static_cast<int>(GetLastError());
    return false;
  }
  return true;
}

void errorText(int error, char* text, std::size_t capacity) noexcept {
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, static_cast<DWORD>(error), 0, text,
                                      static_cast<DWORD>(capacity), nullptr);
  std::size_t end = length;
  // The system's text ends in a line end and often a full stop.
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == '.' ||
                     text[end - 1] == ' ')) {
    --end;
  }
  if (end == 0) {
    std::snprintf(text, capacity, "error %d", error);
    return;
  }
  text[end] = '\0';
}

int lastError() noexcept { return static_cast<int>(GetLastError()); }

bool privateDirectory(const char* path, const char*& reason) noexcept {
  // Folders under the user's profile are the user's; the owner and access
  // lists of others are not judged here.
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    reason = "is not a directory";
    return false;
  }
  return true;
}

bool absolutePath(const char* path, char* absolute, std::size_t capacity) noexcept {
  const DWORD length = GetFullPathNameA(path, static_cast<DWORD>(capacity), absolute, nullptr);
  return length != 0 && length < capacity;
}

bool makeDirectory(const char* path) noexcept {
  CreateDirectoryA(path, nullptr);
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool fileExists(const char* path) noexcept {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool removeFile(const char* path) noexcept { return DeleteFileA(path) != FALSE; }

bool renameFile(const char* from, const char* to) noexcept {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != FALSE;
}

bool forEachName(const char* directory, NameVisitor visit, void* context) noexcept {
  char pattern[MAX_PATH + 4];
  if (std::snprintf(pattern, sizeof pattern, "%s\\*", directory) >=
      static_cast<int>(sizeof pattern)) {
    return false;
  }
  WIN32_FIND_DATAA entry{};
  HANDLE found = FindFirstFileA(pattern, &entry);
  if (found == INVALID_HANDLE_VALUE) {
    return false;
  }
  do {
    visit(context, entry.cFileName);
  } while (FindNextFileA(found, &entry));
  FindClose(found);
  return true;
}

// No signals here: requests come through the request file.
bool watchSnapshotSignal(std::atomic<bool>* /*raised*/) noexcept { return false; }
void unwatchSnapshotSignal() noexcept {}

}  // namespace vesk::orl::memory::tracking::platform
