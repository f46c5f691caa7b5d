// A host built for the MSVC ABI: compiled with clang for i686-pc-windows-msvc
// or x86_64-pc-windows-msvc, linked against MemoryDll.lib, loading
// MemoryDll.dll through its import table. It calls every function of the
// public header; the names it references are also compared with the names the
// DLL exports. No C runtime: the exit code is 0, or 1 + the number of the
// first failed check group.
#include "memory/MemoryDll.h"

extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned code);
extern "C" __declspec(dllimport) void* __stdcall SetUnhandledExceptionFilter(void* filter);

namespace m = vesk::orl::memory;

namespace {

bool sinkCalled = false;
void hostSink(bool, const char*) { sinkCalled = true; }

bool sameText(const char* a, const char* b) {
  if (a == nullptr) {
    return false;
  }
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

unsigned headerOf(const void* block) { return static_cast<const unsigned*>(block)[-1]; }

// A fault ends the process with its exception code (non-zero), no debugger.
long __stdcall endWithExceptionCode(void*) { return 1; }  // EXCEPTION_EXECUTE_HANDLER

}  // namespace

extern "C" void __cdecl msvcHostEntry() {
  SetUnhandledExceptionFilter(reinterpret_cast<void*>(&endWithExceptionCode));
  unsigned failed = 0;
  auto check = [&failed](bool ok, unsigned bit) {
    if (!ok) {
      failed |= 1u << bit;
    }
  };

  // Loaded with the process, so this first thread is the pooled one.
  void* block = m::zm_malloc(10, 0);
  check(block != nullptr && headerOf(block) == 58, 0);
  check(m::getSizeOfAllocation(block) == 10, 1);
  m::zm_free(block);
  void* large = m::zm_malloc(200, 0);
  check(large != nullptr && headerOf(large) == 816, 2);
  m::zm_free(large);
  check(m::getCrashLocation() == nullptr, 3);

  char* status = m::getStatus(nullptr);
  check(sameText(status, "Memory.dll Ver:1.01 Date:2005/01/10 - Final"), 4);
  check(m::getStatus("x") == status, 4);
  m::register_err_callback(&hostSink);
  m::set_max_alloc_size(5);
  check(m::get_max_alloc_size() == 5, 5);
  m::reset_max_alloc_size();
  check(m::get_max_alloc_size() == 16777216u, 5);

  check(m::histogramCurrentUsedMemory() == 0 && m::histogramPeakUsedMemory() == 0, 6);
  m::histogramDumpToFile("msvc-host-histogram.txt");
  m::histogramClearPeaks();
  m::histogramClearCurrent();

  // References cross the ABI as pointers.
  int resource = -1;
  m::resourceTraceAllocate(resource, "Textures", 64);
  check(resource == 0, 7);
  int again = -1;
  m::resourceTraceFree(again, "textures", 64);
  check(again == 0, 7);
  int trace = 7;
  m::startMemoryTrace(trace, "frame");
  check(trace == 7, 8);
  m::endMemoryTrace(trace);

  check(m::addMemoryName("textures") == 0, 9);
  check(sameText(m::dump_allocations_to_file("msvc-host-allocations.txt", 0),
                 "no active in final build"),
        10);
  check(sameText(m::dump_active_allocations_to_file("msvc-host-active.txt"),
                 "no active in final build"),
        10);
  check(sameText(m::memoryTraceReport(), "use_traceIdentifiers not enabled"), 11);
  m::memoryTraceReportToFile("msvc-host-trace.txt");
  m::memoryTraceReset();
  m::nextVisualFrame();
  m::nextPhysicFrame();
  m::memory_update_modules("modules");
  m::set_all_allocations_to_zero();

  char text[40];
  for (char& c : text) {
    c = 'Z';
  }
  m::get_callstack_debug_str(text, -1, 3);
  check(sameText(text, "Only available in DEBUG builds") && text[31] == 'Z', 12);

  check(m::get_total_bytes_allocated() == 0, 13);
  check(m::get_accumulated_bytes_allocated() == 0, 13);  // EDX:EAX on 32-bit, RAX on x64
  check(m::get_total_allocation_call_count() == 0, 13);
  check(m::get_accumulated_allocation_call_count() == 0, 13);
  check(!sinkCalled, 14);

  unsigned code = 0;
  for (unsigned bit = 0; bit < 32 && code == 0; ++bit) {
    if ((failed >> bit) & 1u) {
      code = bit + 1;
    }
  }
  ExitProcess(code);
}
