// The Windows benchmark host, built for 32-bit x86 and for x64: one workload
// against one allocator per process, run under Wine by tools/bench.sh --windows.
//
//   memorydll_bench_win memorydll MemoryDll.dll <workload> [arg]
//   memorydll_bench_win ideal ideal_pool.dll <workload> [arg]
//   memorydll_bench_win floor format_floor.dll <workload> [arg]
//   memorydll_bench_win ordered ordered_floor.dll <workload> [arg]
//   memorydll_bench_win minimal minimal_pool.dll <workload> [arg]
//   memorydll_bench_win crt <workload> [arg]
//
// "memorydll" loads the DLL with LoadLibraryA and takes zm_malloc/zm_free by
// their MSVC-decorated names with GetProcAddress, as a host built with MSVC
// does; the loading thread is this one, so sizes up to 84 bytes are pooled.
// "minimal" loads minimal_pool.dll the same way, by the same decorated names.
// "ideal", "floor" and "ordered" do the same with the reference pools. "crt" calls the C runtime's
// malloc/free (msvcrt, which under Wine is Wine's heap). The workloads are
// those of workloads.h, shared with the Linux host.
//
// Output: "allocator <module that serves the calls>" then lines
// "result <workload> <value> <unit>".
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "workloads.h"

namespace {

using namespace bench;

// On x64 the pointers carry the 64-bit marker E.
#if defined(_WIN64)
constexpr const char* kMallocName = "?zm_malloc@memory@orl@vesk@@YAPEAXIH@Z";
constexpr const char* kFreeName = "?zm_free@memory@orl@vesk@@YAXPEAX@Z";
#else
constexpr const char* kMallocName = "?zm_malloc@memory@orl@vesk@@YAPAXIH@Z";
constexpr const char* kFreeName = "?zm_free@memory@orl@vesk@@YAXPAX@Z";
#endif

void printServingModule(const void* function) {
  HMODULE module = nullptr;
  char path[MAX_PATH] = "?";
  if (::GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<const char*>(function), &module)) {
    ::GetModuleFileNameA(module, path, sizeof path);
  }
  std::printf("allocator %s\n", path);
}

std::size_t argument(int argc, char** argv, int i, const std::string& workload) {
  return argc > i ? std::strtoul(argv[i], nullptr, 10) : defaultArgument(workload);
}

template <class A>
int run(const std::string& workload, std::size_t arg) {
  if (!runShared<A>(workload.c_str(), arg)) {
    std::fprintf(stderr, "unknown workload %s\n", workload.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  const ReferencePool* reference = referencePool(kind);
  if ((kind == "memorydll" || kind == "minimal" || reference != nullptr) && argc >= 4) {
    HMODULE dll = ::LoadLibraryA(argv[2]);
    if (dll == nullptr) {
      std::fprintf(stderr, "cannot load %s (error %lu)\n", argv[2], ::GetLastError());
      return 2;
    }
    calledMalloc = reinterpret_cast<CalledMalloc>(reinterpret_cast<void*>(
        ::GetProcAddress(dll, reference != nullptr ? reference->mallocName : kMallocName)));
    calledFree = reinterpret_cast<CalledFree>(reinterpret_cast<void*>(
        ::GetProcAddress(dll, reference != nullptr ? reference->freeName : kFreeName)));
    if (calledMalloc == nullptr || calledFree == nullptr) {
      std::fprintf(stderr, "entry points not found in %s\n", argv[2]);
      return 2;
    }
    printServingModule(reinterpret_cast<const void*>(calledMalloc));
    const std::string workload = argv[3];
    return run<Called>(workload, argument(argc, argv, 4, workload));
  }
  if (kind == "crt" && argc >= 3) {
    // msvcrt's own entry points, not the import thunks of this program.
    HMODULE crt = ::GetModuleHandleA("msvcrt.dll");
    sysMalloc =
        reinterpret_cast<SysMalloc>(reinterpret_cast<void*>(::GetProcAddress(crt, "malloc")));
    sysFree = reinterpret_cast<SysFree>(reinterpret_cast<void*>(::GetProcAddress(crt, "free")));
    if (sysMalloc == nullptr || sysFree == nullptr) {
      std::fprintf(stderr, "msvcrt's malloc/free not found\n");
      return 2;
    }
    printServingModule(reinterpret_cast<const void*>(sysMalloc));
    const std::string workload = argv[2];
    return run<Sys>(workload, argument(argc, argv, 3, workload));
  }
  std::fprintf(stderr,
               "usage: %s memorydll|ideal|floor|ordered <dll> <workload> [arg] | crt <workload> "
               "[arg]\n",
               argv[0]);
  return 2;
}
