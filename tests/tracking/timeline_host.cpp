// Acts out a timeline plan: timeline_host SEED FRAMES. Allocations of the
// plan run on the loading thread, or on a second thread (heap blocks); all
// releases run on the loading thread. Right after the plan's dump frame it
// asks for a file dump and moves the timeline file that the dump wrote to
// MEMORYDLL_TIMELINE + ".dump"; the rest of the blocks stay until unload.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "memory/MemoryDll.h"
#include "timeline_plan.h"

namespace mem = vesk::orl::memory;
using timeline_plan::Op;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SEED FRAMES\n", argv[0]);
    return 2;
  }
  const timeline_plan::Plan plan =
      timeline_plan::makePlan(std::strtoull(argv[1], nullptr, 10), std::atoi(argv[2]));
  std::vector<void*> live;
  for (std::size_t f = 0; f < plan.frames.size(); ++f) {
    for (const Op& op : plan.frames[f]) {
      switch (op.kind) {
        case Op::Allocate:
          live.push_back(mem::zm_malloc(op.size, 0));
          break;
        case Op::AllocateOnWorker:
          std::thread([&live, &op] { live.push_back(mem::zm_malloc(op.size, 0)); }).join();
          break;
        case Op::Release:
          mem::zm_free(live[op.victim]);
          live[op.victim] = live.back();
          live.pop_back();
          break;
        case Op::PhysicFrame:
          mem::nextPhysicFrame();
          break;
      }
    }
    mem::nextVisualFrame();
    if (static_cast<int>(f) == plan.dumpAfterFrame) {
      const std::string timeline = std::getenv("MEMORYDLL_TIMELINE");
      const std::string report = timeline + ".leaks";
      if (std::string(mem::dump_active_allocations_to_file(report.c_str())) !=
              "leak report written" ||
          std::rename(timeline.c_str(), (timeline + ".dump").c_str()) != 0) {
        std::fprintf(stderr, "the dump wrote no timeline\n");
        return 1;
      }
      std::remove(report.c_str());
    }
  }
  return 0;
}
