// One workload against one allocator per process, so allocators never mix.
//
//   memorydll_bench memorydll <path/to/libMemoryDll.so> <workload> [size]
//   memorydll_bench system <workload> [size]
//
// "memorydll" dlopens the library and calls zm_malloc/zm_free through
// dlsym'd pointers from the loading thread, as a host does. "system" calls
// whatever malloc/free the process resolves, so preloading a peer allocator
// selects it. Every request size and order comes from fixed seeds and is made
// before the clock starts, so all allocators see the same traffic and the
// timed part holds allocator work, the writes a host would make and a few
// instructions of loop.
//
// Output: "allocator <object that serves malloc or the library>" then lines
// "result <workload> <value> <unit>".
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The two entry points of the library, by their exported (mangled) names.
constexpr const char* kMallocSymbol = "_ZN4vesk3orl6memory9zm_mallocEji";
constexpr const char* kFreeSymbol = "_ZN4vesk3orl6memory7zm_freeEPv";

using DllMalloc = void* (*)(unsigned int, int);
using DllFree = void (*)(void*);
using SysMalloc = void* (*)(std::size_t);
using SysFree = void (*)(void*);

// Held in globals the optimiser cannot see through, so no call is elided or
// merged whichever allocator stands behind them.
DllMalloc dllMalloc = nullptr;
DllFree dllFree = nullptr;
SysMalloc sysMalloc = nullptr;
SysFree sysFree = nullptr;

struct Dll {
  static void* alloc(std::size_t n) { return dllMalloc(static_cast<unsigned>(n), 0); }
  static void release(void* p) { dllFree(p); }
};
struct Sys {
  static void* alloc(std::size_t n) { return sysMalloc(n); }
  static void release(void* p) { sysFree(p); }
};

// splitmix64: small, fixed across platforms and standard libraries.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  std::uint32_t between(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
};

template <class T>
void shuffle(std::vector<T>& v, Rng& rng) {
  for (std::size_t i = v.size(); i > 1; --i) {
    std::swap(v[i - 1], v[rng.below(static_cast<std::uint32_t>(i))]);
  }
}

#define MEMORYDLL_BENCH_INLINE inline __attribute__((always_inline))

double nowNs() {
  return std::chrono::duration<double, std::nano>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void result(const char* workload, double value, const char* unit) {
  std::printf("result %s %.3f %s\n", workload, value, unit);
  std::fflush(stdout);
}

// A release that first reads the block's first byte and cannot start before
// that read is done, the way a release that reads a header in front of the
// block depends on it. Only the control rows use it: it shows how much of a
// gap to a peer is that one dependent read.
template <class A, bool kReadFirst>
MEMORYDLL_BENCH_INLINE void releaseBlock(char* p) {
  if constexpr (kReadFirst) {
    const char v = *static_cast<volatile char*>(p);
    p += v ^ 1;  // every block's first byte is 1, so this adds 0
  }
  A::release(p);
}

// --- lifo ---------------------------------------------------------------------

template <class A>
__attribute__((noinline)) void lifoLoop(std::size_t pairs, std::size_t size) {
  for (std::size_t i = 0; i < pairs; ++i) {
    A::release(A::alloc(size));
  }
}

template <class A>
double lifo(std::size_t size) {
  constexpr std::size_t kPairs = 20'000'000;
  lifoLoop<A>(100'000, size);
  const double t0 = nowNs();
  lifoLoop<A>(kPairs, size);
  return (nowNs() - t0) / kPairs;
}

// The loops that callgrind counts (--toggle-collect=countedLifo*): named
// apart so that only they, and what they call, are counted.
extern "C" __attribute__((noinline)) void countedLifoDll(std::size_t pairs, std::size_t size) {
  lifoLoop<Dll>(pairs, size);
}
extern "C" __attribute__((noinline)) void countedLifoSys(std::size_t pairs, std::size_t size) {
  lifoLoop<Sys>(pairs, size);
}

// --- batch: 1,000,000 blocks of 1..84 bytes, released in random order ---------

template <class A>
double batch() {
  constexpr std::size_t kBlocks = 1'000'000;
  Rng rng{1};
  std::vector<std::uint8_t> sizes(kBlocks);
  for (auto& s : sizes) s = static_cast<std::uint8_t>(rng.between(1, 84));
  std::vector<std::uint32_t> order(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) order[i] = static_cast<std::uint32_t>(i);
  shuffle(order, rng);
  std::vector<char*> blocks(kBlocks);
  const double t0 = nowNs();
  for (std::size_t i = 0; i < kBlocks; ++i) {
    char* p = static_cast<char*>(A::alloc(sizes[i]));
    p[0] = 1;
    blocks[i] = p;
  }
  for (std::size_t i = 0; i < kBlocks; ++i) A::release(blocks[order[i]]);
  return (nowNs() - t0) / kBlocks;
}

// --- churn: 100,000 live blocks, 5,000,000 random replacements ----------------

template <class A, bool kReadFirst>
double churn() {
  constexpr std::size_t kLive = 100'000;
  constexpr std::size_t kSteps = 5'000'000;
  Rng rng{2};
  std::vector<char*> live(kLive);
  for (auto& p : live) {
    p = static_cast<char*>(A::alloc(rng.between(1, 84)));
    p[0] = 1;
  }
  std::vector<std::uint32_t> slot(kSteps);
  std::vector<std::uint8_t> sizes(kSteps);
  for (std::size_t i = 0; i < kSteps; ++i) {
    slot[i] = rng.below(kLive);
    sizes[i] = static_cast<std::uint8_t>(rng.between(1, 84));
  }
  const double t0 = nowNs();
  for (std::size_t i = 0; i < kSteps; ++i) {
    char*& p = live[slot[i]];
    releaseBlock<A, kReadFirst>(p);
    p = static_cast<char*>(A::alloc(sizes[i]));
    p[0] = 1;
  }
  const double ns = (nowNs() - t0) / kSteps;
  for (char* p : live) A::release(p);
  return ns;
}

// --- frame: 1,000 frames of 2,000 small and 50 medium blocks ------------------
// Each frame makes its blocks in one interleaved sequence and releases them in
// a shuffled order, except 1% of the small ones, which survive kKeepFrames
// frames and are then released at the start of a later frame.

template <class A, bool kReadFirst>
double frame() {
  constexpr std::size_t kFrames = 1'000;
  constexpr std::size_t kSmall = 2'000;
  constexpr std::size_t kMedium = 50;
  constexpr std::size_t kPerFrame = kSmall + kMedium;
  constexpr std::size_t kKept = kSmall / 100;
  constexpr std::size_t kKeepFrames = 64;
  Rng rng{3};
  std::vector<std::uint16_t> sizes(kFrames * kPerFrame);
  std::vector<std::uint16_t> release(kFrames * kPerFrame);  // per frame: a permutation
  std::vector<std::uint8_t> keep(kFrames * kPerFrame, 0);
  std::vector<std::uint16_t> idx(kPerFrame);
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::uint16_t* s = &sizes[f * kPerFrame];
    for (std::size_t i = 0; i < kSmall; ++i) s[i] = static_cast<std::uint16_t>(rng.between(1, 84));
    for (std::size_t i = kSmall; i < kPerFrame; ++i) {
      s[i] = static_cast<std::uint16_t>(rng.between(85, 4096));
    }
    for (std::size_t i = 0; i < kPerFrame; ++i) idx[i] = static_cast<std::uint16_t>(i);
    shuffle(idx, rng);  // the allocation order interleaves small and medium
    std::vector<std::uint16_t> ordered(kPerFrame);
    for (std::size_t i = 0; i < kPerFrame; ++i) ordered[i] = s[idx[i]];
    std::copy(ordered.begin(), ordered.end(), s);
    std::uint8_t* k = &keep[f * kPerFrame];
    for (std::size_t chosen = 0; chosen < kKept;) {
      const std::uint32_t i = rng.below(kPerFrame);
      if (s[i] <= 84 && k[i] == 0) {
        k[i] = 1;
        ++chosen;
      }
    }
    shuffle(idx, rng);
    std::copy(idx.begin(), idx.end(), &release[f * kPerFrame]);
  }
  std::vector<char*> blocks(kPerFrame);
  std::vector<char*> kept(kKeepFrames * kKept, nullptr);
  std::size_t ops = 0;
  const double t0 = nowNs();
  for (std::size_t f = 0; f < kFrames; ++f) {
    const std::uint16_t* s = &sizes[f * kPerFrame];
    const std::uint16_t* r = &release[f * kPerFrame];
    const std::uint8_t* k = &keep[f * kPerFrame];
    char** survivors = &kept[(f % kKeepFrames) * kKept];
    for (std::size_t i = 0; i < kKept; ++i) {
      if (survivors[i] != nullptr) releaseBlock<A, kReadFirst>(survivors[i]);
    }
    for (std::size_t i = 0; i < kPerFrame; ++i) {
      char* p = static_cast<char*>(A::alloc(s[i]));
      p[0] = 1;
      blocks[i] = p;
    }
    std::size_t keptHere = 0;
    for (std::size_t i = 0; i < kPerFrame; ++i) {
      const std::size_t j = r[i];
      if (k[j] != 0) {
        survivors[keptHere++] = blocks[j];
      } else {
        releaseBlock<A, kReadFirst>(blocks[j]);
      }
    }
    ops += kPerFrame;
  }
  const double ns = (nowNs() - t0) / static_cast<double>(ops);
  for (char* p : kept) {
    if (p != nullptr) A::release(p);
  }
  return ns;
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
    auto m = reinterpret_cast<DllMalloc>(dlsym(lib, kMallocSymbol));
    auto f = reinterpret_cast<DllFree>(dlsym(lib, kFreeSymbol));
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
int run(const std::string& workload, std::size_t size, const char* libPath) {
  if (workload == "lifo") {
    result(("lifo-" + std::to_string(size)).c_str(), lifo<A>(size), "ns");
  } else if (workload == "lifo-thread") {
    // The same loop on a thread other than the loading one: the heap path.
    double ns = 0;
    std::thread([&] { ns = lifo<A>(size); }).join();
    result(("lifo-thread-" + std::to_string(size)).c_str(), ns, "ns");
  } else if (workload == "batch") {
    result("batch", batch<A>(), "ns");
  } else if (workload == "churn") {
    result("churn", churn<A, false>(), "ns");
  } else if (workload == "churn-read") {
    result("churn-read", churn<A, true>(), "ns");
  } else if (workload == "frame") {
    result("frame", frame<A, false>(), "ns");
  } else if (workload == "frame-read") {
    result("frame-read", frame<A, true>(), "ns");
  } else if (workload == "memory") {
    result("memory", memory<A>(), "MiB");
  } else if (workload == "count") {
    // Run under callgrind; the figure is the count it collects, not a time.
    lifoLoop<A>(1000, size);
    const char* pairsText = std::getenv("BENCH_PAIRS");
    const std::size_t pairs =
        std::strtoull(pairsText != nullptr ? pairsText : "100000", nullptr, 10);
    if (libPath != nullptr) {
      countedLifoDll(pairs, size);
    } else {
      countedLifoSys(pairs, size);
    }
  } else if (workload == "pool-costs" && libPath != nullptr) {
    poolCosts(libPath);
  } else {
    std::fprintf(stderr, "unknown workload %s\n", workload.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s memorydll <lib> <workload> [size] | system <workload> [size]\n",
                 argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  if (kind == "memorydll" && argc >= 4) {
    const char* path = argv[2];
    const std::string workload = argv[3];
    const std::size_t size = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 20;
    if (workload == "pool-costs") {
      std::printf("allocator %s\n", path);
      return run<Dll>(workload, size, path);
    }
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 2;
    }
    dllMalloc = reinterpret_cast<DllMalloc>(dlsym(lib, kMallocSymbol));
    dllFree = reinterpret_cast<DllFree>(dlsym(lib, kFreeSymbol));
    if (dllMalloc == nullptr || dllFree == nullptr) {
      std::fprintf(stderr, "entry points not found in %s\n", path);
      return 2;
    }
    std::printf("allocator %s\n", path);
    return run<Dll>(workload, size, path);
  }
  if (kind == "system") {
    sysMalloc = reinterpret_cast<SysMalloc>(dlsym(RTLD_DEFAULT, "malloc"));
    sysFree = reinterpret_cast<SysFree>(dlsym(RTLD_DEFAULT, "free"));
    Dl_info info{};
    const bool known = dladdr(reinterpret_cast<void*>(sysMalloc), &info) != 0;
    std::printf("allocator %s\n", known && info.dli_fname ? info.dli_fname : "?");
    const std::string workload = argv[2];
    const std::size_t size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;
    return run<Sys>(workload, size, nullptr);
  }
  std::fprintf(stderr, "unknown allocator kind %s\n", kind.c_str());
  return 2;
}
