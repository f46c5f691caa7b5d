// One host run of allocations, releases and physics frames over many visual
// frames, made from a seed or written out, so that the timeline host can act
// it out and the test can work out, without the library, the row each frame
// must leave and the live blocks by frame that the dumps must list.
#ifndef MEMORYDLL_TESTS_TRACKING_TIMELINE_PLAN_H
#define MEMORYDLL_TESTS_TRACKING_TIMELINE_PLAN_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace timeline_plan {

// The worker is one thread for the whole run; it releases only heap blocks
// (a pooled block released by another thread is a fatal error).
struct Op {
  enum Kind : std::uint8_t {
    Allocate,
    AllocateOnWorker,
    Release,
    ReleaseOnWorker,
    PhysicFrame,
    ClearAccumulated,  // set_all_allocations_to_zero
    StartTrace,        // the loading thread's one trace identifier
    EndTrace,
    TraceReset  // memoryTraceReset
  } kind;
  std::uint32_t size;    // Allocate*: the size asked for
  std::uint32_t victim;  // Release*: index into the live blocks (swap-removed)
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

// A plan written out: frames separated by ';', ops by blanks. aN allocates
// N bytes on the loading thread, wN on the worker; r releases the newest live
// block on the loading thread, x on the worker; p is a physics frame; z
// clears the accumulated figures; t and u start and end a trace identifier on
// the loading thread, R resets the traced sites; d asks for the dump once
// this frame has closed.
inline Plan parsePlan(const std::string& text) {
  Plan plan{{{}}, -1};
  std::uint32_t live = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == ';') {
      plan.frames.emplace_back();
      ++at;
      continue;
    }
    if (c == ' ') {
      ++at;
      continue;
    }
    std::uint32_t number = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      number = number * 10 + static_cast<std::uint32_t>(text[at] - '0');
    }
    std::vector<Op>& ops = plan.frames.back();
    // The ops without an argument, by their letter.
    constexpr char kPlain[] = "pztuR";
    constexpr Op::Kind kPlainKinds[] = {Op::PhysicFrame, Op::ClearAccumulated, Op::StartTrace,
                                        Op::EndTrace, Op::TraceReset};
    const std::size_t plain = std::string_view(kPlain).find(c);
    if (c == 'a' || c == 'w') {
      ops.push_back({c == 'a' ? Op::Allocate : Op::AllocateOnWorker, number, 0});
      ++live;
    } else if (c == 'r' || c == 'x') {
      ops.push_back({c == 'r' ? Op::Release : Op::ReleaseOnWorker, 0, --live});
    } else if (plain != std::string_view::npos) {
      ops.push_back({kPlainKinds[plain], 0, 0});
    } else {  // 'd'
      plan.dumpAfterFrame = static_cast<int>(plan.frames.size()) - 1;
    }
  }
  return plan;
}

}  // namespace timeline_plan

#endif  // MEMORYDLL_TESTS_TRACKING_TIMELINE_PLAN_H
