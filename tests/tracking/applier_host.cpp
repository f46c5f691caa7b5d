// A host for the applier's two process-wide faults. "unload": threads still
// allocating when the host returns from main, so the library unloads while
// the applier works. "fork": the host forks with the applier running; each
// side prints what it sees, one fact a line, for the test to compare.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "applier_probe.h"
#include "memory/MemoryDll.h"

namespace mem = vesk::orl::memory;

namespace {

// Pooled and heap blocks from the calling thread, all released again; one
// in two kept until the end of the round, so releases follow allocations.
void churn(int rounds) {
  std::vector<void*> kept;
  for (int i = 0; i < rounds; ++i) {
    kept.push_back(mem::zm_malloc(1 + i % 84, 0));
    mem::zm_free(mem::zm_malloc(200 + i % 3000, 0));
  }
  for (void* block : kept) {
    mem::zm_free(block);
  }
}

int unloadWhileApplying() {
  for (int t = 0; t < 3; ++t) {
    std::thread([] {
      for (;;) {
        churn(2000);
      }
    }).detach();
  }
  for (int frame = 0; frame < 200; ++frame) {
    churn(1000);
    mem::nextVisualFrame();
  }
  std::printf("applier %d\n", applierThreads());
  std::fflush(stdout);
  return 0;  // the workers still allocate while the library unloads
}

int forkWithApplier() {
  const int liveBefore = mem::get_total_allocation_call_count();
  std::vector<void*> held;
  for (int i = 0; i < 3000; ++i) {
    held.push_back(mem::zm_malloc(1 + i % 84, 0));
  }
  std::printf("parent applier %d\n", applierThreads());
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    std::printf("child applier %d\n", applierThreads());
    std::printf("child live %d\n", mem::get_total_allocation_call_count() - liveBefore);
    churn(3000);
    std::printf("child applier after its events %d\n", applierThreads());
    for (void* block : held) {
      mem::zm_free(block);
    }
    std::printf("child live at the end %d\n", mem::get_total_allocation_call_count() - liveBefore);
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  churn(3000);
  for (void* block : held) {
    mem::zm_free(block);
  }
  std::printf("parent live at the end %d\n", mem::get_total_allocation_call_count() - liveBefore);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "unload") == 0) {
    return unloadWhileApplying();
  }
  if (argc == 2 && std::strcmp(argv[1], "fork") == 0) {
    return forkWithApplier();
  }
  std::fprintf(stderr, "usage: %s unload|fork\n", argv[0]);
  return 2;
}
