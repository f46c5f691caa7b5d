// The threads' tallies against a model that applies each event in turn: the
// live totals, the histogram's counts and peaks, and the timeline's rows, for
// one thread, threads one after another within a frame, a thread that ends
// mid-frame, a frame change and a clear mid-frame, threads at once, and a
// fork. Linked against the shared library, whose loading thread is this
// program's main thread; MEMORYDLL_TIMELINE names the timeline (CMakeLists).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory/MemoryDll.h"
#include "scratch_files.h"
#include "worker_thread.h"

namespace {

namespace mem = vesk::orl::memory;

constexpr unsigned kLargest = 10000;  // the histogram's bucket count
constexpr unsigned kLargestPooled = 84;

using memtest::readFile;

std::string scratch(const std::string& name) { return memtest::scratchPath("tally", name); }

struct Counter {
  unsigned current = 0, peak = 0;
  bool operator==(const Counter&) const = default;
};

// What the histogram dump shows, and the model of it: each event in turn, as
// the histogram counts it.
struct Histogram {
  std::map<unsigned, Counter> buckets;
  Counter large, bytes;

  void allocated(unsigned size) {
    bytes.current += size;
    bytes.peak = std::max(bytes.peak, bytes.current);
    Counter& c = size < kLargest ? buckets[size] : large;
    c.current += 1;
    c.peak = std::max(c.peak, c.current);
  }
  void released(unsigned size) {
    bytes.current -= size;
    Counter& c = size < kLargest ? buckets[size] : large;
    if (c.current != 0) {
      c.current -= 1;
    }
  }
  void clearCurrent() {
    for (auto& [size, c] : buckets) {
      c.current = 0;
    }
  }
  // The dump lists no bucket that is 0 and 0.
  std::map<unsigned, Counter> listed() const {
    std::map<unsigned, Counter> out;
    for (const auto& [size, c] : buckets) {
      if (c.current != 0 || c.peak != 0) {
        out[size] = c;
      }
    }
    return out;
  }

  static Histogram dumped() {
    const std::string path = scratch("histogram.txt");
    std::remove(path.c_str());
    mem::histogramDumpToFile(path.c_str());
    Histogram h;
    std::istringstream lines(readFile(path));
    std::remove(path.c_str());
    std::string line;
    const std::regex large(R"(^Current:(\d+) Peak:(\d+)$)");
    const std::regex bytes(R"(^Total bytes allocated\. Current:(\d+) Peak:(\d+)$)");
    const std::regex live(R"(^Size:(\d+) Current:(\d+) Peak:(\d+)$)");
    const std::regex gone(R"(^Size:(\d+) Peak:(\d+)$)");
    std::smatch m;
    const auto number = [&m](int i) { return static_cast<unsigned>(std::stoul(m[i])); };
    while (std::getline(lines, line)) {
      if (std::regex_match(line, m, large)) {
        h.large = {number(1), number(2)};
      } else if (std::regex_match(line, m, bytes)) {
        h.bytes = {number(1), number(2)};
      } else if (std::regex_match(line, m, live)) {
        h.buckets[number(1)] = {number(2), number(3)};
      } else if (std::regex_match(line, m, gone)) {
        h.buckets[number(1)] = {0, number(2)};
      }
    }
    return h;
  }
};

// A timeline row's figures that the tallies give.
struct Row {
  long long frame = 0;
  unsigned long long liveBytes[2] = {}, liveBlocks[2] = {}, allocations = 0, releases = 0,
                     largest = 0;
  bool operator==(const Row&) const = default;
};

const pid_t testProcess = ::getpid();

std::vector<Row> timelineRows() {
  const std::string leaks = scratch("leaks.txt");
  mem::dump_active_allocations_to_file(leaks.c_str());
  std::remove(leaks.c_str());
  std::vector<Row> rows;
  std::string path = std::getenv("MEMORYDLL_TIMELINE");
  if (::getpid() != testProcess) {
    path += ".pid-" + std::to_string(::getpid());  // a forked child's files are its own
  }
  std::istringstream lines(readFile(path));
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line) && line != "# end") {
    std::istringstream fields(line);
    Row r;
    double time = 0;
    fields >> r.frame >> time >> r.liveBytes[0] >> r.liveBlocks[0] >> r.liveBytes[1] >>
        r.liveBlocks[1] >> r.allocations >> r.releases >> r.largest;
    rows.push_back(r);
  }
  return rows;
}

struct Totals {
  long long bytes, accumulatedBytes, count, accumulatedCount;
  static Totals now() {
    return {mem::get_total_bytes_allocated(), mem::get_accumulated_bytes_allocated(),
            mem::get_total_allocation_call_count(), mem::get_accumulated_allocation_call_count()};
  }
  bool operator==(const Totals&) const = default;
};

// One step of a case. Thread 0 is the loading thread, 1 and 2 stay alive for
// the whole test, 3 is made for a run of its steps and ends after them.
struct Step {
  enum Op { Allocate, Release, Frame, ClearCurrent, ClearAccumulated } op;
  int thread;
  unsigned size = 0;  // Allocate: the size asked for
  int block = 0;      // Allocate and Release: the case's name for the block
};

// The model: each event in turn.
struct Model {
  Histogram histogram;
  Totals totals{};
  Row open;
  std::vector<Row> rows;

  // kind: 0 for a pooled block (the loading thread's small ones), 1 heap.
  void apply(Step::Op op, unsigned size, int kind) {
    switch (op) {
      case Step::Allocate:
        histogram.allocated(size);
        totals.bytes += size;
        totals.accumulatedBytes += size;
        totals.count += 1;
        totals.accumulatedCount += 1;
        open.liveBytes[kind] += size;
        open.liveBlocks[kind] += 1;
        open.allocations += 1;
        open.largest = std::max<unsigned long long>(open.largest, size);
        return;
      case Step::Release:
        histogram.released(size);
        totals.bytes -= size;
        totals.count -= 1;
        open.liveBytes[kind] -= size;
        open.liveBlocks[kind] -= 1;
        open.releases += 1;
        return;
      case Step::Frame:
        rows.push_back(open);
        open.frame += 1;
        open.allocations = open.releases = open.largest = 0;
        return;
      case Step::ClearCurrent:
        histogram.clearCurrent();
        return;
      case Step::ClearAccumulated:
        totals.accumulatedBytes = 0;
        totals.accumulatedCount = 0;
        return;
    }
  }
};

// The blocks of a case, by its names, with the size and the kind each was
// allocated as.
struct Block {
  void* address = nullptr;
  unsigned size = 0;
  int kind = 0;  // 0: pooled, on the loading thread
};

void act(const Step& s, std::map<int, Block>& blocks) {
  switch (s.op) {
    case Step::Allocate:
      blocks[s.block] = {mem::zm_malloc(s.size, 0), s.size, 0};
      return;
    case Step::Release:
      mem::zm_free(blocks[s.block].address);
      blocks.erase(s.block);
      return;
    case Step::Frame:
      mem::nextVisualFrame();
      return;
    case Step::ClearCurrent:
      mem::histogramClearCurrent();
      return;
    case Step::ClearAccumulated:
      mem::set_all_allocations_to_zero();
      return;
  }
}

// The model's start: the figures as they are, the open frame closed so that
// the timeline shows its live figures.
Model startModel() {
  mem::nextVisualFrame();
  Model model;
  model.histogram = Histogram::dumped();
  model.totals = Totals::now();
  const std::vector<Row> rows = timelineRows();
  if (!rows.empty()) {
    model.open = rows.back();
    model.open.frame += 1;
    model.open.allocations = model.open.releases = model.open.largest = 0;
  }
  return model;
}

// What differs between the library's figures and the model's; empty when
// nothing does. The open frame is closed first, so that its row is there.
std::string compare(Model& model, bool peaks = true) {
  mem::nextVisualFrame();
  model.apply(Step::Frame, 0, 0);
  std::ostringstream out;
  const Histogram h = Histogram::dumped();
  const auto listed = h.listed();
  const auto expected = model.histogram.listed();
  for (const auto& [size, c] : expected) {
    const auto found = listed.find(size);
    const Counter got = found == listed.end() ? Counter{} : found->second;
    if (got.current != c.current || (peaks && got.peak != c.peak)) {
      out << "size " << size << ": current " << got.current << " peak " << got.peak
          << ", model " << c.current << " " << c.peak << "\n";
    }
  }
  for (const auto& [size, c] : listed) {
    if (expected.find(size) == expected.end()) {
      out << "size " << size << " not in the model: " << c.current << " " << c.peak << "\n";
    }
  }
  if (h.large.current != model.histogram.large.current ||
      (peaks && h.large.peak != model.histogram.large.peak)) {
    out << "large: " << h.large.current << " " << h.large.peak << ", model "
        << model.histogram.large.current << " " << model.histogram.large.peak << "\n";
  }
  if (h.bytes.current != model.histogram.bytes.current ||
      (peaks && h.bytes.peak != model.histogram.bytes.peak)) {
    out << "bytes: " << h.bytes.current << " " << h.bytes.peak << ", model "
        << model.histogram.bytes.current << " " << model.histogram.bytes.peak << "\n";
  }
  if (!(Totals::now() == model.totals)) {
    const Totals t = Totals::now();
    out << "totals " << t.bytes << " " << t.accumulatedBytes << " " << t.count << " "
        << t.accumulatedCount << ", model " << model.totals.bytes << " "
        << model.totals.accumulatedBytes << " " << model.totals.count << " "
        << model.totals.accumulatedCount << "\n";
  }
  const std::vector<Row> rows = timelineRows();
  for (const Row& want : model.rows) {
    const auto found = std::find_if(rows.begin(), rows.end(),
                                    [&](const Row& r) { return r.frame == want.frame; });
    if (found == rows.end() || !(*found == want)) {
      out << "frame " << want.frame << " differs\n";
    }
  }
  return out.str();
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

using S = Step;

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Each case its own sizes (base + 0 to 15), so that a peak shows what the
// case did; the loading thread's small sizes are pooled.
std::vector<Case> cases() {
  return {
      {"OneThread",
       {{S::Allocate, 0, 16, 1}, {S::Allocate, 0, 16, 2}, {S::Allocate, 0, 300, 3},
        {S::Release, 0, 0, 1}, {S::Allocate, 0, 16, 4}, {S::Allocate, 0, 16, 5},
        {S::Release, 0, 0, 2}, {S::Release, 0, 0, 4}, {S::Frame, 0}, {S::Allocate, 0, 12000, 6},
        {S::Release, 0, 0, 3}, {S::Release, 0, 0, 5}, {S::Release, 0, 0, 6}}},
      {"TwoThreadsOneAfterTheOtherInAFrame",
       {{S::Allocate, 0, 20, 1}, {S::Allocate, 1, 400, 2}, {S::Allocate, 1, 400, 3},
        {S::Release, 1, 0, 2}, {S::Allocate, 2, 400, 4}, {S::Allocate, 2, 401, 5},
        {S::Release, 2, 0, 3}, {S::Release, 1, 0, 4}, {S::Allocate, 0, 400, 6},
        {S::Release, 0, 0, 1}, {S::Release, 0, 0, 5}, {S::Release, 2, 0, 6}}},
      {"AThreadThatEndsMidFrame",
       {{S::Allocate, 0, 24, 1}, {S::Allocate, 3, 500, 2}, {S::Allocate, 3, 500, 3},
        {S::Allocate, 3, 501, 4}, {S::Release, 3, 0, 3}, {S::Allocate, 0, 500, 5},
        {S::Release, 0, 0, 2}, {S::Release, 0, 0, 4}, {S::Release, 0, 0, 5},
        {S::Release, 0, 0, 1}}},
      {"AFrameChangeFromAWorker",
       {{S::Allocate, 0, 28, 1}, {S::Allocate, 0, 600, 2}, {S::Frame, 1},
        {S::Release, 0, 0, 1}, {S::Allocate, 1, 600, 3}, {S::Frame, 2}, {S::Release, 0, 0, 2},
        {S::Release, 1, 0, 3}}},
      {"AClearOfTheCountersMidFrame",
       {{S::Allocate, 0, 32, 1}, {S::Allocate, 0, 32, 2}, {S::Allocate, 0, 700, 3},
        {S::Allocate, 0, 700, 4}, {S::ClearCurrent, 0}, {S::ClearAccumulated, 0},
        {S::Release, 0, 0, 1}, {S::Allocate, 0, 32, 5}, {S::Release, 0, 0, 3},
        {S::Allocate, 0, 700, 6}, {S::Allocate, 0, 700, 7}, {S::Release, 0, 0, 2},
        {S::Release, 0, 0, 4}, {S::Release, 0, 0, 5}, {S::Release, 0, 0, 6},
        {S::Release, 0, 0, 7}}},
  };
}

class Tallies : public ::testing::TestWithParam<Case> {};

int kindOf(int thread, unsigned size) { return thread == 0 && size <= kLargestPooled ? 0 : 1; }

memtest::WorkerThread& worker(int thread) {
  static memtest::WorkerThread workers[2];
  return workers[thread - 1];
}

// Acts the steps out, each on its thread, and the model with them.
void actOut(const std::vector<Step>& steps, Model& model) {
  std::map<int, Block> blocks;  // the library's
  std::map<int, Block> named;   // the model's
  for (std::size_t i = 0; i < steps.size();) {
    std::size_t end = i + 1;
    while (steps[i].thread == 3 && end < steps.size() && steps[end].thread == 3) {
      ++end;
    }
    for (std::size_t j = i; j < end; ++j) {
      const Step& s = steps[j];
      if (s.op == S::Allocate) {
        named[s.block] = {nullptr, s.size, kindOf(s.thread, s.size)};
      }
      Block b{};
      if (s.op == S::Allocate || s.op == S::Release) {
        b = named[s.block];
      }
      model.apply(s.op, b.size, b.kind);
      if (s.op == S::Release) {
        named.erase(s.block);
      }
    }
    const auto run = [&, i, end] {
      for (std::size_t j = i; j < end; ++j) {
        act(steps[j], blocks);
      }
    };
    if (steps[i].thread == 0) {
      run();
    } else if (steps[i].thread == 3) {
      std::thread(run).join();  // a thread that ends after its steps
    } else {
      worker(steps[i].thread).run(run);
    }
    i = end;
  }
}

TEST_P(Tallies, EqualTheModel) {
  const Case& c = GetParam();
  Model model = startModel();
  actOut(c.steps, model);
  EXPECT_EQ(compare(model), "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Tallies, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

std::string leakReport() {
  const std::string path = scratch("report.txt");
  mem::dump_active_allocations_to_file(path.c_str());
  const std::string text = readFile(path);
  std::remove(path.c_str());
  return text;
}

unsigned long long boundedPeaks() {
  const std::string text = leakReport();
  const std::string line = "# histogram peaks bounded: ";
  const std::size_t at = text.find(line);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + line.size()));
}

// Two threads at once, each with rounds of four blocks of one size up and
// down and two kept: the counts are the model's, and each peak lies between
// what one thread alone reaches and what both reach at their highest at once.
TEST(TalliesAtOnce, SumsAreTheModelsAndPeaksLieWithinTheBound) {
  constexpr unsigned kSize = 1900;
  constexpr int kRounds = 2000;
  Model model = startModel();
  const Counter bytesBefore = model.histogram.bytes;
  std::vector<void*> kept[2];
  std::barrier start(2);
  const auto work = [&](int t) {
    start.arrive_and_wait();
    for (int r = 0; r < kRounds; ++r) {
      void* blocks[4];
      for (void*& b : blocks) {
        b = mem::zm_malloc(kSize, 0);
      }
      for (void* b : blocks) {
        mem::zm_free(b);
      }
    }
    kept[t] = {mem::zm_malloc(kSize, 0), mem::zm_malloc(kSize, 0)};
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 2; ++i) {
      for (int r = 0; r < kRounds; ++r) {
        model.apply(S::Allocate, kSize, 1);
        model.apply(S::Allocate, kSize, 1);
        model.apply(S::Release, kSize, 1);
        model.apply(S::Release, kSize, 1);
      }
      model.apply(S::Allocate, kSize, 1);
    }
  }
  // Sums only: the peaks' order is the threads'.
  EXPECT_EQ(compare(model, false), "");
  const Histogram h = Histogram::dumped();
  const Counter bucket = h.buckets.at(kSize);
  EXPECT_EQ(bucket.current, 4u);
  EXPECT_GE(bucket.peak, 4u);
  EXPECT_LE(bucket.peak, 8u);
  EXPECT_GE(h.bytes.peak, bytesBefore.current + 4 * kSize);
  EXPECT_LE(h.bytes.peak, bytesBefore.current + 8 * kSize);
  for (auto& blocks : kept) {
    for (void* block : blocks) {
      mem::zm_free(block);
    }
  }
}

// Threads that take turns within a frame: each turn has a fold made first,
// so the peaks stay exact, until the frame's allowance of such folds is
// spent; past it a count two threads moved between folds has the bound as
// its peak, and the report says so. The next frame has its allowance back.
TEST(TalliesAtOnce, TurnsPastTheFramesAllowanceGiveTheBoundAndSaySo) {
  Model model = startModel();
  const unsigned long long boundedBefore = boundedPeaks();
  const auto upAndDown = [](unsigned size) {
    mem::zm_free(mem::zm_malloc(size, 0));
  };
  const auto turns = [&](unsigned size, int count) {
    for (int i = 0; i < count; ++i) {
      worker(1 + i % 2).run([&] { upAndDown(size); });
      model.apply(S::Allocate, size, 1);
      model.apply(S::Release, size, 1);
    }
  };
  turns(2101, 60);  // within the allowance of 64
  EXPECT_EQ(compare(model), "");
  EXPECT_EQ(boundedPeaks(), boundedBefore);

  // Spent within one frame (the frame change of the compare above gave it
  // back): the last two turns fall between the same two folds.
  turns(2102, 64);
  turns(2103, 2);
  model.histogram.buckets[2103].peak = 2;  // the bound, not the 1 of their order
  model.histogram.bytes.peak = std::max(model.histogram.bytes.peak,
                                        model.histogram.bytes.current + 2 * 2103);
  EXPECT_EQ(compare(model), "");
  EXPECT_EQ(boundedPeaks(), boundedBefore + 2);  // the bucket and the byte total
}

// A site and a trace identifier that two workers move, one after the other:
// both run the same closure, so their blocks share one stack, whatever the
// size. The first keeps none, the second one block.
struct SitePeaks {
  long long peakSize = -1;
  long long peakNumAllocs = -1;
  bool bounded = false;
};

SitePeaks sitePeaksOf(unsigned smallest, unsigned largest) {
  const std::string text = leakReport();
  const std::regex line("^alloc depth=[0-9]+ peakSize=([0-9-]+) peakNumAllocs=([0-9-]+) .*"
                        "minAllocSize=" + std::to_string(smallest) + " maxAllocSize=" +
                        std::to_string(largest) + " .* ([^ ]*)$");
  std::istringstream lines(text);
  SitePeaks found;
  std::string frames;
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) {
      found.peakSize = std::stoll(m[1]);
      found.peakNumAllocs = std::stoll(m[2]);
      frames = m[3];
    }
  }
  found.bounded = !frames.empty() &&
                  text.find("\n# peak bounded: frames=" + frames + "\n") != std::string::npos;
  return found;
}

struct TracePeaks {
  std::string line;
  bool bounded = false;
};

TracePeaks tracePeaksOf(const std::string& name, int index) {
  const std::string report = mem::memoryTraceReport();
  const std::string tail = "  " + name + "  [" + std::to_string(index) + "]";
  TracePeaks found;
  std::istringstream lines(report);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("Bytes:", 0) == 0 && l.size() > tail.size() &&
        l.compare(l.size() - tail.size(), tail.size(), tail) == 0) {
      found.line = l;
    }
    found.bounded = found.bounded || l == "# peak bounded:" + tail;
  }
  return found;
}

int traceIndexOf(const char* name) {
  int index = -1;
  mem::startMemoryTrace(index, name);
  mem::endMemoryTrace(index);
  return index;
}

// The identifier is registered before: its registration takes the lock and
// applies every ring, as a reader does.
void workersMoveOneSite(unsigned size, int traceIndex) {
  const auto work = [size, traceIndex](int keep) {
    int index = traceIndex;
    mem::startMemoryTrace(index, nullptr);
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) {
      blocks.push_back(mem::zm_malloc(size, 0));
    }
    for (std::size_t i = keep; i < blocks.size(); ++i) {
      mem::zm_free(blocks[i]);
    }
    mem::endMemoryTrace(index);
  };
  // One closure for both, so that no frame of the stack tells them apart.
  int keep = 0;
  const auto task = [&] { work(keep); };
  worker(1).run(task);
  keep = 1;
  worker(2).run(task);
}

// Threads that take turns have a fold made between their turns, so a site's
// and a trace identifier's peaks are the five blocks one turn held; past the
// frame's allowance of such folds, the two turns fall in one drain and the
// peaks take the bound, ten blocks, which the reports say is one. A clear of
// the accumulated figures makes the site's peak exact again.
TEST(PeaksAtOnce, TurnsAreExactAndTurnsPastTheAllowanceGiveTheBoundAndSaySo) {
  if (std::getenv("MEMORYDLL_SAMPLE_BYTES") != nullptr) {
    GTEST_SKIP() << "a site's figures are estimates in the sampled mode";
  }
  const int turnsIndex = traceIndexOf("peaks.turns");
  const int atOnceIndex = traceIndexOf("peaks.at-once");
  mem::nextVisualFrame();
  workersMoveOneSite(3001, turnsIndex);
  const SitePeaks turns = sitePeaksOf(3001, 3001);
  EXPECT_EQ(turns.peakSize, 5 * 3001);
  EXPECT_EQ(turns.peakNumAllocs, 5);
  EXPECT_FALSE(turns.bounded);
  const TracePeaks traceTurns = tracePeaksOf("peaks.turns", turnsIndex);
  EXPECT_EQ(traceTurns.line.rfind("Bytes:3.001(15.005) ", 0), 0u) << traceTurns.line;
  EXPECT_NE(traceTurns.line.find(" NumAllocs:1(5) "), std::string::npos) << traceTurns.line;
  EXPECT_FALSE(traceTurns.bounded);

  mem::nextVisualFrame();
  for (int i = 0; i < 70; ++i) {
    worker(1 + i % 2).run([] { mem::zm_free(mem::zm_malloc(2201, 0)); });
  }
  // The same site again, from the block the first turns kept: both runs'
  // five blocks on top of it, where their order alone would give five.
  workersMoveOneSite(3002, atOnceIndex);
  const SitePeaks atOnce = sitePeaksOf(3001, 3002);
  EXPECT_EQ(atOnce.peakSize, 3001 + 10 * 3002);
  EXPECT_EQ(atOnce.peakNumAllocs, 11);
  EXPECT_TRUE(atOnce.bounded);
  EXPECT_NE(leakReport().find("\n# site peaks bounded: "), std::string::npos);
  const TracePeaks traceAtOnce = tracePeaksOf("peaks.at-once", atOnceIndex);
  EXPECT_EQ(traceAtOnce.line.rfind("Bytes:3.002(30.020) ", 0), 0u) << traceAtOnce.line;
  EXPECT_NE(traceAtOnce.line.find(" NumAllocs:1(10) "), std::string::npos) << traceAtOnce.line;
  EXPECT_TRUE(traceAtOnce.bounded);

  mem::set_all_allocations_to_zero();
  const SitePeaks cleared = sitePeaksOf(3001, 3002);
  EXPECT_EQ(cleared.peakNumAllocs, 2);
  EXPECT_FALSE(cleared.bounded);
}

// A fork with counts the loading thread has not had folded yet: the child
// starts with them, and its own events count on top, as in the model.
TEST(TalliesAtOnce, AForkedChildHasTheParentsUnfoldedCounts) {
  Model model = startModel();
  void* kept = mem::zm_malloc(2200, 0);
  void* small = mem::zm_malloc(40, 0);
  model.apply(S::Allocate, 2200, 1);
  model.apply(S::Allocate, 40, 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    void* more = mem::zm_malloc(2201, 0);
    model.apply(S::Allocate, 2201, 1);
    mem::zm_free(kept);
    model.apply(S::Release, 2200, 1);
    mem::zm_free(more);
    model.apply(S::Release, 2201, 1);
    const std::string differs = compare(model);
    if (!differs.empty()) {
      std::fprintf(stderr, "child: %s", differs.c_str());
    }
    std::fflush(nullptr);
    ::_exit(differs.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  mem::zm_free(kept);
  mem::zm_free(small);
  model.apply(S::Release, 2200, 1);
  model.apply(S::Release, 40, 0);
  EXPECT_EQ(compare(model), "");
}

// Folds from every side at once: threads that allocate and end, a reader
// and a thread changing frames, while the loading thread allocates too. Run
// under the thread sanitizer it checks the folds against the tallies' owners;
// anywhere, the sums are exact once every thread has ended.
TEST(TalliesAtOnce, FoldsAgainstReadersFrameChangesAndThreadEnds) {
  const Totals before = Totals::now();
  const Histogram histogramBefore = Histogram::dumped();
  std::atomic<bool> stop{false};
  std::vector<void*> kept[5];
  const auto allocate = [&](int t, int rounds) {
    for (int r = 0; r < rounds; ++r) {
      void* block = mem::zm_malloc(3000 + (r % 5), 0);
      if (r % 50 == 0) {
        kept[t].push_back(block);
      } else {
        mem::zm_free(block);
      }
    }
  };
  std::thread reader([&] {
    while (!stop.load()) {
      mem::get_total_bytes_allocated();
      mem::histogramCurrentUsedMemory();
      mem::histogramPeakUsedMemory();
    }
  });
  std::thread frames([&] {
    while (!stop.load()) {
      mem::nextVisualFrame();
    }
  });
  for (int wave = 0; wave < 4; ++wave) {
    std::thread workers[4];
    for (int t = 0; t < 4; ++t) {
      workers[t] = std::thread(allocate, t, 2000);
    }
    allocate(4, 500);
    for (std::thread& w : workers) {
      w.join();
    }
  }
  stop.store(true);
  reader.join();
  frames.join();
  long long keptBytes = 0, keptCount = 0;
  for (const auto& blocks : kept) {
    keptCount += static_cast<long long>(blocks.size());
  }
  for (int t = 0; t < 5; ++t) {
    const int rounds = t < 4 ? 2000 : 500;
    for (int r = 0; r < rounds; r += 50) {
      keptBytes += 3000 + r % 5;
    }
  }
  keptBytes *= 4;  // four waves
  const Totals after = Totals::now();
  EXPECT_EQ(after.bytes - before.bytes, keptBytes);
  EXPECT_EQ(after.count - before.count, keptCount);
  EXPECT_EQ(Histogram::dumped().bytes.current - histogramBefore.bytes.current,
            static_cast<unsigned>(keptBytes));
  for (auto& blocks : kept) {
    for (void* block : blocks) {
      mem::zm_free(block);
    }
  }
  EXPECT_EQ(Totals::now().bytes, before.bytes);
}

}  // namespace
