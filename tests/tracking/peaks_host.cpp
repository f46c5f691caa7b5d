// Two worker threads that move one site and one trace identifier: first in
// turns, then, once the frame's hand-overs are spent, within one drain, so
// that the site's and the identifier's peaks are a bound. Writes the leak
// report to LEAKS and the trace report to TRACES.
#include <cstdio>
#include <cstring>
#include <vector>

#include "memory/MemoryDll.h"
#include "worker_thread.h"

namespace mem = vesk::orl::memory;

namespace {

int workers = -1;

// Run by one closure on both threads: their blocks share one stack.
void moveTheSite(int keep) {
  int index = workers;
  mem::startMemoryTrace(index, nullptr);
  std::vector<void*> blocks;
  for (int i = 0; i < 5; ++i) {
    blocks.push_back(mem::zm_malloc(3000, 0));
  }
  for (std::size_t i = static_cast<std::size_t>(keep); i < blocks.size(); ++i) {
    mem::zm_free(blocks[i]);
  }
  mem::endMemoryTrace(index);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LEAKS TRACES\n", argv[0]);
    return 2;
  }
  mem::startMemoryTrace(workers, "workers");
  mem::endMemoryTrace(workers);
  memtest::WorkerThread first;
  memtest::WorkerThread second;
  mem::nextVisualFrame();
  for (int i = 0; i < 70; ++i) {
    (i % 2 == 0 ? first : second).run([] { mem::zm_free(mem::zm_malloc(2200, 0)); });
  }
  int keep = 0;
  const auto task = [&keep] { moveTheSite(keep); };
  first.run(task);
  keep = 1;
  second.run(task);
  const char* answer = mem::dump_active_allocations_to_file(argv[1]);
  mem::memoryTraceReportToFile(argv[2]);
  return std::strcmp(answer, "leak report written") == 0 ? 0 : 1;
}
