// What the frame that takes a snapshot costs the host's thread: the tracking
// library loaded at run time with 10,000 sites (400 functions, each at 25
// stack depths) holding 100,000 live blocks, then rounds of 10 frames of
// 2,000 short-lived blocks each, MEMORYDLL_SNAPSHOT_EVERY=10, so the last
// frame of each round takes one. Between rounds the writer is given time to
// finish. Prints each round's frame before the snapshot and the snapshot
// frame (the work and nextVisualFrame), in milliseconds, and their medians.
//
//   snapshot_frame LIB DIR [ROUNDS]
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Malloc = void* (*)(unsigned int, int);
using Free = void (*)(void*);
using Frame = void (*)();
Malloc zmMalloc = nullptr;
Free zmFree = nullptr;

constexpr int kFunctions = 400;
constexpr int kDepths = 25;
constexpr int kBlocksPerSite = 10;
constexpr int kFramesPerRound = 10;
constexpr int kPairsPerFrame = 2000;

// Function N at depth D is a stack of its own: a site.
template <int N>
__attribute__((noinline)) void* allocateAt(int depth, unsigned size) {
  if (depth == 0) {
    return zmMalloc(size, 0);
  }
  void* block = allocateAt<N>(depth - 1, size);
  asm volatile("" ::: "memory");  // no tail call: each level keeps its frame
  return block;
}

template <int... N>
constexpr auto functionTable(std::integer_sequence<int, N...>) {
  return std::array<void* (*)(int, unsigned), sizeof...(N)>{&allocateAt<N>...};
}
constexpr auto kSites = functionTable(std::make_integer_sequence<int, kFunctions>{});

double nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIB DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
  setenv("MEMORYDLL_SNAPSHOT_DIR", argv[2], 1);
  setenv("MEMORYDLL_SNAPSHOT_EVERY", std::to_string(kFramesPerRound).c_str(), 1);
  setenv("MEMORYDLL_SNAPSHOT_KEEP", "2", 1);
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  zmMalloc = reinterpret_cast<Malloc>(dlsym(lib, "_ZN4vesk3orl6memory9zm_mallocEji"));
  zmFree = reinterpret_cast<Free>(dlsym(lib, "_ZN4vesk3orl6memory7zm_freeEPv"));
  auto nextVisualFrame =
      reinterpret_cast<Frame>(dlsym(lib, "_ZN4vesk3orl6memory15nextVisualFrameEv"));
  std::vector<void*> live;
  live.reserve(kFunctions * kDepths * kBlocksPerSite);
  for (int b = 0; b < kBlocksPerSite; ++b) {
    for (int f = 0; f < kFunctions; ++f) {
      for (int d = 0; d < kDepths; ++d) {
        live.push_back(kSites[f](d, static_cast<unsigned>(16 + (f * 7 + d * 3 + b) % 200)));
      }
    }
  }
  std::vector<double> before;
  std::vector<double> taking;
  std::vector<void*> frameBlocks(kPairsPerFrame);
  unsigned seed = 1;
  for (int r = 0; r < rounds; ++r) {
    // The writer finishes the previous snapshot meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for (int f = 0; f < kFramesPerRound; ++f) {
      const double t0 = nowMs();
      for (int i = 0; i < kPairsPerFrame; ++i) {
        seed = seed * 1103515245u + 12345u;
        frameBlocks[i] = kSites[seed % 16](static_cast<int>(seed >> 28), 8 + (seed >> 8) % 120);
      }
      for (void* block : frameBlocks) {
        zmFree(block);
      }
      nextVisualFrame();
      const double spent = nowMs() - t0;
      if (f == kFramesPerRound - 2) {
        before.push_back(spent);
      } else if (f == kFramesPerRound - 1) {
        taking.push_back(spent);
      }
    }
    std::printf("round %d: frame before %.3f ms, snapshot frame %.3f ms\n", r + 1, before.back(),
                taking.back());
  }
  // The first round's buffers for the copy are new; the rest reuse them.
  std::vector<double> steadyBefore(before.begin() + 1, before.end());
  std::vector<double> steadyTaking(taking.begin() + 1, taking.end());
  std::vector<double> added;
  for (std::size_t i = 0; i < steadyBefore.size(); ++i) {
    added.push_back(steadyTaking[i] - steadyBefore[i]);
  }
  std::printf("result snapshot-frame-before %.3f ms (min %.3f, max %.3f)\n", median(steadyBefore),
              *std::min_element(steadyBefore.begin(), steadyBefore.end()),
              *std::max_element(steadyBefore.begin(), steadyBefore.end()));
  std::printf("result snapshot-frame %.3f ms (min %.3f, max %.3f)\n", median(steadyTaking),
              *std::min_element(steadyTaking.begin(), steadyTaking.end()),
              *std::max_element(steadyTaking.begin(), steadyTaking.end()));
  std::printf("result snapshot-frame-added %.3f ms (min %.3f, max %.3f; first round %.3f)\n",
              median(added), *std::min_element(added.begin(), added.end()),
              *std::max_element(added.begin(), added.end()), taking[0] - before[0]);
  for (void* block : live) {
    zmFree(block);
  }
  return 0;
}
