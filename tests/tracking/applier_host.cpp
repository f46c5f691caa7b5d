// A host for the applier's process-wide faults. "unload": threads still
// allocating when the host returns from main, so the library unloads while
// the applier works. "fork": the host forks with the applier running; each
// side prints what it sees, one fact a line, for the test to compare.
// "forks N": N forks while other threads grow the per-block tables; each
// child allocates, releases the workers' blocks, reads the totals and the
// histogram and exits through exit(), the last one after its parent.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

constexpr int kGrowers = 4;
constexpr int kGrowerSlots = 1 << 17;
std::atomic<void*> grown[kGrowers][kGrowerSlots];
std::atomic<bool> growing{true};
std::atomic<unsigned long> grownBlocks{0};

// Ever more live heap blocks over ever more megabytes: every shard's table
// keeps growing, under its lock, while the forks happen.
void grow(int worker) {
  for (int round = 0; growing.load(); ++round) {
    for (int i = 0; i < kGrowerSlots && growing.load(); ++i) {
      void* old = grown[worker][i].exchange(mem::zm_malloc(100 + (i * 7 + round) % 900, 0));
      grownBlocks.fetch_add(1, std::memory_order_relaxed);
      if (old != nullptr) {
        mem::zm_free(old);
      }
    }
  }
}

// In a child: its own blocks, then some of the growers' (their shards are
// the ones held at the fork), the locked readers, and exit(), which unloads.
[[noreturn]] void childWork(int number, int parentDone) {
  ::alarm(10);  // a child left spinning on a lock is killed, and counted
  std::vector<void*> own;
  for (int i = 0; i < 2000; ++i) {
    own.push_back(mem::zm_malloc(1 + i % 5000, 0));
  }
  for (int w = 0; w < kGrowers; ++w) {
    for (int i = number * 97 % 1000; i < kGrowerSlots; i += 1000) {
      mem::zm_free(grown[w][i].exchange(nullptr));
    }
  }
  for (void* block : own) {
    mem::zm_free(block);
  }
  // The child's own leak, which its report shows and its parent's must not.
  for (int i = 0; i < 555; ++i) {
    mem::zm_malloc(55, 0);
  }
  if (mem::get_total_allocation_call_count() < 555 || mem::histogramCurrentUsedMemory() == 0) {
    ::_exit(4);
  }
  if (parentDone >= 0) {
    // The last child outlives its parent: the pipe ends when the parent does.
    char byte = 0;
    while (::read(parentDone, &byte, 1) > 0) {
    }
  }
  std::exit(0);
}

int forkWhileGrowing(int forks) {
  std::vector<std::thread> growers;
  for (int w = 0; w < kGrowers; ++w) {
    growers.emplace_back(grow, w);
  }
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) {
    return 2;
  }
  int hung = 0;
  int failed = 0;
  for (int n = 0; n < forks; ++n) {
    // Each fork lands while the growers are at work: after some blocks of
    // theirs since the fork before.
    const unsigned long before = grownBlocks.load();
    while (grownBlocks.load() - before < 256) {
      std::this_thread::yield();
    }
    const bool last = n + 1 == forks;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeEnds[1]);
      childWork(n, last ? pipeEnds[0] : -1);
    }
    if (last) {
      std::printf("last child %d\n", static_cast<int>(child));
      break;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    hung += WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? 1 : 0;
    failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  growing.store(false);
  for (std::thread& grower : growers) {
    grower.join();
  }
  // The parent's own leak, which only its report shows.
  for (int i = 0; i < 333; ++i) {
    mem::zm_malloc(33, 0);
  }
  std::printf("waited %d hung %d failed %d\n", forks - 1, hung, failed);
  std::fflush(stdout);
  return 0;  // the last child ends after this process, which ends its pipe
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "forks") == 0) {
    return forkWhileGrowing(std::atoi(argv[2]));
  }
  if (argc == 2 && std::strcmp(argv[1], "unload") == 0) {
    return unloadWhileApplying();
  }
  if (argc == 2 && std::strcmp(argv[1], "fork") == 0) {
    return forkWithApplier();
  }
  std::fprintf(stderr, "usage: %s unload|fork|forks N\n", argv[0]);
  return 2;
}
