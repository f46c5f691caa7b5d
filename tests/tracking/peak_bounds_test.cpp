// A site's peaks when several threads' events reach it in an order of the
// rings' rather than their own: counted through the library's own counting,
// event by event in the order applied, and checked against every order the
// events could have happened in (each thread's in turn, every event of an
// epoch before any of a later one). Where one thread moved the site within an
// epoch the peak is that order's, exactly; elsewhere it is a bound that none
// of those orders exceeds, tight where each thread made one run, and the site
// says its peak is a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "diag/alloc_site_table.h"
#include "diag/tracking/event_rings.h"
#include "diag/tracking/peak_bounds.h"
#include "diag/tracking/site_index.h"

namespace {

namespace mem = vesk::orl::memory;
namespace tracking = mem::tracking;

struct Event {
  std::uint32_t thread;  // 1, 2, 3: a ring's id
  std::uint32_t epoch;
  std::int32_t size;  // > 0 an allocation of size bytes, < 0 a release
};

struct Peaks {
  std::int64_t bytes;
  std::int64_t blocks;
};

// The peaks of the events in this order, from an empty site.
Peaks peaksOf(const std::vector<Event>& order) {
  Peaks peaks{0, 0};
  std::int64_t bytes = 0;
  std::int64_t blocks = 0;
  for (const Event& e : order) {
    bytes += e.size;
    blocks += e.size > 0 ? 1 : -1;
    peaks.bytes = std::max(peaks.bytes, bytes);
    peaks.blocks = std::max(peaks.blocks, blocks);
  }
  return peaks;
}

// The highest peaks over every order the events could have happened in:
// each thread's own events in turn, epochs one after another.
Peaks highestPossible(const std::vector<Event>& applied) {
  std::vector<std::uint32_t> epochs;
  for (const Event& e : applied) {
    epochs.push_back(e.epoch);
  }
  std::sort(epochs.begin(), epochs.end());
  epochs.erase(std::unique(epochs.begin(), epochs.end()), epochs.end());
  Peaks best{0, 0};
  std::vector<Event> order;
  // Depth first over the choice of which thread goes next within an epoch.
  const auto walk = [&](auto& self, std::size_t epochAt, std::vector<std::size_t> next) -> void {
    if (epochAt == epochs.size()) {
      const Peaks p = peaksOf(order);
      best.bytes = std::max(best.bytes, p.bytes);
      best.blocks = std::max(best.blocks, p.blocks);
      return;
    }
    bool any = false;
    for (std::uint32_t t = 1; t <= 3; ++t) {
      // The thread's next event of this epoch, if any.
      std::size_t seen = 0;
      for (std::size_t i = 0; i < applied.size(); ++i) {
        const Event& e = applied[i];
        if (e.thread != t) {
          continue;
        }
        if (seen++ < next[t]) {
          continue;
        }
        if (e.epoch == epochs[epochAt]) {
          any = true;
          order.push_back(e);
          ++next[t];
          self(self, epochAt, next);
          --next[t];
          order.pop_back();
        }
        break;
      }
    }
    if (!any) {
      self(self, epochAt + 1, next);
    }
  };
  walk(walk, 0, std::vector<std::size_t>(4, 0));
  return best;
}

struct Counted {
  Peaks peaks;
  bool bounded;
};

// The events through the library's counting, in the order applied; a
// release takes back one block of its size.
Counted countInOrder(const std::vector<Event>& applied) {
  mem::AllocInfo site{};
  site.trackingIndex = 1;
  mem::AllocInfo* list[] = {nullptr, &site};
  mem::AllocInfo** const savedList = tracking::siteList;
  const std::uint32_t savedCount = tracking::siteCount;
  tracking::siteList = list;
  tracking::siteCount = 2;
  for (const Event& e : applied) {
    tracking::eventOrigin = tracking::EventOrigin{e.thread, e.epoch};
    if (e.size > 0) {
      tracking::countAllocated(&site, 1, static_cast<std::uint32_t>(e.size), -1);
    } else {
      tracking::countReleased(1, static_cast<std::uint32_t>(-e.size), 0, -1);
    }
  }
  tracking::siteList = savedList;
  tracking::siteCount = savedCount;
  EXPECT_EQ(site.peakSize, site.peakLiveBytes);
  return Counted{{site.peakLiveBytes, site.peakNumAllocs}, site.peakWindow.bounded};
}

enum class Expect { kExact, kTightBound, kBound };

struct Case {
  const char* name;
  std::vector<Event> applied;
  Expect expect;
};

std::vector<Case> cases() {
  return {
      {"one thread", {{1, 1, 30}, {1, 1, 30}, {1, 1, -30}, {1, 1, 30}}, Expect::kExact},
      {"one thread over epochs", {{1, 1, 30}, {1, 2, 30}, {1, 3, -30}, {1, 3, 30}}, Expect::kExact},
      {"threads taking turns, an epoch each",
       {{1, 1, 50}, {1, 1, -50}, {2, 2, 50}, {2, 2, -50}, {1, 3, 20}},
       Expect::kExact},
      {"a turn that leaves blocks for the next",
       {{1, 1, 50}, {1, 1, 50}, {2, 2, 40}, {2, 2, -50}, {2, 2, 70}},
       Expect::kExact},
      {"two threads at once, one run each",
       {{1, 1, 50}, {1, 1, -50}, {2, 1, 50}, {2, 1, -50}},
       Expect::kTightBound},
      {"two threads at once applied the other way",
       {{2, 1, 10}, {2, 1, 10}, {2, 1, -10}, {1, 1, 40}, {1, 1, -40}},
       Expect::kTightBound},
      {"a run broken by another thread's",
       {{1, 1, 30}, {2, 1, 20}, {2, 1, -20}, {1, 1, -30}, {1, 1, 60}},
       Expect::kBound},
      {"three threads at once below an earlier exact peak",
       {{1, 1, 40}, {1, 1, 30}, {1, 1, 30}, {1, 1, -40}, {1, 1, -30}, {1, 1, -30},
        {1, 2, 10}, {2, 2, 20}, {3, 2, 30}, {3, 2, -30}},
       Expect::kExact},
      {"three threads at once above an earlier peak",
       {{1, 1, 100}, {1, 1, -100}, {1, 2, 10}, {2, 2, 50}, {3, 2, 60}, {3, 2, -60}},
       Expect::kTightBound},
      {"a late event below an older peak",
       {{3, 1, 100}, {3, 1, -100}, {1, 2, 40}, {1, 2, -40}, {2, 1, 10}},
       Expect::kBound},
      {"a late release then an allocation",
       {{1, 2, 40}, {2, 1, 25}, {2, 1, -25}, {1, 2, -40}, {1, 2, 5}},
       Expect::kBound},
  };
}

class PeakBounds : public ::testing::TestWithParam<Case> {};

TEST_P(PeakBounds, ExactForOneThreadAnEpochAndNeverBelowAnyOrder) {
  const Case& c = GetParam();
  const Counted counted = countInOrder(c.applied);
  const Peaks possible = highestPossible(c.applied);
  switch (c.expect) {
    case Expect::kExact: {
      const Peaks applied = peaksOf(c.applied);
      EXPECT_EQ(counted.peaks.bytes, applied.bytes);
      EXPECT_EQ(counted.peaks.blocks, applied.blocks);
      EXPECT_FALSE(counted.bounded);
      break;
    }
    case Expect::kTightBound:
      EXPECT_EQ(counted.peaks.bytes, possible.bytes);
      EXPECT_EQ(counted.peaks.blocks, possible.blocks);
      EXPECT_TRUE(counted.bounded);
      break;
    case Expect::kBound:
      EXPECT_GE(counted.peaks.bytes, possible.bytes);
      EXPECT_GE(counted.peaks.blocks, possible.blocks);
      EXPECT_TRUE(counted.bounded);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, PeakBounds, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) {
                               ch = '_';
                             }
                           }
                           return name;
                         });

// Without the bound, the order applied would give 50 where two threads'
// runs at once could reach 100; and a late event's share of an older peak.
TEST(PeakBounds, TheOrderAppliedAloneWouldBeBelowWhatCouldHappen) {
  const std::vector<Event> atOnce{{1, 1, 50}, {1, 1, -50}, {2, 1, 50}, {2, 1, -50}};
  EXPECT_EQ(peaksOf(atOnce).bytes, 50);
  EXPECT_EQ(highestPossible(atOnce).bytes, 100);
  const std::vector<Event> late{{3, 1, 100}, {3, 1, -100}, {1, 2, 40}, {1, 2, -40}, {2, 1, 10}};
  EXPECT_EQ(peaksOf(late).bytes, 100);
  EXPECT_EQ(highestPossible(late).bytes, 110);
}

}  // namespace
