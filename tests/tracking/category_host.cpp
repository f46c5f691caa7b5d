// Acts out the category plan (category_plan.h): category_host plan. Right
// after the plan's dump frame it asks for a file dump and moves the
// categories file that the dump wrote beside MEMORYDLL_TIMELINE to
// MEMORYDLL_TIMELINE + ".dump.categories"; the library writes the rest at
// unload. category_host many FRAMES: 2,048 resource counters, every one of
// them changed in each of FRAMES frames (counter i holds (f + 1) counts of
// i + 1 bytes at the end of frame f), and one trace identifier whose name
// holds a tab, a line end, a backslash and a control character.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "category_plan.h"
#include "memory/MemoryDll.h"
#include "worker_thread.h"

namespace mem = vesk::orl::memory;
using namespace category_plan;

namespace {

// Each category's blocks from a function of its own, so that each has sites
// of its own.
template <Category>
__attribute__((noinline)) void* allocateFor(std::uint32_t size) {
  void* block = mem::zm_malloc(size, 0);
  __asm__ volatile("" ::: "memory");
  return block;
}
constexpr void* (*kAllocate[kCategories])(std::uint32_t) = {
    allocateFor<kTextures>, allocateFor<kEntities>, allocateFor<kAudio>,
    allocateFor<kGpuTextures>, allocateFor<kSoundBuffers>};

int actOutPlan() {
  memtest::WorkerThread worker;
  for (int c = 0; c < kCategories; ++c) {
    if (!kResource[c]) {
      mem::addMemoryName(kNames[c]);
    }
  }
  int caches[kCategories] = {-1, -1, -1, -1, -1};
  std::vector<void*> blocks[kCategories];
  std::vector<std::uint32_t> counted[kCategories];
  for (int f = 0; f < kFrames; ++f) {
    for (const Step& step : stepsOf(f)) {
      const Category c = step.category;
      int& cache = caches[c];
      if (kResource[c]) {
        for (int i = 0; i < step.allocate; ++i) {
          mem::resourceTraceAllocate(cache, kNames[c], static_cast<int>(step.size));
          counted[c].push_back(step.size);
        }
        for (int i = 0; i < step.release; ++i) {
          mem::resourceTraceFree(cache, kNames[c], static_cast<int>(counted[c].back()));
          counted[c].pop_back();
        }
        continue;
      }
      const auto allocate = [&] {
        if (c == kEntities) {
          mem::startMemoryTrace(caches[kTextures], kNames[kTextures]);
        }
        mem::startMemoryTrace(cache, kNames[c]);
        for (int i = 0; i < step.allocate; ++i) {
          blocks[c].push_back(kAllocate[c](step.size));
        }
        mem::endMemoryTrace(cache);
        if (c == kEntities) {
          mem::endMemoryTrace(caches[kTextures]);
        }
      };
      if (c == kAudio) {
        worker.run(allocate);
      } else {
        allocate();
      }
      for (int i = 0; i < step.release; ++i) {
        mem::zm_free(blocks[c].back());
        blocks[c].pop_back();
      }
    }
    mem::nextVisualFrame();
    if (f == kDumpAfterFrame) {
      const std::string timeline = std::getenv("MEMORYDLL_TIMELINE");
      if (std::string(mem::dump_active_allocations_to_file((timeline + ".leaks").c_str())) !=
              "leak report written" ||
          std::rename((timeline + ".categories").c_str(),
                      (timeline + ".dump.categories").c_str()) != 0) {
        std::fprintf(stderr, "the dump wrote no categories file\n");
        return 1;
      }
    }
  }
  return 0;
}

int changeEveryCounter(int frames) {
  constexpr int kCounters = 2048;
  // A name with what would break the file's lines.
  mem::addMemoryName("tab\there\nline\\back\x01 <i>");
  std::vector<int> caches(kCounters, -1);
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < kCounters; ++i) {
      const std::string name = "counter " + std::to_string(i);
      mem::resourceTraceAllocate(caches[i], name.c_str(), i + 1);
    }
    mem::nextVisualFrame();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "plan") {
    return actOutPlan();
  }
  if (argc == 3 && std::string(argv[1]) == "many") {
    return changeEveryCounter(std::atoi(argv[2]));
  }
  std::fprintf(stderr, "usage: %s plan | %s many FRAMES\n", argv[0], argv[0]);
  return 2;
}
