// A host (32-bit or x64) that uses MemoryDll.dll the way a host built with MSVC does:
// it loads the DLL at run time and finds every function by its decorated name.
// The public header is included for the function types only; nothing is
// linked against the DLL.
//
//   host.exe exports        load on the main thread, check every export
//   host.exe loader-thread  load on a second thread: that thread is the pooled one
//   host.exe fatal-release  run "fatal-child" and check how it ends
//   host.exe fatal-child    a second thread releases a pooled block
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_checks.h"
#include "memory/MemoryDll.h"

namespace mem = vesk::orl::memory;

namespace {

// --- the exports, bound by decorated name ------------------------------------

struct Api {
  // Each slot takes its type from the public header through decltype, so a changed signature there
  // reaches every call below at compile time. The operand of decltype is not evaluated, which is
  // why naming the function creates no link reference.
  decltype(&mem::zm_malloc) zm_malloc;
  decltype(&mem::zm_free) zm_free;
  decltype(&mem::getSizeOfAllocation) getSizeOfAllocation;
  decltype(&mem::getCrashLocation) getCrashLocation;
  decltype(&mem::getStatus) getStatus;
  decltype(&mem::register_err_callback) register_err_callback;
  decltype(&mem::get_max_alloc_size) get_max_alloc_size;
  decltype(&mem::set_max_alloc_size) set_max_alloc_size;
  decltype(&mem::reset_max_alloc_size) reset_max_alloc_size;
  decltype(&mem::histogramCurrentUsedMemory) histogramCurrentUsedMemory;
  decltype(&mem::histogramPeakUsedMemory) histogramPeakUsedMemory;
  decltype(&mem::histogramDumpToFile) histogramDumpToFile;
  decltype(&mem::histogramClearPeaks) histogramClearPeaks;
  decltype(&mem::histogramClearCurrent) histogramClearCurrent;
  decltype(&mem::resourceTraceAllocate) resourceTraceAllocate;
  decltype(&mem::resourceTraceFree) resourceTraceFree;
  decltype(&mem::addMemoryName) addMemoryName;
  decltype(&mem::dump_allocations_to_file) dump_allocations_to_file;
  decltype(&mem::dump_active_allocations_to_file) dump_active_allocations_to_file;
  decltype(&mem::memoryTraceReport) memoryTraceReport;
  decltype(&mem::memoryTraceReportToFile) memoryTraceReportToFile;
  decltype(&mem::startMemoryTrace) startMemoryTrace;
  decltype(&mem::endMemoryTrace) endMemoryTrace;
  decltype(&mem::memoryTraceReset) memoryTraceReset;
  decltype(&mem::nextVisualFrame) nextVisualFrame;
  decltype(&mem::nextPhysicFrame) nextPhysicFrame;
  decltype(&mem::memory_update_modules) memory_update_modules;
  decltype(&mem::set_all_allocations_to_zero) set_all_allocations_to_zero;
  decltype(&mem::get_callstack_debug_str) get_callstack_debug_str;
  decltype(&mem::get_total_bytes_allocated) get_total_bytes_allocated;
  decltype(&mem::get_accumulated_bytes_allocated) get_accumulated_bytes_allocated;
  decltype(&mem::get_total_allocation_call_count) get_total_allocation_call_count;
  decltype(&mem::get_accumulated_allocation_call_count) get_accumulated_allocation_call_count;
};

// Fn is deduced from the slot, so the cast follows the field's type. A missing export leaves the
// slot null, counts as one failure and returns false; the caller must not call through the table
// then.
template <typename Fn>
bool bind(HMODULE module, const char* name, Fn& slot) {
  // Through void(*)() so the cast between function types is a plain one.
  slot = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
  if (slot == nullptr) {
    std::printf("FAIL: GetProcAddress found no export named %s\n", name);
    ++failures;
    return false;
  }
  return true;
}

// Fills the whole table even after a miss and returns true only if every name was found. The
// parameter types are part of a decorated name, so a changed signature in the DLL shows up here as
// a missing export rather than as a call with wrong arguments.
bool bindAll(HMODULE module, Api& api) {
  bool ok = true;
  // The name of each width: on x64 the pointers carry the 64-bit marker E.
#if defined(_WIN64)
#define BIND(field, decorated32, decorated64) ok = bind(module, decorated64, api.field) && ok
#else
// bind stands to the left of && so that it runs even when ok is already false. With the operands
// swapped, the first miss would stop all later lookups and hide further missing names.
#define BIND(field, decorated32, decorated64) ok = bind(module, decorated32, api.field) && ok
#endif
  BIND(zm_malloc, "?zm_malloc@memory@orl@vesk@@YAPAXIH@Z",
       "?zm_malloc@memory@orl@vesk@@YAPEAXIH@Z");
  BIND(zm_free, "?zm_free@memory@orl@vesk@@YAXPAX@Z", "?zm_free@memory@orl@vesk@@YAXPEAX@Z");
  BIND(getSizeOfAllocation, "?getSizeOfAllocation@memory@orl@vesk@@YAHPAX@Z",
       "?getSizeOfAllocation@memory@orl@vesk@@YAHPEAX@Z");
  BIND(getCrashLocation, "?getCrashLocation@memory@orl@vesk@@YAPAXXZ",
       "?getCrashLocation@memory@orl@vesk@@YAPEAXXZ");
  BIND(getStatus, "?getStatus@memory@orl@vesk@@YAPADPBD@Z",
       "?getStatus@memory@orl@vesk@@YAPEADPEBD@Z");
  BIND(register_err_callback, "?register_err_callback@memory@orl@vesk@@YAXP6AX_NPBD@Z@Z",
       "?register_err_callback@memory@orl@vesk@@YAXP6AX_NPEBD@Z@Z");
  BIND(get_max_alloc_size, "?get_max_alloc_size@memory@orl@vesk@@YAIXZ",
       "?get_max_alloc_size@memory@orl@vesk@@YAIXZ");
  BIND(set_max_alloc_size, "?set_max_alloc_size@memory@orl@vesk@@YAXI@Z",
       "?set_max_alloc_size@memory@orl@vesk@@YAXI@Z");
  BIND(reset_max_alloc_size, "?reset_max_alloc_size@memory@orl@vesk@@YAXXZ",
       "?reset_max_alloc_size@memory@orl@vesk@@YAXXZ");
  BIND(histogramCurrentUsedMemory, "?histogramCurrentUsedMemory@memory@orl@vesk@@YAIXZ",
       "?histogramCurrentUsedMemory@memory@orl@vesk@@YAIXZ");
  BIND(histogramPeakUsedMemory, "?histogramPeakUsedMemory@memory@orl@vesk@@YAIXZ",
       "?histogramPeakUsedMemory@memory@orl@vesk@@YAIXZ");
  BIND(histogramDumpToFile, "?histogramDumpToFile@memory@orl@vesk@@YAXPBD@Z",
       "?histogramDumpToFile@memory@orl@vesk@@YAXPEBD@Z");
  BIND(histogramClearPeaks, "?histogramClearPeaks@memory@orl@vesk@@YAXXZ",
       "?histogramClearPeaks@memory@orl@vesk@@YAXXZ");
  BIND(histogramClearCurrent, "?histogramClearCurrent@memory@orl@vesk@@YAXXZ",
       "?histogramClearCurrent@memory@orl@vesk@@YAXXZ");
  BIND(resourceTraceAllocate, "?resourceTraceAllocate@memory@orl@vesk@@YAXAAHPBDH@Z",
       "?resourceTraceAllocate@memory@orl@vesk@@YAXAEAHPEBDH@Z");
  BIND(resourceTraceFree, "?resourceTraceFree@memory@orl@vesk@@YAXAAHPBDH@Z",
       "?resourceTraceFree@memory@orl@vesk@@YAXAEAHPEBDH@Z");
  BIND(addMemoryName, "?addMemoryName@memory@orl@vesk@@YAHPBD@Z",
       "?addMemoryName@memory@orl@vesk@@YAHPEBD@Z");
  BIND(dump_allocations_to_file, "?dump_allocations_to_file@memory@orl@vesk@@YAPBDPBDH@Z",
       "?dump_allocations_to_file@memory@orl@vesk@@YAPEBDPEBDH@Z");
  BIND(dump_active_allocations_to_file,
       "?dump_active_allocations_to_file@memory@orl@vesk@@YAPBDPBD@Z",
       "?dump_active_allocations_to_file@memory@orl@vesk@@YAPEBDPEBD@Z");
  BIND(memoryTraceReport, "?memoryTraceReport@memory@orl@vesk@@YAPBDXZ",
       "?memoryTraceReport@memory@orl@vesk@@YAPEBDXZ");
  BIND(memoryTraceReportToFile, "?memoryTraceReportToFile@memory@orl@vesk@@YAXPBD@Z",
       "?memoryTraceReportToFile@memory@orl@vesk@@YAXPEBD@Z");
  BIND(startMemoryTrace, "?startMemoryTrace@memory@orl@vesk@@YAXAAHPBD@Z",
       "?startMemoryTrace@memory@orl@vesk@@YAXAEAHPEBD@Z");
  BIND(endMemoryTrace, "?endMemoryTrace@memory@orl@vesk@@YAXH@Z",
       "?endMemoryTrace@memory@orl@vesk@@YAXH@Z");
  BIND(memoryTraceReset, "?memoryTraceReset@memory@orl@vesk@@YAXXZ",
       "?memoryTraceReset@memory@orl@vesk@@YAXXZ");
  BIND(nextVisualFrame, "?nextVisualFrame@memory@orl@vesk@@YAXXZ",
       "?nextVisualFrame@memory@orl@vesk@@YAXXZ");
  BIND(nextPhysicFrame, "?nextPhysicFrame@memory@orl@vesk@@YAXXZ",
       "?nextPhysicFrame@memory@orl@vesk@@YAXXZ");
  BIND(memory_update_modules, "?memory_update_modules@memory@orl@vesk@@YAXPBD@Z",
       "?memory_update_modules@memory@orl@vesk@@YAXPEBD@Z");
  BIND(set_all_allocations_to_zero, "?set_all_allocations_to_zero@memory@orl@vesk@@YAXXZ",
       "?set_all_allocations_to_zero@memory@orl@vesk@@YAXXZ");
  BIND(get_callstack_debug_str, "?get_callstack_debug_str@memory@orl@vesk@@YAXPADHH@Z",
       "?get_callstack_debug_str@memory@orl@vesk@@YAXPEADHH@Z");
  BIND(get_total_bytes_allocated, "?get_total_bytes_allocated@memory@orl@vesk@@YAHXZ",
       "?get_total_bytes_allocated@memory@orl@vesk@@YAHXZ");
  BIND(get_accumulated_bytes_allocated, "?get_accumulated_bytes_allocated@memory@orl@vesk@@YA_JXZ",
       "?get_accumulated_bytes_allocated@memory@orl@vesk@@YA_JXZ");
  BIND(get_total_allocation_call_count, "?get_total_allocation_call_count@memory@orl@vesk@@YAHXZ",
       "?get_total_allocation_call_count@memory@orl@vesk@@YAHXZ");
  BIND(get_accumulated_allocation_call_count,
       "?get_accumulated_allocation_call_count@memory@orl@vesk@@YAHXZ",
       "?get_accumulated_allocation_call_count@memory@orl@vesk@@YAHXZ");
#undef BIND
  return ok;
}

// Reads the 32-bit word directly in front of the block, so the pointer must come from zm_malloc,
// be non-null and still be held. memcpy avoids reading through a cast pointer.
std::uint32_t headerOf(const void* block) {
  std::uint32_t word = 0;
  std::memcpy(&word, static_cast<const char*>(block) - 4, sizeof word);
  return word;
}

// Expected header of a pooled block: the pool index from bit 17 up, the gross size (request plus
// the 4-byte header) from bit 2 up, and bit 1 set as the pool mark. For 24 bytes in pool 0 this is
// (28 << 2) | 2 = 114.
constexpr std::uint32_t pooledHeader(std::uint32_t size, std::uint32_t poolIndex = 0) {
  return (poolIndex << 17) | ((size + 4) << 2) | 2u;
}
// Same gross size field with bit 1 clear. A request of 10 gives 14 << 2 = 56 on the heap against
// 58 in a pool, so one header comparison tells both the size and the route taken.
constexpr std::uint32_t heapHeader(std::uint32_t size) { return (size + 4) << 2; }

// --- the notice, seen through the DLL's import of MessageBoxA ------------------

using MessageBoxFn = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);
// Holds the function that was in the import slot before the swap. The recorder calls it without a
// null test, so it has to be set before the slot points at the recorder.
MessageBoxFn realMessageBox = nullptr;

// Arguments of the latest call, with the strings copied into fixed buffers so they can be read
// after the call has returned; longer strings are cut. count adds up over calls until someone
// resets the struct.
struct Notice {
  int count;
  HWND owner;
  UINT style;
  char caption[128];
  char text[256];
};
Notice lastNotice{};
// Optional hook run inside the recorder, on the thread that asked for the box. It lets a test act
// while the library is still in the middle of its notice.
void (*onNotice)() = nullptr;

// Stands in for MessageBoxA in the DLL's import table, so its signature and WINAPI convention must
// match exactly: on 32-bit a different convention would unbalance the caller's stack.
int WINAPI recordingMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
  ++lastNotice.count;
  lastNotice.owner = owner;
  lastNotice.style = style;
  // Passing null to %s is undefined, so a null caption or text is recorded as an empty string.
  std::snprintf(lastNotice.caption, sizeof lastNotice.caption, "%s", caption ? caption : "");
  std::snprintf(lastNotice.text, sizeof lastNotice.text, "%s", text ? text : "");
  // Runs after the fields are filled, because the hook reads lastNotice, and before the real box,
  // which may block.
  if (onNotice != nullptr) {
    onNotice();
  }
  // The real box too: headless Wine dismisses it at once.
  return realMessageBox(owner, text, caption, style);
}

// Points the DLL's import slot for USER32!MessageBoxA at the recorder, so the
// test sees exactly what the library passes to the system.
bool interceptMessageBox(HMODULE module) {
  // A module handle is the address at which the image is mapped, and the offsets in its headers
  // are relative to that address. IMAGE_NT_HEADERS has the host's width, which fits because a
  // process can load only DLLs of its own width for execution.
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // The import directory is an array with one descriptor per imported DLL, ended by a zeroed
  // entry; a zero Name is the stop sign.
  for (auto* imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       imp->Name != 0; ++imp) {
    // DLL names in an import table are not case sensitive, hence the comparison without regard to
    // case.
    if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), "USER32.dll") != 0) {
      continue;
    }
    // Two parallel arrays describe the imports. The loader overwrites the FirstThunk array with
    // function addresses, so names can be read only from the OriginalFirstThunk array. Both
    // pointers must advance together, or the wrong slot gets patched.
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An entry imported by ordinal carries a number instead of the offset of a name, so
      // following it as an offset would read unrelated memory.
      if ((names->u1.Ordinal & IMAGE_ORDINAL_FLAG) != 0) {
        continue;
      }
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "MessageBoxA") != 0) {
        continue;
      }
      DWORD old = 0;
      // The loader may leave the import table on a read-only page. The old protection is kept and
      // put back after the write.
      if (!::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) {
        return false;
      }
      // The original must be saved before the slot is overwritten. Run this once per loaded
      // module: a second pass would save the recorder as the real function, and the recorder would
      // then call itself without end.
      realMessageBox = reinterpret_cast<MessageBoxFn>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(&recordingMessageBox);
      ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return true;
    }
  }
  // Reached when the DLL has no import of MessageBoxA by name from USER32. Callers treat that as a
  // failure, since notices could not be observed.
  return false;
}

// --- helpers ---------------------------------------------------------------------

std::string tempPath(const char* leaf) {
  // GetTempPathA returns a path that ends in a backslash, so the format below adds no separator.
  // The process id keeps runs at the same time apart.
  char dir[MAX_PATH] = {};
  ::GetTempPathA(MAX_PATH, dir);
  // Any leftover file of that name is deleted before the path is returned. Later checks that a
  // file does not exist therefore show that the library did not create it.
  char path[MAX_PATH] = {};
  std::snprintf(path, sizeof path, "%smemorydll-%lu-%s", dir, ::GetCurrentProcessId(), leaf);
  ::DeleteFileA(path);
  return path;
}

bool fileExists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, the
// same as an empty file, so compare against non-empty content.
std::string readFile(const std::string& path) {
  std::string content;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[256];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      content.append(buf, n);
    }
    std::fclose(f);
  }
  return content;
}

// Runs a callable on a new thread and waits for it, which is what lets the lambdas below capture
// the caller's locals by reference. Creating the thread also makes the DLL see a thread attach
// and, at its end, a detach.
template <typename Body>
DWORD runOnThread(Body& body) {
  // CreateThread takes a plain WINAPI function, which a capturing lambda cannot become. The
  // callable's address travels in the void* argument and is cast back to the exact type Body.
  struct Trampoline {
    static DWORD WINAPI start(LPVOID p) {
      (*static_cast<Body*>(p))();
      return 0;
    }
  };
  HANDLE thread = ::CreateThread(nullptr, 0, &Trampoline::start, &body, 0, nullptr);
  CHECK(thread != nullptr);
  // The result is 0 here and also after a normal run, so a failure to start shows in the check
  // above and not in the return value.
  if (thread == nullptr) {
    return 0;
  }
  CHECK_EQ_U(::WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeThread(thread, &code);
  ::CloseHandle(thread);
  return code;
}

// --- exports: everything through the decorated names, DLL loaded on main -------

bool sinkCalled = false;
// Registered as the library's error callback in checkNotices, which then expects it not to be
// called.
void foreignSink(bool, const char*) { sinkCalled = true; }

// Compares the header word of real blocks with the expected encoding to see which route an
// allocation took. It must run on the thread that loaded the DLL, since the main cases expect
// pooled blocks.
void checkRouting(const Api& api) {
  // The loading thread: pooled up to 84 bytes, heap above.
  struct Case {
    unsigned size;
    std::uint32_t header;
    int reportedSize;
  };
  // The sizes sit on the borders. A request of 0 is served as 1, so its header is (5 << 2) | 2 =
  // 22, and 84 with its 4-byte header makes 88, the last pooled gross size; 85 goes to the heap.
  const Case mainCases[] = {
      {0, pooledHeader(1), 1},    {1, pooledHeader(1), 1},  {20, pooledHeader(20), 20},
      {84, pooledHeader(84), 84}, {85, heapHeader(85), 85}, {4096, heapHeader(4096), 4096},
  };
  for (const Case& c : mainCases) {
    void* block = api.zm_malloc(c.size, 0);
    CHECK(block != nullptr);
    if (block == nullptr) {
      continue;
    }
    // The block starts 4 bytes after its header, and the test asks for no more than 4-byte
    // alignment.
    CHECK_EQ_U(reinterpret_cast<std::uintptr_t>(block) % 4, 0);
    CHECK_EQ_U(headerOf(block), c.header);
    CHECK_EQ_U(api.getSizeOfAllocation(block), c.reportedSize);
    // Writes the full requested size to show that all of it is usable; for a request of 0 it
    // writes nothing.
    std::memset(block, 0xA5, c.size);
    api.zm_free(block);
  }

  // A released chunk is the next one handed out in its class (gross sizes 44
  // and 41 share the class of 48).
  void* first = api.zm_malloc(40, 0);
  // No other allocation or release may come between this line and the next malloc, because the
  // check relies on the chunk released last being handed out first.
  api.zm_free(first);
  void* again = api.zm_malloc(37, 0);
  CHECK(again == first);

  // Any other thread: heap only, and it may release heap blocks of the main
  // thread and read the size of pooled ones.
  void* mainPooled = api.zm_malloc(30, 0);
  // At 500 bytes this block comes from the heap, so the worker may release it; the main thread
  // must not release it again. The pooled one stays with the main thread, and the worker only asks
  // for its size.
  void* mainHeap = api.zm_malloc(500, 0);
  auto worker = [&] {
    // The same small sizes as on the main thread, now with heap headers: 84 gives 88 << 2 = 352
    // here and 354 there.
    const Case workerCases[] = {{0, heapHeader(1), 1},
                                {10, heapHeader(10), 10},
                                {84, heapHeader(84), 84},
                                {85, heapHeader(85), 85}};
    for (const Case& c : workerCases) {
      void* block = api.zm_malloc(c.size, 0);
      CHECK(block != nullptr);
      if (block == nullptr) {
        continue;
      }
      CHECK_EQ_U(headerOf(block), c.header);
      CHECK_EQ_U(api.getSizeOfAllocation(block), c.reportedSize);
      api.zm_free(block);
    }
    CHECK_EQ_U(api.getSizeOfAllocation(mainPooled), 30);
    api.zm_free(mainHeap);
  };
  // Returns after the worker has ended, so the locals it captured are still valid while it runs.
  runOnThread(worker);

  // Thread attach and detach have come and gone; the main thread is still the
  // pooled one.
  void* after = api.zm_malloc(10, 0);
  CHECK_EQ_U(headerOf(after), pooledHeader(10));
  api.zm_free(after);
  api.zm_free(mainPooled);
  api.zm_free(again);
  // The legal cross-thread calls above must leave no crash location. The fatal-child mode covers
  // the release that does set one.
  CHECK(api.getCrashLocation() == nullptr);

  // Null is an accepted argument for both calls: its size is reported as 0, and releasing it has
  // to do nothing.
  CHECK_EQ_U(api.getSizeOfAllocation(nullptr), 0);
  api.zm_free(nullptr);
}

// Checks the size limit from both sides. interceptMessageBox must have succeeded before, or
// lastNotice would stay empty whatever the library does.
void checkNotices(const Api& api) {
  api.register_err_callback(&foreignSink);
  // Cleared so that the counts below cover this function's own allocations only.
  lastNotice = Notice{};

  // At the limit: no report.
  void* atLimit = api.zm_malloc(0x6000000u, 0);
  // 0x6000000 is 100663296 bytes, exactly 96 MB, and still counts as within the limit.
  CHECK(atLimit != nullptr);
  CHECK_EQ_U(lastNotice.count, 0);
  api.zm_free(atLimit);

  // Above it: one recoverable notice, then the block is served.
  void* above = api.zm_malloc(0x6000001u, 0);
  // One byte more triggers the notice, yet the request is not refused: the block has a normal heap
  // header and reports its full size.
  CHECK(above != nullptr);
  if (above != nullptr) {
    CHECK_EQ_U(headerOf(above), heapHeader(0x6000001u));
    CHECK_EQ_U(api.getSizeOfAllocation(above), 0x6000001u);
    api.zm_free(above);
  }
  CHECK_EQ_U(lastNotice.count, 1);
  CHECK(lastNotice.owner == nullptr);
  CHECK_EQ_U(lastNotice.style, 0x16);
  // The text names the requested size without the header: 100663297 bytes, which divided by
  // 1048576 and rounded to two places still prints as 96.00.
  CHECK_STR(lastNotice.caption, "Quellvarden Memory Error");
  CHECK_STR(lastNotice.text,
            "memory.dll: sanity check: block size 100663297 (96.00 MB) doesn't seem sane");
  // The notice goes to the message box even though a callback is registered.
  CHECK(!sinkCalled);

  // Still in normal mode: small blocks keep coming from the pools.
  void* small = api.zm_malloc(8, 0);
  CHECK_EQ_U(headerOf(small), pooledHeader(8));
  api.zm_free(small);
}

// Covers the exports that answer with a constant or change nothing, and the max-alloc-size
// setting, which is put back to its default at the end.
void checkFixedAnswers(const Api& api) {
  const char* const status = "Memory.dll Ver:1.01 Date:2005/01/10 - Final";
  char* s1 = api.getStatus(nullptr);
  char* s2 = api.getStatus("anything");
  CHECK_STR(s1, status);
  // Equal pointers, not just equal text: the argument has no influence and both calls return the
  // same string.
  CHECK(s1 == s2);

  const std::string dumpPath = tempPath("dump.txt");
  const std::string activePath = tempPath("active.txt");
  const std::string tracePath = tempPath("trace.txt");
  CHECK_STR(api.dump_allocations_to_file(dumpPath.c_str(), 1), "no active in final build");
  CHECK_STR(api.dump_active_allocations_to_file(activePath.c_str()), "no active in final build");
  CHECK_STR(api.memoryTraceReport(), "use_traceIdentifiers not enabled");
  api.memoryTraceReportToFile(tracePath.c_str());
  CHECK(!fileExists(dumpPath));
  CHECK(!fileExists(activePath));
  CHECK(!fileExists(tracePath));

  // Exactly 31 bytes, whatever the two ints say.
  const char* const debugText = "Only available in DEBUG builds";
  const int argCases[][2] = {{0, 0}, {-1, -100}, {64, 7}};
  for (const auto& args : argCases) {
    char buffer[64];
    // The fill pattern makes a write past byte 30 visible. 0x5A is positive even where char is
    // signed, so the comparison with an int below holds.
    std::memset(buffer, 0x5A, sizeof buffer);
    api.get_callstack_debug_str(buffer, args[0], args[1]);
    CHECK(std::memcmp(buffer, debugText, 31) == 0);
    bool tailUntouched = true;
    for (int i = 31; i < 64; ++i) {
      tailUntouched = tailUntouched && buffer[i] == 0x5A;
    }
    CHECK(tailUntouched);
  }

  CHECK_EQ_U(api.addMemoryName("textures"), 0);
  CHECK_EQ_U(api.get_total_bytes_allocated(), 0);
  CHECK_EQ_U(api.get_total_allocation_call_count(), 0);
  CHECK_EQ_U(api.get_accumulated_allocation_call_count(), 0);
  CHECK_EQ_U(api.get_accumulated_bytes_allocated(), 0);  // both 32-bit halves

  // The calls that do nothing leave a live block and the setting as they were.
  void* live = api.zm_malloc(12, 0);
  std::memset(live, 0x33, 12);
  // startMemoryTrace takes this by reference. An odd starting value shows that it was not written,
  // which 0 or -1 might hide.
  int traceIndex = 7;
  api.startMemoryTrace(traceIndex, "frame");
  api.endMemoryTrace(traceIndex);
  api.memoryTraceReset();
  api.nextVisualFrame();
  api.nextPhysicFrame();
  api.memory_update_modules("modules");
  api.set_all_allocations_to_zero();
  CHECK_EQ_U(traceIndex, 7);
  CHECK_EQ_U(headerOf(live), pooledHeader(12));
  // The last of the 12 bytes. If set_all_allocations_to_zero cleared live blocks, the pattern
  // would be gone here.
  CHECK_EQ_U(static_cast<unsigned char*>(live)[11], 0x33);
  api.zm_free(live);

  // The max-alloc-size setting is stored and returned, and nothing reads it.
  CHECK_EQ_U(api.get_max_alloc_size(), 16777216u);
  // With the setting at 5, the request for 100 bytes below must still succeed and get its usual
  // heap header, (104 << 2) = 416.
  api.set_max_alloc_size(5);
  CHECK_EQ_U(api.get_max_alloc_size(), 5);
  void* big = api.zm_malloc(100, 0);
  CHECK(big != nullptr);
  CHECK_EQ_U(headerOf(big), heapHeader(100));
  api.zm_free(big);
  // The largest unsigned value has to come back unchanged, so the setting is neither clamped nor
  // treated as signed.
  api.set_max_alloc_size(0xFFFFFFFFu);
  CHECK_EQ_U(api.get_max_alloc_size(), 0xFFFFFFFFu);
  api.reset_max_alloc_size();
  CHECK_EQ_U(api.get_max_alloc_size(), 16777216u);
}

// The indexes 0 and 1 expected further down are given out in order of first use, so no other
// resource name may be registered in this DLL instance before this runs.
void checkStatistics(const Api& api) {
  // Nothing records into the histogram: both totals stay 0 and the dump
  // writes nothing, not even over an existing file.
  CHECK_EQ_U(api.histogramCurrentUsedMemory(), 0);
  CHECK_EQ_U(api.histogramPeakUsedMemory(), 0);
  api.histogramClearPeaks();
  api.histogramClearCurrent();
  CHECK_EQ_U(api.histogramCurrentUsedMemory(), 0);
  CHECK_EQ_U(api.histogramPeakUsedMemory(), 0);
  const std::string fresh = tempPath("histogram.txt");
  api.histogramDumpToFile(fresh.c_str());
  CHECK(!fileExists(fresh));
  // A file with known content catches a dump that opens the path for writing and truncates it
  // without writing anything.
  const std::string existing = tempPath("histogram-existing.txt");
  if (FILE* f = std::fopen(existing.c_str(), "wb")) {
    std::fputs("keep", f);
    std::fclose(f);
  }
  api.histogramDumpToFile(existing.c_str());
  CHECK(readFile(existing) == "keep");
  ::DeleteFileA(existing.c_str());

  // The caller's index cache travels by reference; names register once, with
  // no regard to letter case.
  int textures = -1;
  api.resourceTraceAllocate(textures, "Textures", 100);
  CHECK_EQ_U(textures, 0);
  // A fresh cache forces a lookup by name, and the different spelling must find index 0 instead of
  // registering a second entry.
  int texturesAgain = -1;
  api.resourceTraceFree(texturesAgain, "TEXTURES", 100);
  CHECK_EQ_U(texturesAgain, 0);
  int meshes = -1;
  api.resourceTraceAllocate(meshes, "Meshes", 16);
  CHECK_EQ_U(meshes, 1);
  // With the index already cached, the name is not consulted, so an unrelated string neither
  // changes the index nor matters.
  api.resourceTraceFree(meshes, "ignored once cached", 16);
  CHECK_EQ_U(meshes, 1);
}

// Reads the version resource from the DLL's file on disk, at the path the loader used, so the
// module must still be loaded.
void checkVersionResource(HMODULE module) {
  char path[MAX_PATH] = {};
  CHECK(::GetModuleFileNameA(module, path, MAX_PATH) > 0);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeA(path, &ignored);
  CHECK(size > 0);
  if (size == 0) {
    return;
  }
  // Buffer for the whole resource. VerQueryValueA returns pointers into it, so it has to outlive
  // fixed and the string values below.
  std::string data(size, '\0');
  CHECK(::GetFileVersionInfoA(path, 0, size, data.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // A single backslash asks for the root block, which holds the fixed, language-neutral version
  // data.
  CHECK(::VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  if (fixed != nullptr) {
    CHECK_EQ_U(fixed->dwSignature, 0xFEEF04BDu);
    CHECK_EQ_U(fixed->dwFileVersionMS, 0x00010000u);
    CHECK_EQ_U(fixed->dwFileVersionLS, 0x00000002u);
    CHECK_EQ_U(fixed->dwProductVersionMS, 0x00010000u);
    CHECK_EQ_U(fixed->dwProductVersionLS, 0x00000002u);
    CHECK_EQ_U(fixed->dwFileType, VFT_DLL);
  }

  const char* const strings[][2] = {
      {"FileDescription", "MemoryDl Dynamic Link Library"},
      {"ProductName", "MemoryDl Dynamic Link Library"},
      {"InternalName", "MemoryDl"},
      {"OriginalFilename", "MemoryDl.dll"},
      {"FileVersion", "1.0.0.2"},
      {"ProductVersion", "1.0.0.2"},
  };
  for (const auto& entry : strings) {
    char query[96];
    // The string table is selected by language id and code page, four hex digits each, so the key
    // must match the resource exactly.
    std::snprintf(query, sizeof query, "\\StringFileInfo\\000904b0\\%s", entry[0]);
    char* value = nullptr;
    UINT valueLength = 0;
    if (!::VerQueryValueA(data.data(), query, reinterpret_cast<void**>(&value), &valueLength)) {
      std::printf("FAIL: no version string %s\n", query);
      // Counted by hand because there is no value to compare; the loop goes on so that every
      // missing string is reported.
      ++failures;
      continue;
    }
    CHECK_STR(value, entry[1]);
  }
}

int runExports() {
  HMODULE module = ::LoadLibraryA("MemoryDll.dll");
  CHECK(module != nullptr);
  if (module == nullptr) {
    return 1;
  }
  Api api{};
  // The checks call through the table without testing for null, so one missing export ends the run
  // here.
  if (!bindAll(module, api)) {
    return 1;
  }
  // Has to come before checkNotices, which reads what the recorder stored.
  CHECK(interceptMessageBox(module));
  checkRouting(api);
  checkNotices(api);
  checkFixedAnswers(api);
  checkStatistics(api);
  checkVersionResource(module);

  // Pooled blocks still held at unload go with the pools.
  void* held = api.zm_malloc(16, 0);
  CHECK(held != nullptr);
  CHECK(::FreeLibrary(module));
  // The handle is gone only if the reference dropped above was the last one. From here on every
  // pointer in api is stale.
  CHECK(::GetModuleHandleA("MemoryDll.dll") == nullptr);
  return failures == 0 ? 0 : 1;
}

// --- loader-thread: the thread that loads the DLL owns the pools --------------

int runLoaderThread() {
  HMODULE module = nullptr;
  Api api{};
  bool bound = false;
  void* loaderBlock = nullptr;
  auto load = [&] {
    module = ::LoadLibraryA("MemoryDll.dll");
    // Short-circuits so that no export is looked up in a null module.
    bound = module != nullptr && bindAll(module, api);
    if (bound) {
      loaderBlock = api.zm_malloc(10, 0);
    }
  };
  runOnThread(load);
  CHECK(bound);
  if (!bound) {
    return 1;
  }
  // The loading thread has ended by now, yet its block is still readable and carries the pool
  // mark: 58, where the main thread's block of the same size gives 56.
  CHECK_EQ_U(headerOf(loaderBlock), pooledHeader(10));

  // The process's first thread is not the one that loaded the DLL.
  void* mainBlock = api.zm_malloc(10, 0);
  CHECK_EQ_U(headerOf(mainBlock), heapHeader(10));
  api.zm_free(mainBlock);

  // Unloads on a thread that neither loaded the DLL nor allocated from it, while loaderBlock is
  // still held.
  auto unload = [&] { CHECK(::FreeLibrary(module)); };
  runOnThread(unload);
  return failures == 0 ? 0 : 1;
}

// --- fatal-child: a pooled block released by a thread that did not load it -------

HANDLE out = nullptr;
// Global because the exception handler, the notice hook and the thread's start function are plain
// functions that have no other way to reach the table.
Api childApi{};

// Whole addresses on either width (long is 32 bits on Win64).
unsigned long long address(const void* p) {
  return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p));
}

// Writes straight to the handle instead of through stdio, because the process is expected to die
// by a fault and buffered text could be lost.
void emit(const char* line) {
  DWORD written = 0;
  ::WriteFile(out, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
  ::FlushFileBuffers(out);
}

// A vectored handler runs on the faulting thread before any frame-based handler, so it can still
// ask the DLL for the crash location before the process ends.
LONG CALLBACK faultHandler(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
    char line[160];
    // For an access violation the first information value is the kind of access, 1 for a write,
    // and the second is the address touched. The keys must match those that runFatalRelease looks
    // up.
    std::snprintf(line, sizeof line, "crash=%llx\nfault-kind=%llu\nfault-address=%llx\n",
                  address(childApi.getCrashLocation()),
                  static_cast<unsigned long long>(record->ExceptionInformation[0]),
                  static_cast<unsigned long long>(record->ExceptionInformation[1]));
    emit(line);
  }
  return EXCEPTION_CONTINUE_SEARCH;  // let the fault end the process
}

// What a headless host does with a fault nobody handles: end the process with
// the exception code, no crash dialog, no debugger.
LONG WINAPI endWithExceptionCode(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

// Allocated on the loading thread and released in emitNotice from the other one, to test a second
// foreign release.
void* secondPooled = nullptr;

// Runs inside the recorder, on the releasing thread, while that thread's first zm_free is still in
// progress.
void emitNotice() {
  char line[320];
  std::snprintf(line, sizeof line, "notice=%s|%s|%u\n", lastNotice.caption, lastNotice.text,
                lastNotice.style);
  emit(line);
  // If the second release did raise another notice, the recorder would enter this function again
  // with a count of 2, and this test keeps that from recursing.
  if (lastNotice.count == 1) {
    // The library is in pass-through mode before its box shows: another
    // foreign release of a pooled block is ignored, not reported again.
    childApi.zm_free(secondPooled);
    // Read after the nested release: 1 means it was ignored, 2 that it was reported.
    std::snprintf(line, sizeof line, "notices-after-second-release=%d\n", lastNotice.count);
    emit(line);
  }
}

// A run as expected does not return from here, as the process ends by a fault. The codes 2 and 3
// therefore both mean failure to the parent.
int runFatalChild() {
  out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HMODULE module = ::LoadLibraryA("MemoryDll.dll");
  if (module == nullptr || !bindAll(module, childApi) || !interceptMessageBox(module)) {
    emit("setup failed\n");
    return 2;
  }
  // The hook and the fault handler must be in place before the foreign release, which gives no
  // second chance to observe anything.
  onNotice = &emitNotice;
  ::AddVectoredExceptionHandler(1, &faultHandler);

  void* block = childApi.zm_malloc(24, 0);
  // Must be allocated here as well, since on the releasing thread the same request would give a
  // heap block, which any thread may release.
  secondPooled = childApi.zm_malloc(24, 0);
  char line[96];
  std::snprintf(line, sizeof line, "block=%llx\nheader=%u\n", address(block),
                static_cast<unsigned>(headerOf(block)));
  // Sent before the thread starts, so the parent knows the address and header however the release
  // ends. For 24 bytes the header prints as 114.
  emit(line);

  struct Release {
    static DWORD WINAPI start(LPVOID p) {
      char id[48];
      // The id goes out before the release, because zm_free is not expected to come back. The
      // parent needs it to build the expected notice text.
      std::snprintf(id, sizeof id, "thread=%lu\n", ::GetCurrentThreadId());
      emit(id);
      childApi.zm_free(p);
      emit("zm_free returned\n");
      return 0;
    }
  };
  HANDLE thread = ::CreateThread(nullptr, 0, &Release::start, block, 0, nullptr);
  ::WaitForSingleObject(thread, 30000);
  // Reached if the thread ended, or 30 seconds passed, without a fault ending the process; the
  // parent fails the test on this line.
  emit("process survived\n");
  return 3;
}

// --- fatal-release: the parent reads what the child printed and how it ended ---

std::string lineValue(const std::string& output, const std::string& key) {
  const std::string prefix = key + "=";
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    // A last line without a newline is still read; at then moves past the end and the loop stops.
    if (end == std::string::npos) {
      end = output.size();
    }
    std::string line = output.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return line.substr(prefix.size());
    }
    at = end + 1;
  }
  return {};
}

int runFatalRelease() {
  char self[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  // The quotes keep a path with spaces together as the first argument.
  std::string commandLine = std::string("\"") + self + "\" fatal-child";

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  // Both ends are created inheritable, but the child needs just the write end. The read end is
  // made private again right after.
  CHECK(::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION child{};
  // CreateProcessA may modify the command line, so it gets the string's own writable buffer.
  // Handle inheritance has to be on for the child to receive the pipe.
  if (!::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &child)) {
    std::printf("FAIL: CreateProcess(%s) failed: %lu\n", commandLine.c_str(), ::GetLastError());
    return 1;
  }
  ::CloseHandle(writeEnd);

  std::string output;
  char buf[512];
  DWORD got = 0;
  // Reading ends when the last write handle is closed. The parent's own copy was closed above; if
  // it stayed open, this loop would wait forever after the child had ended. Draining the pipe
  // before waiting for the process also keeps the child from blocking on a full pipe.
  while (::ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) {
    output.append(buf, got);
  }
  ::CloseHandle(readEnd);
  CHECK_EQ_U(::WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  ::GetExitCodeProcess(child.hProcess, &exitCode);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  std::printf("child output:\n%s", output.c_str());
  std::printf("child exit code: 0x%08lX\n", exitCode);

  // The exit code of an access violation. It rules out the child's own codes 2 and 3 and any
  // normal exit.
  CHECK_EQ_U(exitCode, 0xC0000005u);
  const unsigned long long block = std::strtoull(lineValue(output, "block").c_str(), nullptr, 16);
  const unsigned long long crash = std::strtoull(lineValue(output, "crash").c_str(), nullptr, 16);
  // A missing line parses as 0, so this check keeps the comparison of the crash address from
  // working on an absent value.
  CHECK(block != 0);
  CHECK_EQ_U(std::strtoul(lineValue(output, "header").c_str(), nullptr, 10), pooledHeader(24));
  // The reported crash location is the address of the block's header, 4 bytes before the pointer
  // the caller held.
  CHECK_EQ_U(crash, block - 4);
  // The stop is the library's write through a null address.
  CHECK(!lineValue(output, "fault-kind").empty());
  CHECK_EQ_U(std::strtoul(lineValue(output, "fault-kind").c_str(), nullptr, 10), 1);  // a write
  // An absent line would also parse as 0, the very value expected next, so its presence is checked
  // separately.
  CHECK(!lineValue(output, "fault-address").empty());
  CHECK_EQ_U(std::strtoull(lineValue(output, "fault-address").c_str(), nullptr, 16), 0);
  const std::string thread = lineValue(output, "thread");
  // The trailing 22 is the box style in decimal, the 0x16 that checkNotices also expects. The
  // thread id must be that of the releasing thread, as the child printed it.
  const std::string expectedNotice = "Quellvarden Memory Error|memory.dll: thread " + thread +
                                     " is deallocating main thread memory|22";
  const std::string notice = lineValue(output, "notice");
  CHECK(!thread.empty());
  CHECK_STR(notice.c_str(), expectedNotice.c_str());
  const std::string noticesAfter = lineValue(output, "notices-after-second-release");
  CHECK_STR(noticesAfter.c_str(), "1");
  // Neither text may appear: the foreign release must not return to its caller, and the process
  // must not outlive it.
  CHECK(output.find("zm_free returned") == std::string::npos);
  CHECK(output.find("process survived") == std::string::npos);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Unbuffered output, so messages printed before a crash are not lost.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // A crash in any mode must end the process with its exception code, which
  // fails the test, and never wait in a crash dialog or debugger.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(&endWithExceptionCode);
  const std::string mode = argc > 1 ? argv[1] : "";
  int result = 2;
  if (mode == "exports") {
    result = runExports();
  } else if (mode == "loader-thread") {
    result = runLoaderThread();
  } else if (mode == "fatal-release") {
    result = runFatalRelease();
  } else if (mode == "fatal-child") {
    // Returns directly, without the summary line, because the child's output is parsed by the
    // parent and its exit code carries the outcome.
    return runFatalChild();
  } else {
    std::printf("usage: %s exports|loader-thread|fatal-release\n", argv[0]);
    return 2;
  }
  // The exit code is 0 for a pass and 1 for failed checks; an unknown or missing mode returns 2
  // above.
  std::printf("%s: %s (%d failed checks)\n", mode.c_str(), result == 0 ? "passed" : "FAILED",
              failures);
  return result;
}
