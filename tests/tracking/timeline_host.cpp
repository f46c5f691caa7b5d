// Acts out a timeline plan: timeline_host SEED FRAMES, or timeline_host plan
// TEXT (timeline_plan::parsePlan). Allocations of the plan run on the loading
// thread, or on one worker thread (heap blocks); releases run on the loading
// thread unless the plan names the worker. Right after the plan's dump frame
// it asks for a file dump and moves the files that the dump wrote, the
// timeline and its blocks file, to MEMORYDLL_TIMELINE + ".dump" and
// ".dump.blocks", keeping the leak report as MEMORYDLL_TIMELINE + ".leaks";
// the rest of the blocks stay until unload.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "memory/MemoryDll.h"
#include "timeline_plan.h"
#include "worker_thread.h"

namespace mem = vesk::orl::memory;
using timeline_plan::Op;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SEED FRAMES | %s plan TEXT\n", argv[0], argv[0]);
    return 2;
  }
  const timeline_plan::Plan plan =
      std::string(argv[1]) == "plan"
          ? timeline_plan::parsePlan(argv[2])
          : timeline_plan::makePlan(std::strtoull(argv[1], nullptr, 10), std::atoi(argv[2]));
  memtest::WorkerThread worker;
  std::vector<void*> live;
  int traceIndex = -1;
  const auto release = [&live](std::uint32_t victim) {
    mem::zm_free(live[victim]);
    live[victim] = live.back();
    live.pop_back();
  };
  for (std::size_t f = 0; f < plan.frames.size(); ++f) {
    for (const Op& op : plan.frames[f]) {
      switch (op.kind) {
        case Op::Allocate:
          live.push_back(mem::zm_malloc(op.size, 0));
          break;
        case Op::AllocateOnWorker:
          worker.run([&live, &op] { live.push_back(mem::zm_malloc(op.size, 0)); });
          break;
        case Op::Release:
          release(op.victim);
          break;
        case Op::ReleaseOnWorker:
          worker.run([&release, &op] { release(op.victim); });
          break;
        case Op::PhysicFrame:
          mem::nextPhysicFrame();
          break;
        case Op::ClearAccumulated:
          mem::set_all_allocations_to_zero();
          break;
        case Op::StartTrace:
          mem::startMemoryTrace(traceIndex, "blocks.traced");
          break;
        case Op::EndTrace:
          mem::endMemoryTrace(traceIndex);
          break;
        case Op::TraceReset:
          mem::memoryTraceReset();
          break;
      }
    }
    mem::nextVisualFrame();
    if (static_cast<int>(f) == plan.dumpAfterFrame) {
      const std::string timeline = std::getenv("MEMORYDLL_TIMELINE");
      const std::string report = timeline + ".leaks";
      if (std::string(mem::dump_active_allocations_to_file(report.c_str())) !=
              "leak report written" ||
          std::rename(timeline.c_str(), (timeline + ".dump").c_str()) != 0 ||
          std::rename((timeline + ".blocks").c_str(), (timeline + ".dump.blocks").c_str()) != 0) {
        std::fprintf(stderr, "the dump wrote no timeline or no blocks file\n");
        return 1;
      }
    }
  }
  return 0;
}
