// A game-like host for the report page: 600 visual frames of 2 physics frames
// each. Particles live for a few frames and go; three functions of its own
// keep leaking: a pooled block of 40 bytes every 3rd frame, 512 bytes every
// 10th (a template whose name holds <, > and &) and 4096 bytes every 50th.
// At the end it writes the leak report, the allocation history, the trace
// identifier report and the size histogram; the library writes its timeline
// at unload when MEMORYDLL_TIMELINE names a file. With "one-more-leak" after
// the files it also forgets a save slot of 256 bytes every 100th frame: two
// runs that differ by one leak, for the compare page.
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "memory/MemoryDll.h"

namespace mem = vesk::orl::memory;

constexpr int kFrames = 600;

struct Enemy {
  int health;
};

// Not inlined, so that each keeps a frame of its own in the captured stacks.
extern "C" __attribute__((noinline)) void* spawnParticle(unsigned int size) {
  void* block = mem::zm_malloc(size, 0);
  __asm__ volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return block;
}

extern "C" __attribute__((noinline)) void* rememberPathNode() {
  void* block = mem::zm_malloc(40, 0);
  __asm__ volatile("" ::: "memory");
  return block;
}

template <typename T>
struct Pool {
  __attribute__((noinline)) static void grow(std::vector<T*>& into, unsigned int size) {
    into.push_back(static_cast<T*>(mem::zm_malloc(size, 0)));
    __asm__ volatile("" ::: "memory");
  }
};

extern "C" __attribute__((noinline)) void* loadTextureTile() {
  void* block = mem::zm_malloc(4096, 0);
  __asm__ volatile("" ::: "memory");
  return block;
}

extern "C" __attribute__((noinline)) void* forgetSaveSlot() {
  void* block = mem::zm_malloc(256, 0);
  __asm__ volatile("" ::: "memory");
  return block;
}

namespace {

int particles = -1;
int paths = -1;
int enemies = -1;
std::deque<void*> alive;
std::vector<void*> pathNodes;
std::vector<Enemy*> pool;
std::vector<void*> tiles;
std::vector<void*> saveSlots;
bool oneMoreLeak = false;

}  // namespace

__attribute__((noinline)) void updateWorld(int frame) {
  mem::startMemoryTrace(particles, "particles");
  for (int i = 0; i < 12 + frame % 7; ++i) {
    alive.push_back(spawnParticle(16 + 8 * static_cast<unsigned int>((frame + i) % 9)));
  }
  mem::endMemoryTrace(particles);
  while (alive.size() > 40) {
    mem::zm_free(alive.front());
    alive.pop_front();
  }
  if (frame % 3 == 0) {
    mem::startMemoryTrace(paths, "ai/paths");
    pathNodes.push_back(rememberPathNode());
    mem::endMemoryTrace(paths);
  }
  __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void streamLevel(int frame) {
  if (frame % 10 == 0) {
    mem::startMemoryTrace(enemies, "enemies <&> \"pool\"");
    Pool<Enemy>::grow(pool, 512);
    mem::endMemoryTrace(enemies);
  }
  if (frame % 50 == 0) {
    tiles.push_back(loadTextureTile());
  }
  if (oneMoreLeak && frame % 100 == 0) {
    saveSlots.push_back(forgetSaveSlot());
  }
  __asm__ volatile("" ::: "memory");
}

int main(int argc, char** argv) {
  oneMoreLeak = argc == 6 && std::strcmp(argv[5], "one-more-leak") == 0;
  if (argc != 5 && !oneMoreLeak) {
    std::fprintf(stderr, "usage: %s LEAKS HISTORY TRACES HISTOGRAM [one-more-leak]\n", argv[0]);
    return 2;
  }
  for (int frame = 0; frame < kFrames; ++frame) {
    updateWorld(frame);
    streamLevel(frame);
    mem::nextPhysicFrame();
    mem::nextPhysicFrame();
    mem::nextVisualFrame();
  }
  for (void* block : alive) {
    mem::zm_free(block);
  }
  const char* answer = mem::dump_active_allocations_to_file(argv[1]);
  mem::dump_allocations_to_file(argv[2], -1);
  mem::memoryTraceReportToFile(argv[3]);
  mem::histogramDumpToFile(argv[4]);
  std::printf("%s\n", answer);
  // Path nodes, the enemy pool and the tiles stay held: the leaks of the report.
  return std::strcmp(answer, "leak report written") == 0 ? 0 : 1;
}
