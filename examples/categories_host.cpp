// A small frame loop that charges its memory to categories, as a game that
// keeps to budgets does: its heap blocks under the trace identifiers
// Textures, Entities and Audio (startMemoryTrace / endMemoryTrace), and GPU
// memory that never passes through zm_malloc under the resource counters
// GPU textures and Sound buffers (resourceTraceAllocate / resourceTraceFree).
// A level streams in over frames 100 to 220 and is dropped at frame 420;
// its textures go over a 4 MiB budget while it loads. Run it against the
// tracking build with MEMORYDLL_TIMELINE set and the categories file appears
// beside the timeline (examples/budgets.txt holds budgets for it).
//
//   memorydll_categories_host [--frames N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memory/MemoryDll.h"

namespace md = vesk::orl::memory;

namespace {

// A named stretch of work: what is allocated inside it is charged to name.
class Charged {
 public:
  Charged(int& cache, const char* name) : cache_(cache) { md::startMemoryTrace(cache_, name); }
  ~Charged() { md::endMemoryTrace(cache_); }
  Charged(const Charged&) = delete;
  Charged& operator=(const Charged&) = delete;

 private:
  int& cache_;
};

struct Resource {
  const char* name;
  int cache = -1;
  std::vector<int> sizes;

  void add(int size) {
    md::resourceTraceAllocate(cache, name, size);
    sizes.push_back(size);
  }
  void dropNewest() {
    md::resourceTraceFree(cache, name, sizes.back());
    sizes.pop_back();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int frames = 600;
  if (argc == 3 && std::strcmp(argv[1], "--frames") == 0) {
    frames = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--frames N]\n", argv[0]);
    return 2;
  }
  int textures = -1;
  int entities = -1;
  int audio = -1;
  Resource gpu{"GPU textures", -1, {}};
  Resource sound{"Sound buffers", -1, {}};
  std::vector<void*> level;     // the level's textures, streamed in
  std::vector<void*> actors;    // entities that come and go
  std::vector<void*> voices;    // decoded audio
  for (int f = 0; f < frames; ++f) {
    if (f >= 100 && f < 220) {
      Charged charged(textures, "Textures");
      level.push_back(md::zm_malloc(48 * 1024, 0));
      if (f % 4 == 0) {
        gpu.add(256 * 1024);
      }
    }
    if (f == 420) {
      for (void* block : level) {
        md::zm_free(block);
      }
      level.clear();
      while (!gpu.sizes.empty()) {
        gpu.dropNewest();
      }
    }
    {
      Charged charged(entities, "Entities");
      for (int i = 0; i < 20; ++i) {
        actors.push_back(md::zm_malloc(64 + (f * 7 + i) % 192, 0));
      }
    }
    // Actors live about a second.
    if (actors.size() > 1200) {
      for (std::size_t i = 0; i < 20; ++i) {
        md::zm_free(actors[i]);
      }
      actors.erase(actors.begin(), actors.begin() + 20);
    }
    if (f % 30 == 0) {
      Charged charged(audio, "Audio");
      voices.push_back(md::zm_malloc(16 * 1024, 0));
      sound.add(128 * 1024);
      if (voices.size() > 6) {
        md::zm_free(voices.front());
        voices.erase(voices.begin());
        sound.dropNewest();
      }
    }
    md::nextVisualFrame();
  }
  for (void* block : actors) {
    md::zm_free(block);
  }
  for (void* block : voices) {
    md::zm_free(block);
  }
  std::printf("%d frames; %s\n", frames, md::getStatus(nullptr));
  return 0;
}
