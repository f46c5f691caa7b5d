// One host run of allocations, releases and physics frames over many visual
// frames, made from a seed, so that the timeline host can act it out and the
// test can work out, without the library, the row each frame must leave.
#ifndef MEMORYDLL_TESTS_TRACKING_TIMELINE_PLAN_H
#define MEMORYDLL_TESTS_TRACKING_TIMELINE_PLAN_H

#include <cstdint>
#include <vector>

namespace timeline_plan {

struct Op {
  enum Kind : std::uint8_t { Allocate, AllocateOnWorker, Release, PhysicFrame } kind;
  std::uint32_t size;    // Allocate*: the size asked for
  std::uint32_t victim;  // Release: index into the live blocks (swap-removed)
};

struct Plan {
  std::vector<std::vector<Op>> frames;  // each ends with nextVisualFrame
  int dumpAfterFrame;                   // a file dump right after this frame closes
};

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
};

// Frames of different shapes: quiet ones (no allocation: largest 0), ones
// that only release, some with several physics frames; sizes from 0 (served
// as 1 byte) through the largest pooled size to heap sizes.
inline Plan makePlan(std::uint64_t seed, int frameCount) {
  Rng rng{seed};
  Plan plan{{}, frameCount / 3};
  std::uint32_t live = 0;
  for (int f = 0; f < frameCount; ++f) {
    std::vector<Op> ops;
    const std::uint32_t shape = rng.below(8);
    const std::uint32_t count = shape == 0 ? 0 : 1 + rng.below(40);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t pick = rng.below(10);
      if (shape == 1 || (pick < 4 && live > 0)) {
        if (live == 0) {
          break;
        }
        ops.push_back({Op::Release, 0, rng.below(live)});
        --live;
      } else if (pick == 4) {
        ops.push_back({Op::PhysicFrame, 0, 0});
      } else {
        const std::uint32_t band = rng.below(4);
        const std::uint32_t size = band == 0   ? rng.below(3)
                                   : band == 1 ? 80 + rng.below(10)
                                   : band == 2 ? 1 + rng.below(84)
                                               : 85 + rng.below(20000);
        ops.push_back({pick == 5 ? Op::AllocateOnWorker : Op::Allocate, size, 0});
        ++live;
      }
    }
    plan.frames.push_back(std::move(ops));
  }
  return plan;
}

}  // namespace timeline_plan

#endif  // MEMORYDLL_TESTS_TRACKING_TIMELINE_PLAN_H
