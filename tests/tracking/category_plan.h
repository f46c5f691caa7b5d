// A host run of three trace identifiers and two resource counters over a few
// hundred visual frames, written once as a schedule, so that the category
// host can act it out and the tests can work out, without the library, each
// identifier's live bytes and blocks at the end of every frame. Textures
// goes over 512 KiB in frames 128 to 149 and no other frame.
#ifndef MEMORYDLL_TESTS_TRACKING_CATEGORY_PLAN_H
#define MEMORYDLL_TESTS_TRACKING_CATEGORY_PLAN_H

#include <array>
#include <cstdint>
#include <vector>

namespace category_plan {

constexpr int kFrames = 300;
// The host dumps right after this frame closes.
constexpr int kDumpAfterFrame = 150;

enum Category { kTextures, kEntities, kAudio, kGpuTextures, kSoundBuffers, kCategories };

// Registered in this order, so that the trace identifiers have indexes 0
// to 2 and the resources 0 and 1. Entities is pushed inside Textures; Audio
// allocates on a worker thread of its own (heap blocks held back in that
// thread's ring).
constexpr const char* kNames[kCategories] = {"Textures", "<b>Entities</b> & \"co\"", "Audio",
                                             "GPU textures", "Sound buffers"};
constexpr bool kResource[kCategories] = {false, false, false, true, true};
constexpr int kIndex[kCategories] = {0, 1, 2, 0, 1};

// In a frame, per category: `allocate` blocks (resources: counts) of `size`
// bytes, then the newest `release` of the category's live ones go.
struct Step {
  Category category;
  int allocate;
  std::uint32_t size;
  int release;
};

inline std::vector<Step> stepsOf(int f) {
  std::vector<Step> steps;
  // Textures: 64 KiB from frame 0, 16 KiB more a frame in frames 100 to 149,
  // all of it back in frame 150; two 64-byte blocks made and gone every frame,
  // which leave the frame's figures as they were.
  if (f == 0) {
    steps.push_back({kTextures, 16, 4096, 0});
  }
  if (f >= 100 && f < 150) {
    steps.push_back({kTextures, 4, 4096, 0});
  }
  if (f == 150) {
    steps.push_back({kTextures, 0, 0, 200});
  }
  steps.push_back({kTextures, 2, 64, 2});
  // Entities: pooled blocks, quiet one frame in five.
  if (f % 5 != 4) {
    steps.push_back({kEntities, 3, 48, f % 2 == 0 ? 2 : 0});
  }
  if (f % 10 == 0) {
    steps.push_back({kAudio, 2, 1000 + static_cast<std::uint32_t>(f), 0});
  }
  if (f % 25 == 0 && f > 0) {
    steps.push_back({kAudio, 0, 0, 1});
  }
  // GPU textures: 1 MiB in every twentieth frame, taken back twenty frames
  // later; 8 MiB held in frames 200 to 229.
  if (f % 20 == 0) {
    steps.push_back({kGpuTextures, 1, 1u << 20, 0});
  }
  if (f % 40 == 20) {
    steps.push_back({kGpuTextures, 0, 0, 1});
  }
  if (f == 200) {
    steps.push_back({kGpuTextures, 1, 8u << 20, 0});
  }
  if (f == 230) {
    steps.push_back({kGpuTextures, 0, 0, 1});
  }
  if (f == 5) {
    steps.push_back({kSoundBuffers, 2, 256u << 10, 0});
  }
  if (f == 250) {
    steps.push_back({kSoundBuffers, 0, 0, 1});
  }
  return steps;
}

struct Figures {
  long long bytes = 0, blocks = 0;
  auto operator<=>(const Figures&) const = default;
};

// Every category's figures at the end of each frame.
inline std::vector<std::array<Figures, kCategories>> model() {
  std::array<std::vector<std::uint32_t>, kCategories> live;
  std::vector<std::array<Figures, kCategories>> frames;
  for (int f = 0; f < kFrames; ++f) {
    for (const Step& step : stepsOf(f)) {
      for (int i = 0; i < step.allocate; ++i) {
        live[step.category].push_back(step.size);
      }
      for (int i = 0; i < step.release; ++i) {
        live[step.category].pop_back();
      }
    }
    std::array<Figures, kCategories> row{};
    for (int c = 0; c < kCategories; ++c) {
      for (std::uint32_t size : live[c]) {
        row[c].bytes += size;
        row[c].blocks += 1;
      }
    }
    frames.push_back(row);
  }
  return frames;
}

}  // namespace category_plan

#endif  // MEMORYDLL_TESTS_TRACKING_CATEGORY_PLAN_H
