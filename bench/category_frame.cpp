// What the categories cost a frame with many identifiers: the tracking
// library loaded at run time with 2,048 trace identifiers and 2,048 resource
// counters registered, then frames in each of which 100 of them change (50
// trace identifiers take a block under their name and release the one of the
// frame before, of another size; 50 resource counters count more), beside
// 2,000 short-lived blocks. Prints the medians, lowest and highest of the
// whole frame and of its nextVisualFrame call, in milliseconds; the first
// frames, which grow the tables, are left out. Run against a tracking build
// without the categories, the difference is what they add.
//
//   category_frame LIB [FRAMES]
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Malloc = void* (*)(unsigned int, int);
using Free = void (*)(void*);
using Frame = void (*)();
using AddName = int (*)(const char*);
using StartTrace = void (*)(int&, const char*);
using EndTrace = void (*)(int);
using Resource = void (*)(int&, const char*, int);

constexpr int kIdentifiers = 2048;
constexpr int kChangedOfEachKind = 50;
constexpr int kPairsPerFrame = 2000;
constexpr int kWarmFrames = 20;

double nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void printResult(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("result %s %.4f ms (min %.4f, max %.4f)\n", name, v[v.size() / 2], v.front(),
              v.back());
}

template <typename F>
F symbol(void* lib, const char* name) {
  void* found = dlsym(lib, name);
  if (found == nullptr) {
    std::fprintf(stderr, "no %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F>(found);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIB [FRAMES]\n", argv[0]);
    return 2;
  }
  const int frames = argc > 2 ? std::atoi(argv[2]) : 2000;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const auto zmMalloc = symbol<Malloc>(lib, "_ZN4vesk3orl6memory9zm_mallocEji");
  const auto zmFree = symbol<Free>(lib, "_ZN4vesk3orl6memory7zm_freeEPv");
  const auto nextVisualFrame = symbol<Frame>(lib, "_ZN4vesk3orl6memory15nextVisualFrameEv");
  const auto addName = symbol<AddName>(lib, "_ZN4vesk3orl6memory13addMemoryNameEPKc");
  const auto startTrace = symbol<StartTrace>(lib, "_ZN4vesk3orl6memory16startMemoryTraceERiPKc");
  const auto endTrace = symbol<EndTrace>(lib, "_ZN4vesk3orl6memory14endMemoryTraceEi");
  const auto allocateResource =
      symbol<Resource>(lib, "_ZN4vesk3orl6memory21resourceTraceAllocateERiPKci");
  std::vector<std::string> traceNames;
  std::vector<std::string> resourceNames;
  std::vector<int> traceCaches(kIdentifiers, -1);
  std::vector<int> resourceCaches(kIdentifiers, -1);
  for (int i = 0; i < kIdentifiers; ++i) {
    traceNames.push_back("subsystem/" + std::to_string(i));
    resourceNames.push_back("gpu/" + std::to_string(i));
    traceCaches[i] = addName(traceNames[i].c_str());
    allocateResource(resourceCaches[i], resourceNames[i].c_str(), 4096);
  }
  // The identifiers that change, spread over the registries.
  const auto changed = [](int k) { return (k * 41) % kIdentifiers; };
  std::vector<void*> traced(kChangedOfEachKind, nullptr);
  std::vector<void*> churn(kPairsPerFrame);
  std::vector<double> whole;
  std::vector<double> frameChange;
  unsigned seed = 1;
  for (int f = 0; f < frames + kWarmFrames; ++f) {
    const double t0 = nowMs();
    for (int k = 0; k < kChangedOfEachKind; ++k) {
      const int t = changed(k);
      startTrace(traceCaches[t], traceNames[t].c_str());
      void* block = zmMalloc(64 + static_cast<unsigned>(k + (f % 2) * 8), 0);
      endTrace(traceCaches[t]);
      if (traced[k] != nullptr) {
        zmFree(traced[k]);
      }
      traced[k] = block;
      const int r = changed(k + kChangedOfEachKind);
      allocateResource(resourceCaches[r], resourceNames[r].c_str(), 100 + f % 7);
    }
    for (int i = 0; i < kPairsPerFrame; ++i) {
      seed = seed * 1103515245u + 12345u;
      churn[i] = zmMalloc(8 + (seed >> 8) % 120, 0);
    }
    for (void* block : churn) {
      zmFree(block);
    }
    const double t1 = nowMs();
    nextVisualFrame();
    const double t2 = nowMs();
    if (f >= kWarmFrames) {
      whole.push_back(t2 - t0);
      frameChange.push_back(t2 - t1);
    }
  }
  printResult("category-frame", whole);
  printResult("category-frame-change", frameChange);
  for (void* block : traced) {
    zmFree(block);
  }
  return 0;
}
