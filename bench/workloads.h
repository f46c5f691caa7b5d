// The workloads, shared by the Linux benchmark host and the
// 32-bit Windows one so that both time exactly the same traffic.
//
// Every request size and order comes from fixed seeds and is made before the
// clock starts, so all allocators see the same traffic and the timed part
// holds allocator work, the writes a host would make and a few instructions
// of loop. An allocator is a type with static alloc(size) and release(p).
#ifndef MEMORYDLL_BENCH_WORKLOADS_H
#define MEMORYDLL_BENCH_WORKLOADS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The library's entry points and the ideal pool's share this shape.
using CalledMalloc = void* (*)(unsigned int, int);
using CalledFree = void (*)(void*);
using SysMalloc = void* (*)(std::size_t);
using SysFree = void (*)(void*);

// The reference pools (ideal_pool.cpp, format_floor.cpp, ordered_floor.cpp)
// by the kind that names them on a host's command line, with the names of
// their entry points.
struct ReferencePool {
  const char* kind;
  const char* mallocName;
  const char* freeName;
};
inline constexpr ReferencePool kReferencePools[] = {
    {"ideal", "ideal_malloc", "ideal_free"},
    {"floor", "floor_malloc", "floor_free"},
    {"ordered", "ordered_malloc", "ordered_free"},
};

// Null for a kind that names none of them.
inline const ReferencePool* referencePool(const std::string& kind) {
  for (const ReferencePool& r : kReferencePools) {
    if (kind == r.kind) return &r;
  }
  return nullptr;
}

// Held in variables the optimiser cannot see through, so no call is elided or
// merged whichever allocator stands behind them.
inline CalledMalloc calledMalloc = nullptr;
inline CalledFree calledFree = nullptr;
inline SysMalloc sysMalloc = nullptr;
inline SysFree sysFree = nullptr;

// A library loaded at run time and called through pointers, as a host does.
struct Called {
  static void* alloc(std::size_t n) { return calledMalloc(static_cast<unsigned>(n), 0); }
  static void release(void* p) { calledFree(p); }
};
// Whatever malloc/free the process resolves.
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

inline double nowNs() {
  return std::chrono::duration<double, std::nano>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void result(const char* workload, double value, const char* unit) {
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

// --- churn: a live set of blocks of 1..84 bytes, 5,000,000 random replacements -

inline constexpr std::size_t kChurnLive = 100'000;

// A live set of blocks of 1..84 bytes and a plan of replacements: which slot,
// and the size of its new block.
struct Churn {
  std::vector<char*> live;
  std::vector<std::uint32_t> slot;
  std::vector<std::uint8_t> sizes;

  template <class A>
  static Churn make(std::size_t liveBlocks, std::size_t steps, std::uint64_t seed) {
    Rng rng{seed};
    Churn c;
    c.live.resize(liveBlocks);
    for (auto& p : c.live) {
      p = static_cast<char*>(A::alloc(rng.between(1, 84)));
      p[0] = 1;
    }
    c.slot.resize(steps);
    c.sizes.resize(steps);
    for (std::size_t i = 0; i < steps; ++i) {
      c.slot[i] = rng.below(static_cast<std::uint32_t>(liveBlocks));
      c.sizes[i] = static_cast<std::uint8_t>(rng.between(1, 84));
    }
    return c;
  }

  template <class A, bool kReadFirst>
  MEMORYDLL_BENCH_INLINE void step(std::size_t i) {
    char*& p = live[slot[i]];
    releaseBlock<A, kReadFirst>(p);
    p = static_cast<char*>(A::alloc(sizes[i]));
    p[0] = 1;
  }

  template <class A>
  void releaseAll() {
    for (char* p : live) A::release(p);
  }
};

template <class A, bool kReadFirst>
double churn(std::size_t liveBlocks) {
  constexpr std::size_t kSteps = 5'000'000;
  Churn c = Churn::make<A>(liveBlocks, kSteps, 2);
  const double t0 = nowNs();
  for (std::size_t i = 0; i < kSteps; ++i) c.step<A, kReadFirst>(i);
  const double ns = (nowNs() - t0) / kSteps;
  c.releaseAll<A>();
  return ns;
}

// --- frame: 1,000 frames of 2,000 small and 50 medium blocks ------------------
// Each frame makes its blocks in one interleaved sequence and releases them in
// a shuffled order, except 1% of the small ones, which survive kKeepFrames
// frames and are then released at the start of a later frame. Without the
// medium blocks (kMedium 0) it times the pooled part alone, apart from the
// heap that serves the medium ones.

template <class A, bool kReadFirst, std::size_t kMedium = 50>
double frame() {
  constexpr std::size_t kFrames = 1'000;
  constexpr std::size_t kSmall = 2'000;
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

// --- threads: the loading thread's pooled traffic beside 4 workers' heap traffic
// The loading thread replaces random blocks of a live set of 10,000 blocks of
// 1..84 bytes (MemoryDll's pooled path) until the workers are done. Each of 4
// workers makes 1,000,000 blocks, half of 1..84 and half of 85..4,096 bytes
// (the heap path: not the loading thread), keeps 1,024 of them live and hands
// one in four to the next worker, which releases it. Two figures: the loading
// thread's time per op, and the workers' wall time per op of all four (the
// inverse of their combined throughput).

// One producer, one consumer.
class HandOff {
 public:
  bool push(char* p) {
    const std::size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) == kSlots) return false;
    slots_[t % kSlots] = p;
    tail_.store(t + 1, std::memory_order_release);
    return true;
  }
  char* pop() {
    const std::size_t h = head_.load(std::memory_order_relaxed);
    if (h == tail_.load(std::memory_order_acquire)) return nullptr;
    char* p = slots_[h % kSlots];
    head_.store(h + 1, std::memory_order_release);
    return p;
  }

 private:
  static constexpr std::size_t kSlots = 1024;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) char* slots_[kSlots] = {};
};

template <class A>
void threads() {
  constexpr int kWorkers = 4;
  constexpr std::size_t kWorkerSteps = 1'000'000;
  constexpr std::size_t kWorkerLive = 1024;
  constexpr std::size_t kMainLive = 10'000;
  constexpr std::size_t kMainPlan = std::size_t{1} << 20;  // steps before the plan repeats

  struct Plan {
    std::vector<std::uint16_t> sizes;
    std::vector<std::uint16_t> slot;
    std::vector<std::uint8_t> handOff;
  };
  std::vector<Plan> plans(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    Rng rng{static_cast<std::uint64_t>(10 + w)};
    Plan& plan = plans[w];
    plan.sizes.resize(kWorkerSteps);
    plan.slot.resize(kWorkerSteps);
    plan.handOff.resize(kWorkerSteps);
    for (std::size_t i = 0; i < kWorkerSteps; ++i) {
      plan.sizes[i] = static_cast<std::uint16_t>(rng.below(2) != 0 ? rng.between(1, 84)
                                                                   : rng.between(85, 4096));
      plan.slot[i] = static_cast<std::uint16_t>(rng.below(kWorkerLive));
      plan.handOff[i] = rng.below(4) == 0 ? 1 : 0;
    }
  }
  Churn loading = Churn::make<A>(kMainLive, kMainPlan, 4);

  std::vector<HandOff> inbox(kWorkers);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> pushing{kWorkers};
  std::atomic<int> finished{0};
  std::atomic<bool> stop{false};
  double t0 = 0;
  double workersEnd = 0;

  auto worker = [&](int w) {
    const Plan& plan = plans[w];
    HandOff& in = inbox[w];
    HandOff& out = inbox[(w + 1) % kWorkers];
    std::vector<char*> live(kWorkerLive, nullptr);
    auto drain = [&] {
      while (char* p = in.pop()) A::release(p);
    };
    ready.fetch_add(1);
    while (!go.load(std::memory_order_acquire)) {
    }
    for (std::size_t i = 0; i < kWorkerSteps; ++i) {
      char* p = static_cast<char*>(A::alloc(plan.sizes[i]));
      p[0] = 1;
      if (plan.handOff[i] != 0) {
        while (!out.push(p)) drain();
      } else {
        char*& slot = live[plan.slot[i]];
        if (slot != nullptr) A::release(slot);
        slot = p;
      }
      drain();
    }
    pushing.fetch_sub(1);
    while (pushing.load() != 0) drain();
    drain();
    if (finished.fetch_add(1) == kWorkers - 1) {
      workersEnd = nowNs();
      stop.store(true, std::memory_order_release);
    }
    for (char* p : live) {
      if (p != nullptr) A::release(p);
    }
  };

  std::vector<std::thread> pool;
  for (int w = 0; w < kWorkers; ++w) pool.emplace_back(worker, w);
  while (ready.load() != kWorkers) {
  }
  t0 = nowNs();
  go.store(true, std::memory_order_release);
  std::size_t ops = 0;
  while (!stop.load(std::memory_order_acquire)) {
    for (std::size_t k = 0; k < 256; ++k, ++ops) loading.step<A, false>(ops & (kMainPlan - 1));
  }
  const double mainNs = (nowNs() - t0) / static_cast<double>(ops);
  for (auto& t : pool) t.join();
  loading.releaseAll<A>();
  result("threads-main", mainNs, "ns");
  result("threads-workers", (workersEnd - t0) / (kWorkers * kWorkerSteps), "ns");
}

// The argument a workload takes when none is given: lifo's block size is 20
// bytes, churn's 0 stands for its standard live set.
inline std::size_t defaultArgument(const std::string& workload) {
  return workload.rfind("churn", 0) == 0 ? 0 : 20;
}

// The workloads both hosts run, by name: true when `workload` was one of them.
// `arg` is the block size for lifo and the live-set size for churn (0: the
// default).
template <class A>
bool runShared(const char* workload, std::size_t arg) {
  const std::string name = workload;
  char label[64];
  if (name == "threads") {
    threads<A>();
  } else if (name == "lifo") {
    std::snprintf(label, sizeof label, "lifo-%lu", static_cast<unsigned long>(arg));
    result(label, lifo<A>(arg), "ns");
  } else if (name == "batch") {
    result("batch", batch<A>(), "ns");
  } else if (name == "churn" || name == "churn-read") {
    const std::size_t live = arg != 0 ? arg : kChurnLive;
    std::snprintf(label, sizeof label, "%s-%lu", workload, static_cast<unsigned long>(live));
    result(label, name == "churn" ? churn<A, false>(live) : churn<A, true>(live), "ns");
  } else if (name == "frame") {
    result("frame", frame<A, false>(), "ns");
  } else if (name == "frame-read") {
    result("frame-read", frame<A, true>(), "ns");
  } else if (name == "frame-pooled") {
    result("frame-pooled", frame<A, false, 0>(), "ns");
  } else {
    return false;
  }
  return true;
}

}  // namespace bench

#endif  // MEMORYDLL_BENCH_WORKLOADS_H
