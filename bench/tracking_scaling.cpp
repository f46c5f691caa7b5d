// Throughput of N threads allocating at once through a MemoryDll build: each
// thread (none of them the loading thread, so the heap path) replaces random
// blocks of a live set of its own, 1..4,096 bytes, for a fixed number of
// steps. Prints the total operations per microsecond of all threads together;
// the same figure for 1 and for 4 threads gives how a build scales.
//   memorydll_tracking_scaling LIB THREADS [STEPS_PER_THREAD]
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "workloads.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIB THREADS [STEPS_PER_THREAD]\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[2]);
  const std::size_t steps = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1'000'000;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr || threads < 1) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  auto m = reinterpret_cast<bench::CalledMalloc>(dlsym(lib, "_ZN4vesk3orl6memory9zm_mallocEji"));
  auto f = reinterpret_cast<bench::CalledFree>(dlsym(lib, "_ZN4vesk3orl6memory7zm_freeEPv"));
  if (m == nullptr || f == nullptr) {
    std::fprintf(stderr, "entry points not found in %s\n", argv[1]);
    return 1;
  }
  constexpr std::size_t kLive = 1024;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  auto worker = [&](int w) {
    bench::Rng rng{static_cast<std::uint64_t>(100 + w)};
    std::vector<void*> live(kLive, nullptr);
    ready.fetch_add(1);
    while (!go.load(std::memory_order_acquire)) {
    }
    for (std::size_t i = 0; i < steps; ++i) {
      const std::uint64_t r = rng.next();
      void*& slot = live[r % kLive];
      if (slot != nullptr) f(slot);
      slot = m(static_cast<unsigned int>(1 + (r >> 32) % 4096), 0);
      static_cast<char*>(slot)[0] = 1;
    }
    for (void* p : live) {
      if (p != nullptr) f(p);
    }
  };
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w) pool.emplace_back(worker, w);
  while (ready.load() != threads) {
  }
  const double t0 = bench::nowNs();
  go.store(true, std::memory_order_release);
  for (auto& t : pool) t.join();
  const double us = (bench::nowNs() - t0) / 1000.0;
  // Each step is one allocation and (after the first round) one release.
  std::printf("result scaling-%d %.3f ops/us\n", threads,
              2.0 * static_cast<double>(steps) * threads / us);
  dlclose(lib);
  return 0;
}
