// One workload against one allocator per process, so allocators never mix.
//
//   memorydll_bench memorydll <path/to/libMemoryDll.so> <workload> [arg]
//   memorydll_bench ideal <path/to/ideal_pool.so> <workload> [arg]
//   memorydll_bench floor <path/to/format_floor.so> <workload> [arg]
//   memorydll_bench ordered <path/to/ordered_floor.so> <workload> [arg]
//   memorydll_bench system <workload> [arg]
//
// "memorydll" dlopens the library and calls zm_malloc/zm_free through
// dlsym'd pointers from the loading thread, as a host does; "ideal" does the
// same with the reference pool of ideal_pool.cpp, "floor" with the one of
// format_floor.cpp (the ideal plus the block header), "ordered" with the one
// of ordered_floor.cpp (the floor plus the pools' serving order). "system" calls whatever
// malloc/free the process resolves, so preloading a peer allocator selects
// it. The single-thread workloads live in workloads.h, shared with the
// Windows host; the ones here need Linux (threads, /proc, callgrind).
//
// Output: "allocator <object that serves malloc or the library>", "heap
// <object that serves malloc>" (what the library's heap blocks go to, so a
// preloaded runtime heap shows), then lines "result <workload> <value> <unit>".
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "workloads.h"

namespace {

using namespace bench;

// The two entry points of the library, by their exported (mangled) names.
constexpr const char* kMallocSymbol = "_ZN4vesk3orl6memory9zm_mallocEji";
constexpr const char* kFreeSymbol = "_ZN4vesk3orl6memory7zm_freeEPv";

// The loops that callgrind counts (--toggle-collect=countedLifo*): named
// apart so that only they, and what they call, are counted.
extern "C" __attribute__((noinline)) void countedLifoCalled(std::size_t pairs, std::size_t size) {
  lifoLoop<Called>(pairs, size);
}
extern "C" __attribute__((noinline)) void countedLifoSys(std::size_t pairs, std::size_t size) {
  lifoLoop<Sys>(pairs, size);
}

// --- memory: resident bytes added by 1,000,000 blocks of 20 bytes -------------

std::size_t residentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

template <class A>
double memory() {
  constexpr std::size_t kBlocks = 1'000'000;
  std::vector<char*> blocks(kBlocks, nullptr);  // touched before the first reading
  A::release(A::alloc(20));                     // the allocator's own start-up
  const std::size_t before = residentBytes();
  for (auto& p : blocks) {
    p = static_cast<char*>(A::alloc(20));
    std::memset(p, 1, 20);
  }
  const std::size_t after = residentBytes();
  for (char* p : blocks) A::release(p);
  return static_cast<double>(after - before) / (1024.0 * 1024.0);
}

// --- the cost of a pool's first chunk and of a full class adding a pool -------
// Library only: each round loads it afresh so the pools are new.

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void poolCosts(const char* path) {
  constexpr int kRounds = 21;
  constexpr unsigned kChunksOfClass24 = 1'048'576 / 24;
  std::vector<double> first;
  std::vector<double> adding;
  std::vector<void*> blocks(kChunksOfClass24 + 1);
  for (int round = 0; round < kRounds; ++round) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      std::exit(2);
    }
    auto m = reinterpret_cast<CalledMalloc>(dlsym(lib, kMallocSymbol));
    auto f = reinterpret_cast<CalledFree>(dlsym(lib, kFreeSymbol));
    double t0 = nowNs();
    blocks[0] = m(20, 0);
    first.push_back(nowNs() - t0);
    for (unsigned i = 1; i < kChunksOfClass24; ++i) blocks[i] = m(20, 0);
    t0 = nowNs();
    blocks[kChunksOfClass24] = m(20, 0);
    adding.push_back(nowNs() - t0);
    for (void* p : blocks) f(p);
    dlclose(lib);
  }
  result("first-chunk", median(first) / 1000.0, "us");
  result("add-pool", median(adding) / 1000.0, "us");
}

// -----------------------------------------------------------------------------

template <class A>
int run(const std::string& workload, std::size_t arg, const char* libPath) {
  if (runShared<A>(workload.c_str(), arg)) {
  } else if (workload == "lifo-thread") {
    // The same loop on a thread other than the loading one: the heap path.
    double ns = 0;
    std::thread([&] { ns = lifo<A>(arg); }).join();
    result(("lifo-thread-" + std::to_string(arg)).c_str(), ns, "ns");
  } else if (workload == "frame-thread") {
    // Frame with every block a heap block: the pooled path's reference
    // under a tool (AddressSanitizer) that slows the pools and the heap alike.
    double ns = 0;
    std::thread([&] { ns = frame<A, false>(); }).join();
    result("frame-thread", ns, "ns");
  } else if (workload == "memory") {
    result("memory", memory<A>(), "MiB");
  } else if (workload == "count") {
    // Run under callgrind; the figure is the count it collects, not a time.
    lifoLoop<A>(1000, arg);
    const char* pairsText = std::getenv("BENCH_PAIRS");
    const std::size_t pairs =
        std::strtoull(pairsText != nullptr ? pairsText : "100000", nullptr, 10);
    if (calledMalloc != nullptr) {
      countedLifoCalled(pairs, arg);
    } else {
      countedLifoSys(pairs, arg);
    }
  } else if (workload == "pool-costs" && libPath != nullptr) {
    poolCosts(libPath);
  } else {
    std::fprintf(stderr, "unknown workload %s\n", workload.c_str());
    return 2;
  }
  return 0;
}

// The object whose malloc this process resolves: the C library, or a heap
// preloaded in front of it.
const char* mallocOwner() {
  Dl_info info{};
  const bool known = dladdr(dlsym(RTLD_DEFAULT, "malloc"), &info) != 0;
  return known && info.dli_fname != nullptr ? info.dli_fname : "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: %s memorydll|ideal|floor|ordered <lib> <workload> [arg] | system <workload> "
        "[arg]\n",
        argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  // arg: the block size for lifo and count, the live set for churn.
  auto argAt = [&](int i, const std::string& workload) -> std::size_t {
    return argc > i ? std::strtoull(argv[i], nullptr, 10) : defaultArgument(workload);
  };
  const ReferencePool* reference = referencePool(kind);
  if ((kind == "memorydll" || reference != nullptr) && argc >= 4) {
    const char* path = argv[2];
    const std::string workload = argv[3];
    const std::size_t arg = argAt(4, workload);
    if (kind != "memorydll" && (workload == "threads" || workload == "lifo-thread" ||
                                workload == "frame-thread" || workload == "pool-costs")) {
      // Its pools have no owner thread and it has no pools to time.
      std::fprintf(stderr, "the %s pool is single-threaded and has no %s\n", kind.c_str(),
                   workload.c_str());
      return 2;
    }
    std::printf("allocator %s\nheap %s\n", path, mallocOwner());
    if (workload == "pool-costs") {
      return run<Called>(workload, arg, path);
    }
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 2;
    }
    calledMalloc = reinterpret_cast<CalledMalloc>(
        dlsym(lib, reference != nullptr ? reference->mallocName : kMallocSymbol));
    calledFree = reinterpret_cast<CalledFree>(
        dlsym(lib, reference != nullptr ? reference->freeName : kFreeSymbol));
    if (calledMalloc == nullptr || calledFree == nullptr) {
      std::fprintf(stderr, "entry points not found in %s\n", path);
      return 2;
    }
    return run<Called>(workload, arg, path);
  }
  if (kind == "system") {
    sysMalloc = reinterpret_cast<SysMalloc>(dlsym(RTLD_DEFAULT, "malloc"));
    sysFree = reinterpret_cast<SysFree>(dlsym(RTLD_DEFAULT, "free"));
    const char* owner = mallocOwner();
    std::printf("allocator %s\nheap %s\n", owner, owner);
    const std::string workload = argv[2];
    return run<Sys>(workload, argAt(3, workload), nullptr);
  }
  std::fprintf(stderr, "unknown allocator kind %s\n", kind.c_str());
  return 2;
}
