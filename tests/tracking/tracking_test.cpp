// The tracking build as a host sees it, linked against the shared library:
// the status, the live totals and histogram against a model, trace
// identifiers from two threads, per-frame counts, the call-stack text, and the
// leak report of a separate host with its module dump, its symbolized frames
// and the report written at unload. The library's state is process-wide, so
// every figure here is a difference from what the test found at its start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "applier_probe.h"
#include "category_plan.h"
#include "memory/MemoryDll.h"
#include "scratch_files.h"
#include "timeline_plan.h"
#include "worker_thread.h"

namespace {

namespace mem = vesk::orl::memory;

using memtest::readFile;

std::string scratch(const std::string& name) { return memtest::scratchPath("tracking", name); }

// Runs a shell command, returning its standard output; the exit status goes
// to status.
std::string run(const std::string& command, int& status) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    out.append(chunk, got);
  }
  const int raw = ::pclose(pipe);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// The "Size:%u Current:%u ..." lines of a histogram dump, size -> current.
std::map<unsigned, unsigned> histogramCurrents() {
  const std::string path = scratch("histogram.txt");
  std::remove(path.c_str());
  mem::histogramDumpToFile(path.c_str());
  std::map<unsigned, unsigned> currents;
  std::istringstream lines(readFile(path));
  std::string line;
  const std::regex pattern(R"(^Size:(\d+) Current:(\d+) Peak:\d+$)");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, pattern)) {
      currents[static_cast<unsigned>(std::stoul(m[1]))] = static_cast<unsigned>(std::stoul(m[2]));
    }
  }
  std::remove(path.c_str());
  return currents;
}

struct Totals {
  long long bytes, accumulatedBytes, count, accumulatedCount, histogramBytes;
  static Totals now() {
    return {mem::get_total_bytes_allocated(), mem::get_accumulated_bytes_allocated(),
            mem::get_total_allocation_call_count(), mem::get_accumulated_allocation_call_count(),
            mem::histogramCurrentUsedMemory()};
  }
};

// The report line of the one site that allocated blocks of exactly `size`.
std::string siteLine(unsigned size) {
  const std::string path = scratch("history.txt");
  EXPECT_STREQ(mem::dump_allocations_to_file(path.c_str(), -1), "allocation history written");
  std::istringstream lines(readFile(path));
  std::remove(path.c_str());
  std::string line;
  std::string found;
  const std::string sized =
      "minAllocSize=" + std::to_string(size) + " maxAllocSize=" + std::to_string(size) + " ";
  while (std::getline(lines, line)) {
    if (line.rfind("alloc ", 0) == 0 && line.find(sized) != std::string::npos) {
      EXPECT_TRUE(found.empty()) << "two sites of size " << size;
      found = line;
    }
  }
  return found;
}

int field(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " missing in " << line;
    return -1;
  }
  return std::atoi(line.c_str() + at + name.size() + 2);
}

// Where a threaded scenario began, and what its model says is outstanding at
// its end: the totals, the histogram and the sites must show exactly that,
// and all of it must be gone once the scenario has released its blocks.
struct Start {
  Totals totals;
  std::map<unsigned, unsigned> histogram;
  static Start now() { return {Totals::now(), histogramCurrents()}; }
};

struct Outstanding {
  long long bytes = 0;        // live bytes, in the totals and in the histogram
  long long blocks = 0;       // live blocks
  long long allocations = 0;  // allocation calls made meanwhile
  std::optional<long long> allocatedBytes;             // their bytes, where the model counts them
  std::map<unsigned, long long> bySize;                // live blocks by size, where it keeps them
  std::vector<std::pair<unsigned, long long>> sites;  // (a site's one block size, its live blocks)
};

long long histogramDelta(const std::map<unsigned, unsigned>& before,
                         const std::map<unsigned, unsigned>& after, unsigned size) {
  const auto was = before.find(size);
  const auto is = after.find(size);
  return static_cast<long long>(is == after.end() ? 0 : is->second) -
         static_cast<long long>(was == before.end() ? 0 : was->second);
}

void expectSites(const Outstanding& model, bool atStart) {
  for (const auto& [size, live] : model.sites) {
    const std::string line = siteLine(size);
    ASSERT_FALSE(line.empty()) << "no site of size " << size;
    const long long blocks = atStart ? 0 : live;
    EXPECT_EQ(field(line, "currentNumAllocs"), blocks) << line;
    EXPECT_EQ(field(line, "currentTotalSize"), blocks * size) << line;
  }
}

void expectOutstanding(const Start& start, const Outstanding& model) {
  const Totals now = Totals::now();
  EXPECT_EQ(now.bytes - start.totals.bytes, model.bytes);
  EXPECT_EQ(now.count - start.totals.count, model.blocks);
  EXPECT_EQ(now.accumulatedCount - start.totals.accumulatedCount, model.allocations);
  if (model.allocatedBytes) {
    EXPECT_EQ(now.accumulatedBytes - start.totals.accumulatedBytes, *model.allocatedBytes);
  }
  EXPECT_EQ(now.histogramBytes - start.totals.histogramBytes, model.bytes);
  const std::map<unsigned, unsigned> histogram = histogramCurrents();
  for (const auto& [size, live] : model.bySize) {
    if (size < 10000) {  // larger blocks share one line
      EXPECT_EQ(histogramDelta(start.histogram, histogram, size), live) << "size " << size;
    }
  }
  expectSites(model, false);
}

void expectBackAtStart(const Start& start, const Outstanding& model) {
  const Totals now = Totals::now();
  EXPECT_EQ(now.bytes, start.totals.bytes);
  EXPECT_EQ(now.count, start.totals.count);
  EXPECT_EQ(now.histogramBytes, start.totals.histogramBytes);
  const std::map<unsigned, unsigned> histogram = histogramCurrents();
  for (const auto& [size, live] : model.bySize) {
    EXPECT_EQ(histogramDelta(start.histogram, histogram, size), 0) << "size " << size;
  }
  expectSites(model, true);
}

TEST(TrackingBuild, StatusNamesTheTrackingBuild) {
  EXPECT_STREQ(mem::getStatus(nullptr), "Memory.dll Ver:1.01 Date:2005/01/10 - Tracking");
}

// Threads (the loading one among them, so pooled blocks take part) allocate
// and release random sizes, keeping some; the totals and the histogram's
// current counts must equal a model of exactly what was done.
TEST(TrackingBuild, TotalsAndHistogramMatchAModelUnderThreads) {
  const Start start = Start::now();

  constexpr int kThreads = 4;
  constexpr int kOps = 4000;
  struct Model {
    long long bytes = 0, allocations = 0, releases = 0, allocatedBytes = 0;
    std::map<unsigned, long long> sizes;  // outstanding blocks by size
    std::vector<void*> kept;
  };
  std::vector<Model> models(kThreads);
  auto work = [&models](int t) {
    Model& m = models[t];
    std::mt19937 rng(1234 + t);
    std::vector<std::pair<void*, unsigned>> live;
    for (int i = 0; i < kOps; ++i) {
      if (live.empty() || rng() % 3 != 0) {
        // 0 is served as 1 byte and recorded so.
        const unsigned size = rng() % 4 == 0 ? 200 + rng() % 20000 : rng() % 85;
        void* block = mem::zm_malloc(size, 0);
        const unsigned served = size == 0 ? 1 : size;
        live.emplace_back(block, served);
        m.bytes += served;
        m.allocatedBytes += served;
        ++m.allocations;
        ++m.sizes[served];
      } else {
        const std::size_t at = rng() % live.size();
        mem::zm_free(live[at].first);
        m.bytes -= live[at].second;
        --m.sizes[live[at].second];
        ++m.releases;
        live[at] = live.back();
        live.pop_back();
      }
    }
    for (auto& [block, size] : live) {
      m.kept.push_back(block);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < kThreads; ++t) {
    threads.emplace_back(work, t);
  }
  work(0);  // the loading thread: its small blocks come from the pools
  for (std::thread& thread : threads) {
    thread.join();
  }

  Outstanding all;
  all.allocatedBytes = 0;
  long long largeBlocks = 0;
  for (const Model& m : models) {
    all.bytes += m.bytes;
    *all.allocatedBytes += m.allocatedBytes;
    all.allocations += m.allocations;
    all.blocks += m.allocations - m.releases;
    for (const auto& [size, n] : m.sizes) {
      all.bySize[size] += n;
      largeBlocks += size >= 10000 ? n : 0;
    }
  }
  expectOutstanding(start, all);
  EXPECT_GT(largeBlocks, 0);

  // Clearing the accumulated figures leaves the current ones true.
  mem::set_all_allocations_to_zero();
  EXPECT_EQ(mem::get_accumulated_bytes_allocated(), 0);
  EXPECT_EQ(mem::get_accumulated_allocation_call_count(), 0);
  EXPECT_EQ(mem::get_total_bytes_allocated() - start.totals.bytes, all.bytes);

  for (Model& m : models) {
    for (void* block : m.kept) {
      mem::zm_free(block);
    }
  }
  expectBackAtStart(start, all);
  EXPECT_EQ(mem::get_accumulated_allocation_call_count(), 0);
}

// name -> the "Bytes:" figure of the trace report, grouping dots removed.
std::map<std::string, std::string> traceBytes() {
  std::map<std::string, std::string> bytes;
  std::istringstream lines(mem::memoryTraceReport());
  std::string line;
  const std::regex pattern(R"(^Bytes:([-0-9.]+)\([-0-9.]+\) .*  (\S+)  \[\d+\]$)");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, pattern)) {
      std::string figure = m[1];
      figure.erase(std::remove(figure.begin(), figure.end(), '.'), figure.end());
      bytes[m[2]] = figure;
    }
  }
  return bytes;
}

// Two threads nest identifiers at the same time; each allocation is charged
// to the innermost identifier of the thread that makes it, never to the other
// thread's.
TEST(TrackingBuild, TraceIdentifiersNestPerThread) {
  struct Plan {
    const char* outer;
    const char* inner;
    unsigned outerSize, innerSize;
  };
  const Plan plans[2] = {{"trk.render", "trk.render/shadows", 100, 40},
                         {"trk.physics", "trk.physics/broadphase", 64, 1200}};
  std::barrier meet(2);
  std::vector<void*> blocks[2][2];  // [thread][outer, inner]
  auto work = [&](int t) {
    const Plan& p = plans[t];
    int outerIndex = -1;
    int innerIndex = -1;
    mem::startMemoryTrace(outerIndex, p.outer);
    meet.arrive_and_wait();  // both outer identifiers pushed
    for (int i = 0; i < 3; ++i) {
      blocks[t][0].push_back(mem::zm_malloc(p.outerSize, 0));
    }
    mem::startMemoryTrace(innerIndex, p.inner);
    meet.arrive_and_wait();
    for (int i = 0; i < 2 + t; ++i) {
      blocks[t][1].push_back(mem::zm_malloc(p.innerSize, 0));
    }
    meet.arrive_and_wait();
    mem::endMemoryTrace(innerIndex);
    blocks[t][0].push_back(mem::zm_malloc(p.outerSize, 0));
    mem::endMemoryTrace(outerIndex);
    // Outside every identifier: charged to none.
    blocks[t][0].push_back(mem::zm_malloc(7, 0));
    mem::zm_free(blocks[t][0].back());
    blocks[t][0].pop_back();
  };
  std::thread other(work, 1);
  work(0);
  other.join();

  std::map<std::string, std::string> report = traceBytes();
  EXPECT_EQ(report["trk.render"], "400");
  EXPECT_EQ(report["trk.render/shadows"], "80");
  EXPECT_EQ(report["trk.physics"], "256");
  EXPECT_EQ(report["trk.physics/broadphase"], "3600");

  // The released blocks come off the identifier they were charged to; once
  // none is left the identifier leaves the report.
  for (void* block : blocks[1][1]) {
    mem::zm_free(block);
  }
  mem::zm_free(blocks[0][0].front());
  report = traceBytes();
  EXPECT_EQ(report.count("trk.physics/broadphase"), 0u);
  EXPECT_EQ(report["trk.render"], "300");
  EXPECT_EQ(report["trk.physics"], "256");

  const std::string path = scratch("trace.txt");
  mem::memoryTraceReportToFile(path.c_str());
  EXPECT_EQ(readFile(path), std::string(mem::memoryTraceReport()));
  std::remove(path.c_str());

  for (int t = 0; t < 2; ++t) {
    for (std::size_t i = t == 0 ? 1 : 0; i < blocks[t][0].size(); ++i) {
      mem::zm_free(blocks[t][0][i]);
    }
  }
  for (void* block : blocks[0][1]) {
    mem::zm_free(block);
  }
  report = traceBytes();
  for (const char* name : {"trk.render", "trk.render/shadows", "trk.physics"}) {
    EXPECT_EQ(report.count(name), 0u) << name;
  }
}

// The trace identifier that a block allocated now is charged to, as the
// trace report shows it; "" for none.
std::string chargedTo() {
  constexpr int kSize = 777;
  const std::map<std::string, std::string> before = traceBytes();
  void* block = mem::zm_malloc(kSize, 0);
  const std::map<std::string, std::string> after = traceBytes();
  mem::zm_free(block);
  std::string charged;
  for (const auto& [name, bytes] : after) {
    const auto was = before.find(name);
    if (std::stoll(bytes) - (was == before.end() ? 0 : std::stoll(was->second)) == kSize) {
      EXPECT_TRUE(charged.empty()) << "charged to " << charged << " and " << name;
      charged = name;
    }
  }
  return charged;
}

// The edge cases of the trace stack, through the exports: in this build each
// thread has a stack of its own, and a push or pop it cannot take changes
// nothing, neither the stack nor the caller's cache.
TEST(TrackingBuild, TraceStackEdgeCasesThroughTheExports) {
  const struct {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"a full stack of 129 levels takes no push more",
       [] {
         int level = -1;
         for (int i = 0; i < 129; ++i) {
           mem::startMemoryTrace(level, "ts.level");
         }
         EXPECT_EQ(chargedTo(), "ts.level");
         int over = -1;
         mem::startMemoryTrace(over, "ts.over");
         EXPECT_EQ(over, -1) << "registered without being pushed";
         EXPECT_EQ(chargedTo(), "ts.level");
         // One level off: the push goes ahead.
         mem::endMemoryTrace(level);
         mem::startMemoryTrace(over, "ts.over");
         EXPECT_GE(over, 0);
         EXPECT_EQ(chargedTo(), "ts.over");
         mem::endMemoryTrace(over);
         for (int i = 0; i < 128; ++i) {
           EXPECT_EQ(chargedTo(), "ts.level") << "level " << 128 - i;
           mem::endMemoryTrace(level);
         }
         EXPECT_EQ(chargedTo(), "");
       }},
      {"a pop of an identifier that is not on top changes nothing",
       [] {
         int a = -1;
         int b = -1;
         mem::startMemoryTrace(a, "ts.a");
         mem::startMemoryTrace(b, "ts.b");
         mem::endMemoryTrace(a);
         EXPECT_EQ(chargedTo(), "ts.b");
         mem::endMemoryTrace(b);
         EXPECT_EQ(chargedTo(), "ts.a");
         mem::endMemoryTrace(a);
         EXPECT_EQ(chargedTo(), "");
       }},
      {"a null name with the cache at -1 pushes nothing",
       [] {
         int a = -1;
         mem::startMemoryTrace(a, "ts.a");
         int none = -1;
         mem::startMemoryTrace(none, nullptr);
         EXPECT_EQ(none, -1);
         EXPECT_EQ(chargedTo(), "ts.a");
         mem::endMemoryTrace(none);
         EXPECT_EQ(chargedTo(), "ts.a");
         mem::endMemoryTrace(a);
         EXPECT_EQ(chargedTo(), "");
       }},
      {"a cache of 2048 or more, or below -1, pushes nothing",
       [] {
         int a = -1;
         mem::startMemoryTrace(a, "ts.a");
         for (const int bad : {2048, 2049, 5000, INT_MAX, -2, INT_MIN}) {
           int cache = bad;
           mem::startMemoryTrace(cache, "ts.bad");
           EXPECT_EQ(cache, bad);
           EXPECT_EQ(chargedTo(), "ts.a") << bad;
           mem::endMemoryTrace(bad);
           EXPECT_EQ(chargedTo(), "ts.a") << bad;
         }
         mem::endMemoryTrace(a);
         EXPECT_EQ(chargedTo(), "");
       }},
      {"a pop on an empty stack changes nothing",
       [] {
         for (const int index : {0, -1, 2048}) {
           mem::endMemoryTrace(index);
         }
         EXPECT_EQ(chargedTo(), "");
         int a = -1;
         mem::startMemoryTrace(a, "ts.a");
         EXPECT_EQ(chargedTo(), "ts.a");
         mem::endMemoryTrace(a);
         EXPECT_EQ(chargedTo(), "");
       }},
      {"another thread's pop leaves this thread's stack",
       [] {
         int a = -1;
         mem::startMemoryTrace(a, "ts.a");
         std::thread([a] {
           mem::endMemoryTrace(a);
           EXPECT_EQ(chargedTo(), "");
         }).join();
         EXPECT_EQ(chargedTo(), "ts.a");
         mem::endMemoryTrace(a);
         EXPECT_EQ(chargedTo(), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
  }
}

// Fills the trace registry (2,048 identifiers) and pushes one more name:
// it gets identifier 0, renamed to say the registry is full, and the push
// goes ahead. Exits 0 when all of that held, else 1 after saying what did not.
[[noreturn]] void fillTheTraceRegistry() {
  const auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  };
  int highest = -1;
  for (int i = 0; i < 2048; ++i) {
    int cache = -1;
    const std::string name = "ts.fill." + std::to_string(i);
    mem::startMemoryTrace(cache, name.c_str());
    mem::endMemoryTrace(cache);
    if (cache < 0) {
      fail(name + " was not registered");
    }
    highest = std::max(highest, cache);
  }
  if (highest != 2047) {
    fail("the highest identifier is " + std::to_string(highest));
  }
  int cache = -1;
  mem::startMemoryTrace(cache, "ts.one.too.many");
  if (cache != 0) {
    fail("a name past a full registry has identifier " + std::to_string(cache));
  }
  void* block = mem::zm_malloc(4321, 0);
  const std::string report = mem::memoryTraceReport();
  if (report.find("Bytes:4.321(4.321) ") == std::string::npos ||
      report.find("  ERROR. TOO MANY IDENTIFIERS  [0]\n") == std::string::npos) {
    fail("the block is not charged to identifier 0 as the full registry's:\n" + report);
  }
  mem::zm_free(block);
  mem::endMemoryTrace(cache);
  std::exit(0);
}

// In a process of its own: a full registry stays full.
TEST(TrackingBuild, TraceNamePastAFullRegistryGoesToIdentifierZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fillTheTraceRegistry(), testing::ExitedWithCode(0), "");
}

__attribute__((noinline)) void allocateFrameBlocks(std::vector<void*>& into, int n) {
  for (int i = 0; i < n; ++i) {
    into.push_back(mem::zm_malloc(4321, 0));
  }
}

// A site is its whole stack, so each test allocates from one call site, in a
// loop whose bound is volatile so that it is never unrolled.
TEST(TrackingBuild, PerFrameCountsFollowTheFrameNumbers) {
  std::vector<void*> blocks;
  const struct {
    bool nextVisual, nextPhysic;
    int blocks;
  } steps[] = {{true, true, 3}, {true, false, 5}, {true, true, 2}};
  volatile std::size_t stepCount = std::size(steps);
  for (std::size_t i = 0; i < stepCount; ++i) {
    const auto& step = steps[i];
    if (step.nextVisual) {
      mem::nextVisualFrame();
    }
    if (step.nextPhysic) {
      mem::nextPhysicFrame();
    }
    allocateFrameBlocks(blocks, step.blocks);  // physics frame of steps 1 and 2: 8 blocks
  }

  std::string line = siteLine(4321);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(field(line, "currentNumAllocs"), 10);
  EXPECT_EQ(field(line, "visualFrameNumAllocs"), 2);
  EXPECT_EQ(field(line, "peakVisualFrameNumAllocs"), 5);
  EXPECT_EQ(field(line, "physicFrameNumAllocs"), 2);
  EXPECT_EQ(field(line, "peakPhysicFrameNumAllocs"), 8);

  // A new frame with no allocation yet shows 0 for it; the peaks stay.
  mem::nextVisualFrame();
  line = siteLine(4321);
  EXPECT_EQ(field(line, "visualFrameNumAllocs"), 0);
  EXPECT_EQ(field(line, "peakVisualFrameNumAllocs"), 5);
  EXPECT_EQ(field(line, "physicFrameNumAllocs"), 2);

  // Clearing the peaks restarts them at the current figures.
  mem::set_all_allocations_to_zero();
  line = siteLine(4321);
  EXPECT_EQ(field(line, "peakVisualFrameNumAllocs"), 0);
  EXPECT_EQ(field(line, "peakPhysicFrameNumAllocs"), 2);
  EXPECT_EQ(field(line, "peakNumAllocs"), 10);
  for (void* block : blocks) {
    mem::zm_free(block);
  }
  line = siteLine(4321);
  EXPECT_EQ(field(line, "currentNumAllocs"), 0);
  EXPECT_EQ(field(line, "currentTotalSize"), 0);
}

// One call site for all six blocks; midway runs between the third and the
// fourth.
__attribute__((noinline)) void allocateTraced(std::vector<void*>& into,
                                              const std::function<void()>& midway) {
  int index = -1;
  mem::startMemoryTrace(index, "trk.reset");
  for (int i = 0; i < 6; ++i) {
    if (i == 3) {
      midway();
    }
    into.push_back(mem::zm_malloc(3333, 0));
  }
  mem::endMemoryTrace(index);
}

// After the traced sites are cleared, releasing the blocks they held before
// leaves their counts at zero instead of below it.
TEST(TrackingBuild, TraceResetClearsTracedSitesWithoutGoingNegative) {
  std::vector<void*> blocks;
  allocateTraced(blocks, [&blocks] {
    EXPECT_EQ(field(siteLine(3333), "currentNumAllocs"), 3);
    mem::memoryTraceReset();
    const std::string line = siteLine(3333);
    EXPECT_EQ(field(line, "currentNumAllocs"), 0);
    EXPECT_EQ(field(line, "peakNumAllocs"), 0);
    mem::zm_free(blocks.back());
    blocks.pop_back();
    EXPECT_EQ(field(siteLine(3333), "currentNumAllocs"), 0);
  });
  const std::string line = siteLine(3333);
  EXPECT_EQ(field(line, "currentNumAllocs"), 3);
  EXPECT_EQ(field(line, "currentTotalSize"), 9999);
  for (void* block : blocks) {
    mem::zm_free(block);
  }
  EXPECT_EQ(field(siteLine(3333), "currentNumAllocs"), 0);
}

// --- events that the loading thread records late --------------------------------
// The loading thread's events reach the tables in batches; these tests hold
// each of them to what the same events applied one by one give.

// Each of these allocates from one call site of its own.
__attribute__((noinline)) void* allocateOnLoadingThread(unsigned size) {
  return mem::zm_malloc(size, 0);
}
__attribute__((noinline)) void* allocateOnWorker(unsigned size) { return mem::zm_malloc(size, 0); }

// Blocks cross between the loading thread and a worker both ways: the worker
// releases the loading thread's heap blocks while their allocations may still
// wait to be applied, and allocates at once into the addresses it released,
// while the loading thread releases the worker's. Per site and in total,
// everything outstanding at the end is exactly what a model keeps.
TEST(TrackingBuild, HeldBackEventsMeetOtherThreadsInOrder) {
  constexpr unsigned kMainHeap = 3011, kMainPooled = 61, kWorkerHeap = 3013;
  constexpr int kRounds = 300, kPerRound = 7;
  const Start start = Start::now();
  std::mutex lock;
  std::condition_variable changed;
  std::vector<void*> toWorker, toMain;
  bool done = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return done || !toWorker.empty(); });
      if (toWorker.empty()) {
        return;
      }
      for (void* block : toWorker) {
        mem::zm_free(block);
        toMain.push_back(allocateOnWorker(kWorkerHeap));
      }
      toWorker.clear();
      changed.notify_all();
    }
  });
  std::vector<void*> pooledKept;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<void*> mine;
    for (int i = 0; i < kPerRound; ++i) {
      mine.push_back(allocateOnLoadingThread(kMainHeap));
      void* pooled = allocateOnLoadingThread(kMainPooled);
      if (i % 2 == 0) {
        pooledKept.push_back(pooled);
      } else {
        mem::zm_free(pooled);
      }
    }
    std::vector<void*> back;
    {
      std::unique_lock<std::mutex> guard(lock);
      toWorker = std::move(mine);
      changed.notify_all();
      changed.wait(guard, [&] { return toWorker.empty(); });
      back.swap(toMain);
    }
    for (void* block : back) {
      mem::zm_free(block);
    }
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  }
  changed.notify_all();
  worker.join();

  const auto kept = static_cast<long long>(pooledKept.size());
  Outstanding model;
  model.bytes = kept * kMainPooled;
  model.blocks = kept;
  model.allocations = 3LL * kRounds * kPerRound;
  model.bySize = {{kMainHeap, 0}, {kWorkerHeap, 0}, {kMainPooled, kept}};
  model.sites = {{kMainHeap, 0}, {kWorkerHeap, 0}, {kMainPooled, kRounds * ((kPerRound + 1) / 2)}};
  expectOutstanding(start, model);
  for (void* block : pooledKept) {
    mem::zm_free(block);
  }
  expectBackAtStart(start, model);
}

using memtest::WorkerThread;

// Whatever the host asks first after allocating and after releasing, the
// answer already counts every block, the loading thread's and a live other
// thread's: no reader may see an earlier state.
TEST(TrackingBuild, EveryReaderFirstSeesEveryEventBeforeIt) {
  static unsigned kSize = 0;    // one per thread: each thread's blocks have a site of their own
  constexpr int kBlocks = 100;  // fewer than a thread holds back at most
  int traceIndex = -1;
  const struct {
    const char* reader;
    std::function<long long()> read;  // bytes of this test's blocks as the reader counts them
  } readers[] = {
      {"get_total_bytes_allocated", [] { return mem::get_total_bytes_allocated(); }},
      {"get_total_allocation_call_count",
       [] { return mem::get_total_allocation_call_count() * static_cast<long long>(kSize); }},
      {"histogramCurrentUsedMemory", [] { return mem::histogramCurrentUsedMemory(); }},
      {"histogramDumpToFile",
       [] { return histogramCurrents()[kSize] * static_cast<long long>(kSize); }},
      {"dump_allocations_to_file",
       [] {
         const std::string line = siteLine(kSize);
         return line.empty() ? 0LL : field(line, "currentTotalSize");
       }},
      {"memoryTraceReport",
       [] {
         const std::string figure = traceBytes()["trk.held"];  // none before it is registered
         return figure.empty() ? 0LL : std::stoll(figure);
       }},
  };
  WorkerThread worker;
  const struct {
    const char* thread;
    unsigned size;
    std::function<void(std::function<void()>)> on;
  } threads[] = {
      {"loading thread", 47, [](const std::function<void()>& task) { task(); }},
      {"other thread", 53, [&worker](std::function<void()> task) { worker.run(std::move(task)); }}};
  for (const auto& thread : threads) {
    kSize = thread.size;
    for (const auto& reader : readers) {
      const long long before = reader.read();
      std::vector<void*> blocks;
      thread.on([&] {
        mem::startMemoryTrace(traceIndex, "trk.held");
        for (int i = 0; i < kBlocks; ++i) {
          blocks.push_back(allocateOnLoadingThread(kSize));
        }
        mem::endMemoryTrace(traceIndex);
      });
      EXPECT_EQ(reader.read() - before, kBlocks * static_cast<long long>(kSize))
          << reader.reader << " on the " << thread.thread;
      thread.on([&] {
        for (void* block : blocks) {
          mem::zm_free(block);
        }
      });
      EXPECT_EQ(reader.read(), before) << reader.reader << " on the " << thread.thread;
    }
  }
}

// Three call sites: the unused argument keeps the compiler from folding them
// into one, and the barrier from making the call a jump.
template <int Site>
__attribute__((noinline)) void* allocateAt(unsigned size) {
  void* block = mem::zm_malloc(size, Site);
  __asm__ volatile("" ::: "memory");
  return block;
}
void* allocateAtSite(int site, unsigned size) {
  static void* (*const sites[])(unsigned) = {allocateAt<0>, allocateAt<1>, allocateAt<2>};
  return sites[site](size);
}

// Heap blocks passed round three threads: each releases the blocks of the
// thread before it, whose counts may still wait in that thread's ring, and at
// once allocates as many of its own, mostly at the addresses it has just
// released (the heap's per-thread cache hands them back); some blocks each
// thread releases itself. Per site, per size in the histogram and in total,
// what is outstanding at the end is what a model keeps.
TEST(TrackingBuild, HeapBlocksPassedRoundThreadsStayExact) {
  constexpr unsigned kSizes[] = {2011, 2017, 2027};
  constexpr int kRounds = 200, kPerRound = 5;
  const Start start = Start::now();
  std::vector<std::unique_ptr<WorkerThread>> threads;
  for (int t = 0; t < 3; ++t) {
    threads.push_back(std::make_unique<WorkerThread>());
  }
  std::vector<void*> passed;  // the last thread's blocks, for the next one
  std::vector<std::vector<void*>> kept(3);
  for (int round = 0; round < kRounds; ++round) {
    const int t = round % 3;
    threads[t]->run([&] {
      for (void* block : passed) {
        mem::zm_free(block);
      }
      passed.clear();
      for (int i = 0; i < 2 * kPerRound; ++i) {
        void* block = allocateAtSite(t, kSizes[t]);  // one site per thread
        if (i % 2 == 0) {
          passed.push_back(block);
        } else if (i == 1) {
          kept[t].push_back(block);
        } else {
          mem::zm_free(block);
        }
      }
    });
  }
  Outstanding model;
  model.allocations = 2LL * kRounds * kPerRound;
  for (int t = 0; t < 3; ++t) {
    const int lastRound = (kRounds - 1) % 3 == t;
    const long long outstanding = static_cast<long long>(kept[t].size()) + lastRound * kPerRound;
    model.bytes += outstanding * kSizes[t];
    model.blocks += outstanding;
    model.bySize[kSizes[t]] = outstanding;
    model.sites.emplace_back(kSizes[t], outstanding);
  }
  expectOutstanding(start, model);
  for (int t = 0; t < 3; ++t) {
    threads[t]->run([&] {
      for (void* block : kept[t]) {
        mem::zm_free(block);
      }
    });
  }
  for (void* block : passed) {
    mem::zm_free(block);
  }
  expectBackAtStart(start, model);
}

__attribute__((noinline)) void* allocateAtOneSite(unsigned size) {
  void* block = mem::zm_malloc(size, 0);
  asm volatile("" ::: "memory");
  return block;
}

// More threads alive at once than take stacks through the walk that keeps a
// cache per thread: the others take another walk, which must name the same
// frames, so that every thread's block lands on the one site.
TEST(TrackingBuild, ThreadsBeyondTheCachedWalksShareTheirSite) {
  constexpr int kThreads = 40;
  constexpr unsigned kSize = 7777;
  std::barrier all(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      void* block = allocateAtOneSite(kSize);
      all.arrive_and_wait();
      all.arrive_and_wait();
      mem::zm_free(block);
    });
  }
  all.arrive_and_wait();
  const std::string path = scratch("walks.txt");
  EXPECT_STREQ(mem::dump_active_allocations_to_file(path.c_str()), "leak report written");
  all.arrive_and_wait();
  for (std::thread& thread : threads) {
    thread.join();
  }
  // One site line holds the 40 blocks: no thread's walk made a site apart.
  std::vector<std::string> sites;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" maxAllocSize=7777 ") != std::string::npos) {
      sites.push_back(std::regex_replace(line.substr(0, line.find(" minAllocSize")),
                                         std::regex("depth=\\d+"), "depth=*"));
    }
  }
  EXPECT_EQ(sites, std::vector<std::string>{"alloc depth=* peakSize=311080 peakNumAllocs=40 "
                                            "currentNumAllocs=40 currentTotalSize=311080"});
  std::remove(path.c_str());
}

// One site holding more than 2 GiB: the report's line keeps its usual
// 32-bit fields, wrapped, and under the summary a note gives the full
// figures, with the site's frames as its line gives them. Three blocks of
// 900 MB, never touched, cost no memory.
TEST(TrackingBuild, ASiteOverTwoGigabytesHasItsFullFiguresBesideItsLine) {
  constexpr unsigned kBlock = 900'000'000;
  void* blocks[3];
  for (void*& block : blocks) {
    block = allocateAtOneSite(kBlock);
    ASSERT_NE(block, nullptr);
  }
  const std::string path = scratch("wrapped.txt");
  EXPECT_STREQ(mem::dump_active_allocations_to_file(path.c_str()), "leak report written");
  for (void* block : blocks) {
    mem::zm_free(block);
  }
  const std::string report = readFile(path);
  std::remove(path.c_str());
  std::smatch line;
  ASSERT_TRUE(std::regex_search(
      report, line,
      std::regex("\nalloc depth=\\d+ peakSize=(-?\\d+) peakNumAllocs=3 currentNumAllocs=3 "
                 "currentTotalSize=(-?\\d+) [^\\n]* (0x[0-9a-f<x-]+)\n")))
      << report;
  // The peak stopped at the last figure below 2^31; the current one is
  // 2,700,000,000 as a signed 32-bit figure.
  EXPECT_EQ(line[1].str(), "1800000000");
  EXPECT_EQ(line[2].str(), "-1594967296");
  const std::string note = "\n# full figures: currentTotalSize=2700000000 peakSize=2700000000 frames=" +
                           line[3].str() + "\n";
  const std::size_t summary = report.find("\n# longest chain: ");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_NE(report.find(note, summary), std::string::npos) << report.substr(summary);
  EXPECT_EQ(report.find("# full figures:"), report.find(note) + 1) << "one note only";
}

// A dump to a device is written in place, and its answer says whether the
// device took it: /dev/full refuses every write.
TEST(TrackingBuild, DumpsToDevicesAnswerWhatTheDeviceDid) {
  const struct {
    const char* path;
    const char* leaks;
    const char* history;
  } cases[] = {
      {"/dev/null", "leak report written", "allocation history written"},
      {"/dev/full", "leak report not written: the file could not be written",
       "allocation history not written: the file could not be written"},
      {"/nonexistent/leaks.txt", "leak report not written: the file did not open",
       "allocation history not written: the file did not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(mem::dump_active_allocations_to_file(c.path), c.leaks);
    EXPECT_STREQ(mem::dump_allocations_to_file(c.path, -1), c.history);
  }
}

// Threads that end, one after another, with events still held back and some
// of their blocks still live, released later by the loading thread: nothing
// they did is lost, and the site's peak is that of the events in order.
TEST(TrackingBuild, ThreadsThatEndLeaveNoEventBehind) {
  constexpr unsigned kSize = 2039;
  constexpr int kThreads = 6, kBlocks = 150, kLeft = 40;  // fewer than a ring holds
  const Start start = Start::now();
  std::vector<void*> left;
  std::mutex lock;
  for (int t = 0; t < kThreads; ++t) {
    std::thread([&] {
      std::vector<void*> blocks;
      for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(allocateOnWorker(kSize));
      }
      for (int i = kLeft; i < kBlocks; ++i) {
        mem::zm_free(blocks[i]);
      }
      std::lock_guard<std::mutex> guard(lock);
      left.insert(left.end(), blocks.begin(), blocks.begin() + kLeft);
    }).join();
  }
  Outstanding model;
  model.blocks = kThreads * kLeft;
  model.bytes = model.blocks * kSize;
  model.allocations = kThreads * kBlocks;
  model.bySize = {{kSize, model.blocks}};
  model.sites = {{kSize, model.blocks}};
  expectOutstanding(start, model);
  EXPECT_EQ(field(siteLine(kSize), "peakNumAllocs"), (kThreads - 1) * kLeft + kBlocks);
  for (void* block : left) {
    mem::zm_free(block);
  }
  expectBackAtStart(start, model);
}

// The applier applies the workers' rings while the loading thread reads the
// totals and closes frames, and workers end, one after another, with events
// still held back: every figure counts every event, none twice.
TEST(TrackingBuild, ApplierKeepsEveryFigureExactBesideReadersFramesAndThreadExits) {
  constexpr int kWorkers = 4, kLives = 3, kBlocks = 3000;  // each life passes half a ring
  constexpr unsigned kSize = 3001;
  const Start start = Start::now();
  std::mutex lock;
  std::vector<void*> kept;
  std::atomic<int> running{kWorkers};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int life = 0; life < kLives; ++life) {
        std::thread([&] {
          std::vector<void*> blocks;
          for (int i = 0; i < kBlocks; ++i) {
            blocks.push_back(allocateOnWorker(kSize));
          }
          std::lock_guard<std::mutex> guard(lock);
          for (int i = 0; i < kBlocks; ++i) {
            if (i % 3 == 0) {
              kept.push_back(blocks[i]);
            } else {
              mem::zm_free(blocks[i]);
            }
          }
        }).join();
      }
      --running;
    });
  }
  // The readers start once a ring has passed half full, which they would
  // otherwise keep every ring below.
  for (int waited = 0; applierThreads() == 0 && waited < 10000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (running.load() > 0) {
    (void)Totals::now();
    mem::nextVisualFrame();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(applierThreads(), 1);
  Outstanding model;
  model.blocks = kWorkers * kLives * kBlocks / 3;
  model.bytes = model.blocks * kSize;
  model.allocations = kWorkers * kLives * kBlocks;
  model.bySize = {{kSize, model.blocks}};
  model.sites = {{kSize, model.blocks}};
  expectOutstanding(start, model);
  for (void* block : kept) {
    mem::zm_free(block);
  }
  expectBackAtStart(start, model);
}

// The applier in a process of its own: the library unloads while workers
// still allocate and the applier applies their rings, and writes its report;
// a forked child starts without an applier, with the parent's figures, and
// makes its own once its ring passes half full.
TEST(TrackingBuild, ApplierAtUnloadAndAcrossAFork) {
  const std::string report = scratch("applier-unload.txt");
  const struct {
    const char* mode;
    std::string environment;
    const char* out;
  } cases[] = {
      {"unload", "MEMORYDLL_LEAK_REPORT='" + report + "' ", "applier 1\n"},
      // The thread sanitizer refuses a thread made in a child of a threaded
      // parent unless told.
      {"fork", "TSAN_OPTIONS=\"${TSAN_OPTIONS:-} die_after_fork=0\" ",
       "parent applier 1\n"
       "child applier 0\n"
       "child live 3000\n"
       "child applier after its events 1\n"
       "child live at the end 0\n"
       "parent live at the end 0\n"},
  };
  for (const auto& c : cases) {
    std::remove(report.c_str());
    int status = -1;
    const std::string out =
        run(c.environment + "'" MEMORYDLL_APPLIER_HOST "' " + c.mode, status);
    EXPECT_EQ(status, 0) << c.mode;
    EXPECT_EQ(out, c.out) << c.mode;
    if (c.mode == std::string("unload")) {
      // Written while workers still allocate: whole, and each figure one
      // that the workers' blocks (1 to 84 bytes, at most 2,000 kept by each
      // of the three) can add up to.
      const std::string summary = run(
          "python3 '" MEMORYDLL_REPORT_TOOL "' '" + report + "' --json - 2>&1", status);
      ASSERT_EQ(status, 0) << summary << readFile(report);
      std::smatch figures;
      ASSERT_TRUE(std::regex_search(
          summary, figures, std::regex(R"re("live_bytes": (\d+),\s*"live_blocks": (\d+),)re")))
          << summary;
      const long long bytes = std::stoll(figures[1]);
      const long long blocks = std::stoll(figures[2]);
      EXPECT_LE(blocks, 3 * 2000) << summary;
      EXPECT_GE(bytes, blocks) << summary;
      EXPECT_LE(bytes, 84 * blocks) << summary;
    }
  }
  std::remove(report.c_str());
}

// Forks while other threads grow the per-block tables: no child is left on a
// lock another thread held at the fork (each child is killed after 10 s, and
// the whole run has a deadline), and a child that exits after its parent
// writes its leak report under a name of its own, leaving the parent's.
TEST(TrackingBuild, ForksWhileTablesGrowLeaveNoChildHungNorReportOverwritten) {
#if defined(__SANITIZE_THREAD__)
  // Its registry still holds the parent's running threads in the child, and
  // the thread the child makes for its applier takes one of their ids.
  GTEST_SKIP() << "ThreadSanitizer cannot follow a thread made in a child forked beside "
                  "running threads";
#endif
  const std::string report = scratch("forks.txt");
  std::remove(report.c_str());
  int status = -1;
  const std::string out = run("TSAN_OPTIONS=\"${TSAN_OPTIONS:-} die_after_fork=0\" "
                              "MEMORYDLL_LEAK_REPORT='" + report + "' timeout 120 '"
                              MEMORYDLL_APPLIER_HOST "' forks 51",
                              status);
  EXPECT_EQ(status, 0);
  const std::smatch found = [&] {
    std::smatch m;
    std::regex_search(out, m, std::regex(R"(last child (\d+)\nwaited 50 hung 0 failed 0\n)"));
    return m;
  }();
  ASSERT_FALSE(found.empty()) << out;
  const std::string childReport = report + ".pid-" + found[1].str();
  for (int tries = 0; tries < 500 && readFile(childReport).find("# longest chain") ==
                                         std::string::npos; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The sites' lines: 555 blocks of 55 bytes in the child, 333 of 33 in the
  // parent, each in its own report only.
  const std::string parent = readFile(report);
  const std::string child = readFile(childReport);
  EXPECT_NE(parent.find("currentNumAllocs=333 currentTotalSize=10989 "), std::string::npos);
  EXPECT_EQ(parent.find("currentNumAllocs=555 currentTotalSize=30525 "), std::string::npos);
  EXPECT_NE(child.find("currentNumAllocs=555 currentTotalSize=30525 "), std::string::npos);
  EXPECT_EQ(child.find("currentNumAllocs=333 currentTotalSize=10989 "), std::string::npos);
  std::remove(report.c_str());
  std::remove(childReport.c_str());
}

// Far more blocks in one frame than the loading thread holds back, so its
// ring fills and is applied in the middle of the frame, some released before
// the frame closes: counts, peaks and the per-frame figures come out as if
// each event had been applied as it happened.
TEST(TrackingBuild, PeaksAndFrameCountsHoldAcrossManyBatches) {
  constexpr unsigned kSize = 1531;
  constexpr int kFirst = 2500, kReleased = 1000, kSecond = 700;
  const Start start = Start::now();
  // One call site for every block: a step per frame.
  const struct { int allocate, release; } steps[] = {{kFirst, kReleased}, {kSecond, 0}};
  std::vector<void*> blocks;
  for (const auto& step : steps) {
    mem::nextVisualFrame();
    for (int i = 0; i < step.allocate; ++i) {
      blocks.push_back(allocateOnLoadingThread(kSize));
    }
    for (int i = 0; i < step.release; ++i) {
      mem::zm_free(blocks.back());
      blocks.pop_back();
    }
  }
  Outstanding model;
  model.blocks = kFirst - kReleased + kSecond;
  model.bytes = model.blocks * kSize;
  model.allocations = kFirst + kSecond;
  model.bySize = {{kSize, model.blocks}};
  model.sites = {{kSize, model.blocks}};
  expectOutstanding(start, model);
  const std::string line = siteLine(kSize);
  EXPECT_EQ(field(line, "peakNumAllocs"), kFirst);
  EXPECT_EQ(field(line, "peakSize"), kFirst * static_cast<int>(kSize));
  EXPECT_EQ(field(line, "visualFrameNumAllocs"), kSecond);
  EXPECT_EQ(field(line, "peakVisualFrameNumAllocs"), kFirst);
  for (void* block : blocks) {
    mem::zm_free(block);
  }
  expectBackAtStart(start, model);
}

__attribute__((noinline)) void callstackOfMine(char* text, int capacity) {
  mem::get_callstack_debug_str(text, capacity, 0);
  __asm__ volatile("" ::: "memory");
}

TEST(TrackingBuild, CallstackTextIsBoundedAndStartsAtTheCaller) {
  // Below 31 bytes of room: the final build's 31 bytes, nothing more.
  for (int capacity : {0, -1, 30}) {
    char text[64];
    std::memset(text, '#', sizeof text);
    mem::get_callstack_debug_str(text, capacity, 0);
    EXPECT_STREQ(text, "Only available in DEBUG builds");
    EXPECT_EQ(text[31], '#');
  }
  for (int capacity : {31, 64, 200}) {
    char text[256];
    std::memset(text, '#', sizeof text);
    callstackOfMine(text, capacity);
    const std::size_t length = std::strlen(text);
    EXPECT_LT(length, static_cast<std::size_t>(capacity));
    EXPECT_EQ(text[capacity], '#') << "wrote past its room";
  }
  std::vector<char> text(8192, '\0');
  callstackOfMine(text.data(), static_cast<int>(text.size()));
  const std::string stack(text.data());
  // The innermost frame is the caller's own, in this program.
  ASSERT_FALSE(stack.empty());
  const std::string first = stack.substr(0, stack.find('\n'));
  EXPECT_NE(first.find("memorydll_tracking_test"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("libMemoryDll"), std::string::npos) << stack;
  EXPECT_TRUE(std::regex_search(first, std::regex("^0x[0-9a-f]{16} "))) << first;
}

// The separate host's two leaking sites, in its own leak report and in the
// one the library writes at unload, each with its figures and the module
// dump, taken by each unwinder (the default, and MEMORYDLL_UNWIND=frame-pointers
// for a host that keeps its frame pointers, as the leak host does) and named
// by each look-up tool: each site on its own, innermost function and source
// first and the whole way out to main. Frames past main lie in the C
// library, which keeps no frame pointers.
TEST(TrackingBuild, LeakReportNamesEachSiteOutToMainByEveryUnwinderToolAndReport) {
  struct Site {
    const char* leaf;
    int blocks, bytes;
  };
  const Site sites[] = {{"leakTwoBlocksHere", 2, 48}, {"leakOneBlockHere", 1, 1000}};
  int status = 0;
  const bool llvm = !run("command -v llvm-symbolizer llvm-symbolizer-14", status).empty();
  for (const char* unwinder : {"", "frame-pointers"}) {
    const std::string name = *unwinder != '\0' ? unwinder : "default";
    const std::string atDump = scratch(name + "-leaks.txt");
    const std::string atUnload = scratch(name + "-unload-leaks.txt");
    std::remove(atDump.c_str());
    std::remove(atUnload.c_str());
    const std::string answer =
        run("MEMORYDLL_UNWIND='" + std::string(unwinder) + "' MEMORYDLL_LEAK_REPORT='" + atUnload +
                "' '" + MEMORYDLL_LEAK_HOST + "' '" + atDump + "'",
            status);
    ASSERT_EQ(status, 0) << answer;
    EXPECT_EQ(answer, "leak report written\n");
    for (const auto& [report, path] : {std::pair{"at a dump", atDump}, {"at unload", atUnload}}) {
      SCOPED_TRACE(name + " unwinder, report " + report);
      const std::string text = readFile(path);
      std::istringstream lines(text);
      std::string line;
      int leaking = 0;
      bool host = false;
      bool library = false;
      const std::regex module(R"(^module base=0x[0-9a-f]{16} size=0x[0-9a-f]+ path=(.+)$)");
      while (std::getline(lines, line)) {
        leaking += line.rfind("alloc ", 0) == 0;
        if (line.rfind("module ", 0) == 0) {
          std::smatch parts;
          ASSERT_TRUE(std::regex_match(line, parts, module)) << line;
          host = host || parts[1] == MEMORYDLL_LEAK_HOST;
          library = library || parts[1].str().find("libMemoryDll.so") != std::string::npos;
        }
      }
      EXPECT_EQ(leaking, 2) << text;
      EXPECT_TRUE(host) << text;
      EXPECT_TRUE(library) << text;
      for (const char* tool : {"addr2line", "llvm-symbolizer"}) {
        SCOPED_TRACE(tool);
        if (std::string(tool) == "llvm-symbolizer" && !llvm) {
          continue;
        }
        const std::string symbolized = run(
            std::string("python3 '" MEMORYDLL_SYMBOLIZER "' --using ") + tool + " '" + path + "'",
            status);
        ASSERT_EQ(status, 0) << symbolized;
        for (const Site& site : sites) {
          // The site's own text: its line and its frames, up to the next site.
          const std::size_t leaf = symbolized.find(std::string("#0 ") + site.leaf + " (");
          ASSERT_NE(leaf, std::string::npos) << symbolized;
          const std::size_t begin = symbolized.rfind("\nalloc ", leaf);
          const std::size_t end =
              std::min(symbolized.find("\nalloc ", leaf), symbolized.find("\n\n", leaf));
          ASSERT_NE(begin, std::string::npos) << symbolized;
          const std::string text = symbolized.substr(begin + 1, end - begin - 1);
          SCOPED_TRACE(text);
          EXPECT_EQ(field(text.substr(0, text.find('\n')), "currentNumAllocs"), site.blocks);
          EXPECT_EQ(field(text.substr(0, text.find('\n')), "currentTotalSize"), site.bytes);
          // One tool names the header the leaf lies in, the other the file
          // it was built into.
          EXPECT_NE(text.find(std::string("#0 ") + site.leaf + " (" +
                              std::string(MEMORYDLL_SOURCE_DIR) + "/tests/"),
                    std::string::npos);
          EXPECT_NE(text.find("\n    #1 leakThreeBlocks"), std::string::npos);
          EXPECT_NE(text.find("\n    #2 main (" + std::string(MEMORYDLL_SOURCE_DIR) +
                              "/tests/tracking/leak_host.cpp:"),
                    std::string::npos);
        }
      }
    }
    std::remove(atDump.c_str());
    std::remove(atUnload.c_str());
  }
}

// --- the per-frame timeline --------------------------------------------------

constexpr const char* kTimelineHeader =
    "frame\ttime_s\tlive_bytes_pooled\tlive_blocks_pooled\tlive_bytes_heap\tlive_blocks_heap\t"
    "allocations\treleases\tlargest_allocation\tphysic_frames";

// One row: the nine whole-number columns (time_s apart) in file order.
struct TimelineRow {
  std::vector<long long> figures;
  double seconds = 0;
};

// The rows a plan must leave, worked out from the plan alone: the loading
// thread's blocks of 0..84 bytes are pooled, everything else is heap, and 0
// bytes are recorded as 1.
std::vector<std::vector<long long>> modelRows(const timeline_plan::Plan& plan) {
  using timeline_plan::Op;
  std::vector<std::pair<long long, bool>> live;  // size, pooled
  long long bytes[2] = {0, 0};
  long long blocks[2] = {0, 0};
  std::vector<std::vector<long long>> rows;
  for (std::size_t f = 0; f < plan.frames.size(); ++f) {
    long long allocations = 0, releases = 0, largest = 0, physic = 0;
    for (const Op& op : plan.frames[f]) {
      if (op.kind == Op::Allocate || op.kind == Op::AllocateOnWorker) {
        const long long size = op.size == 0 ? 1 : op.size;
        const bool pooled = op.kind == Op::Allocate && op.size <= 84;
        live.emplace_back(size, pooled);
        bytes[pooled ? 0 : 1] += size;
        blocks[pooled ? 0 : 1] += 1;
        ++allocations;
        largest = std::max(largest, size);
      } else if (op.kind == Op::Release) {
        const auto [size, pooled] = live[op.victim];
        bytes[pooled ? 0 : 1] -= size;
        blocks[pooled ? 0 : 1] -= 1;
        ++releases;
        live[op.victim] = live.back();
        live.pop_back();
      } else if (op.kind == Op::PhysicFrame) {
        ++physic;
      }
    }
    rows.push_back({static_cast<long long>(f), bytes[0], blocks[0], bytes[1], blocks[1],
                    allocations, releases, largest, physic});
  }
  return rows;
}

std::vector<TimelineRow> readTimeline(const std::string& path) {
  std::istringstream lines(readFile(path));
  std::string line;
  std::vector<TimelineRow> rows;
  if (!std::getline(lines, line) || line != kTimelineHeader) {
    ADD_FAILURE() << path << ": header " << line;
    return rows;
  }
  const std::regex pattern(R"(^(\d+)\t(\d+\.\d{6})((\t\d+){8})$)");
  bool ended = false;  // the end mark, the last line of a whole file
  while (std::getline(lines, line)) {
    std::smatch m;
    if (ended || line == "# end") {
      EXPECT_FALSE(ended) << path << ": a line after the end mark: " << line;
      ended = true;
      continue;
    }
    if (!std::regex_match(line, m, pattern)) {
      ADD_FAILURE() << path << ": row " << line;
      continue;
    }
    TimelineRow row;
    row.seconds = std::stod(m[2]);
    row.figures.push_back(std::stoll(m[1]));
    std::istringstream rest(m[3]);
    long long figure = 0;
    while (rest >> figure) {
      row.figures.push_back(figure);
    }
    rows.push_back(row);
  }
  EXPECT_TRUE(ended) << path << ": no end mark";
  return rows;
}

// The host acts out a plan; the file written at unload holds the ring's last
// frames, oldest first, and the one the mid-run dump wrote holds the frames
// closed by then, each row equal to the model's. A ring length that is no
// positive number gives the default, which holds every frame here.
TEST(TrackingTimeline, RowsMatchAModelAtUnloadAndAtADump) {
  const struct {
    const char* framesSetting;  // null: unset
    int frames;
    std::size_t kept;
  } cases[] = {{nullptr, 90, 90}, {"25", 90, 25}, {"1", 12, 1},
               {"abc", 30, 30},   {"0", 30, 30},  {"-5", 30, 30}};
  std::uint64_t seed = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framesSetting != nullptr ? c.framesSetting : "unset");
    const std::string path = scratch("timeline.tsv");
    std::remove(path.c_str());
    std::remove((path + ".dump").c_str());
    std::string env = "MEMORYDLL_TIMELINE='" + path + "' ";
    if (c.framesSetting != nullptr) {
      env += std::string("MEMORYDLL_TIMELINE_FRAMES='") + c.framesSetting + "' ";
    }
    ++seed;
    int status = 0;
    const auto started = std::chrono::steady_clock::now();
    const std::string out = run(env + "'" MEMORYDLL_TIMELINE_HOST "' " + std::to_string(seed) +
                                    " " + std::to_string(c.frames) + " 2>&1",
                                status);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(status, 0) << out;

    const timeline_plan::Plan plan = timeline_plan::makePlan(seed, c.frames);
    const std::vector<std::vector<long long>> model = modelRows(plan);
    const struct {
      std::string file;
      std::size_t closed;  // frames closed when it was written
    } files[] = {{path, model.size()},
                 {path + ".dump", static_cast<std::size_t>(plan.dumpAfterFrame) + 1}};
    for (const auto& written : files) {
      SCOPED_TRACE(written.file);
      const std::vector<TimelineRow> rows = readTimeline(written.file);
      const std::size_t first = written.closed > c.kept ? written.closed - c.kept : 0;
      ASSERT_EQ(rows.size(), written.closed - first);
      double previous = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].figures, model[first + i]) << "frame " << first + i;
        EXPECT_GE(rows[i].seconds, previous);
        previous = rows[i].seconds;
      }
      EXPECT_LT(previous, wall);
    }
    for (const char* tail : {"", ".dump", ".leaks", ".blocks", ".dump.blocks"}) {
      std::remove((path + tail).c_str());
    }
  }
}

// --- the blocks file beside the timeline ------------------------------------------

// What the blocks file says of one site.
struct SiteBlocks {
  long long allocations = 0, temporary = 0, peakTemporary = 0;
  std::map<std::pair<long long, long long>, long long> live;  // (frame, size) -> blocks
  auto operator<=>(const SiteBlocks&) const = default;
};

// The sites a plan leaves once framesClosed frames have closed, worked out
// from the plan alone: the loading thread allocates at one site, the worker
// at another; a block released in the frame that made it is temporary.
// Clearing the accumulated figures clears both counts and restarts the peak
// at the count of the frame at hand; a traced reset clears the traced site's
// counts and its peak, and its blocks then live on uncounted.
std::vector<SiteBlocks> modelSites(const timeline_plan::Plan& plan, std::size_t framesClosed) {
  using timeline_plan::Op;
  struct Live {
    int site;
    long long frame, size;
    bool counted;
  };
  std::vector<Live> live;
  SiteBlocks sites[2];
  std::map<long long, long long> perFrame[2];  // temporary blocks by frame
  bool tracing = false;
  bool traced = false;  // the loading thread's site, by its last allocation
  for (std::size_t f = 0; f < framesClosed; ++f) {
    const auto frame = static_cast<long long>(f);
    for (const Op& op : plan.frames[f]) {
      if (op.kind == Op::Allocate || op.kind == Op::AllocateOnWorker) {
        const int site = op.kind == Op::Allocate ? 0 : 1;
        live.push_back({site, frame, op.size == 0 ? 1 : static_cast<long long>(op.size), true});
        ++sites[site].allocations;
        traced = site == 0 ? tracing : traced;
      } else if (op.kind == Op::Release || op.kind == Op::ReleaseOnWorker) {
        const Live block = live[op.victim];
        if (block.frame == frame && block.counted) {
          SiteBlocks& site = sites[block.site];
          ++site.temporary;
          site.peakTemporary = std::max(site.peakTemporary, ++perFrame[block.site][frame]);
        }
        live[op.victim] = live.back();
        live.pop_back();
      } else if (op.kind == Op::ClearAccumulated) {
        for (int site = 0; site < 2; ++site) {
          sites[site].allocations = 0;
          sites[site].temporary = 0;
          sites[site].peakTemporary = perFrame[site][frame];
        }
      } else if (op.kind == Op::StartTrace || op.kind == Op::EndTrace) {
        tracing = op.kind == Op::StartTrace;
      } else if (op.kind == Op::TraceReset && traced) {
        sites[0].allocations = sites[0].temporary = sites[0].peakTemporary = 0;
        perFrame[0][frame] = 0;
        for (Live& block : live) {
          block.counted = block.counted && block.site != 0;
        }
      }
    }
  }
  for (const Live& block : live) {
    ++sites[block.site].live[{block.frame, block.size}];
  }
  std::vector<SiteBlocks> kept;
  for (int site = 0; site < 2; ++site) {
    if (sites[site].allocations > 0 || !sites[site].live.empty()) {
      kept.push_back(sites[site]);
    }
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

struct BlocksFile {
  long long frame = -1;
  std::vector<std::pair<std::string, SiteBlocks>> sites;  // by the frames= key
  std::string text;  // with every frames= key replaced by "*"
};

// Reads a blocks file, failing on any line out of its format, on runs out of
// order, overlapping or left unmerged.
BlocksFile readBlocks(const std::string& path) {
  BlocksFile file;
  std::istringstream lines(readFile(path));
  std::string line;
  if (!std::getline(lines, line) || line != "# MemoryDll blocks v1") {
    ADD_FAILURE() << path << ": header " << line;
    return file;
  }
  file.text = line + "\n";
  std::smatch m;
  if (!std::getline(lines, line) || !std::regex_match(line, m, std::regex(R"(^# frame (\d+)$)"))) {
    ADD_FAILURE() << path << ": frame line " << line;
    return file;
  }
  file.frame = std::stoll(m[1]);
  file.text += line + "\n";
  const std::regex site(
      R"(^site allocations=(\d+) temporary=(\d+) peak_temporary_per_frame=(\d+) frames=((0x[0-9a-f]{16})(<-0x[0-9a-f]{16})*)?$)");
  const std::regex blocks(R"(^blocks (\d+) (\d+) (\d+) (\d+)$)");
  std::pair<long long, long long> previous;     // (first, size) of the site's last run
  std::map<std::pair<long long, long long>, long long> runEnds;  // (size, last) -> count
  bool ended = false;
  while (std::getline(lines, line)) {
    if (ended || line == "# end") {
      EXPECT_FALSE(ended) << path << ": a line after the end mark: " << line;
      ended = true;
      file.text += line + "\n";
    } else if (std::regex_match(line, m, site)) {
      file.sites.push_back({m[4], {std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), {}}});
      file.text += "site allocations=" + m[1].str() + " temporary=" + m[2].str() +
                   " peak_temporary_per_frame=" + m[3].str() + " frames=*\n";
      previous = {-1, -1};
      runEnds.clear();
    } else if (std::regex_match(line, m, blocks) && !file.sites.empty()) {
      const long long first = std::stoll(m[1]), last = std::stoll(m[2]);
      const long long size = std::stoll(m[3]), count = std::stoll(m[4]);
      EXPECT_LE(first, last) << line;
      EXPECT_GT(count, 0) << line;
      EXPECT_LT(previous, std::make_pair(first, size)) << "out of order: " << line;
      const auto before = runEnds.find({size, first - 1});
      EXPECT_TRUE(before == runEnds.end() || before->second != count) << "not merged: " << line;
      previous = {first, size};
      runEnds[{size, last}] = count;
      SiteBlocks& into = file.sites.back().second;
      for (long long frame = first; frame <= last; ++frame) {
        EXPECT_EQ(into.live.count({frame, size}), 0u) << "overlaps: " << line;
        into.live[{frame, size}] += count;
      }
      file.text += line + "\n";
    } else {
      ADD_FAILURE() << path << ": line " << line;
    }
  }
  EXPECT_TRUE(ended) << path << ": no end mark";
  return file;
}

std::vector<SiteBlocks> sitesOf(const BlocksFile& file) {
  std::vector<SiteBlocks> sites;
  for (const auto& [frames, site] : file.sites) {
    sites.push_back(site);
  }
  std::sort(sites.begin(), sites.end());
  return sites;
}

// Each site's live blocks and bytes in the blocks file are its alloc line's
// outstanding figures in the leak report written with it, and every site
// that the report lists is in the blocks file.
void expectBlocksMatchReport(const BlocksFile& file, const std::string& reportPath) {
  std::map<std::string, std::pair<long long, long long>> reported;  // frames -> blocks, bytes
  std::istringstream lines(readFile(reportPath));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("alloc ", 0) == 0) {
      reported[line.substr(line.rfind(' ') + 1)] = {field(line, "currentNumAllocs"),
                                                    field(line, "currentTotalSize")};
    }
  }
  std::size_t holding = 0;
  for (const auto& [frames, site] : file.sites) {
    long long blocks = 0, bytes = 0;
    for (const auto& [frameAndSize, count] : site.live) {
      blocks += count;
      bytes += frameAndSize.second * count;
    }
    if (blocks == 0) {
      EXPECT_EQ(reported.count(frames), 0u) << frames;
      continue;
    }
    ++holding;
    const auto found = reported.find(frames);
    ASSERT_NE(found, reported.end()) << frames << " not in " << reportPath;
    EXPECT_EQ(found->second, std::make_pair(blocks, bytes)) << frames;
  }
  EXPECT_EQ(holding, reported.size()) << reportPath;
}

// Runs the timeline host over a plan (seed and frames, or "plan" and its
// text) and checks the blocks files of the dump and of unload against the
// model and the leak report written with each; returns the dump's.
BlocksFile runAndCheckBlocks(const std::string& arguments, const timeline_plan::Plan& plan,
                             const std::string& env = "") {
  const std::string path = scratch("blocks-timeline.tsv");
  const std::string atUnload = path + ".unload-leaks";
  int status = 0;
  const std::string out = run(env + "MEMORYDLL_TIMELINE='" + path + "' MEMORYDLL_LEAK_REPORT='" +
                                  atUnload + "' '" MEMORYDLL_TIMELINE_HOST "' " + arguments +
                                  " 2>&1",
                              status);
  EXPECT_EQ(status, 0) << out;
  const struct {
    std::string blocks, report;
    std::size_t closed;
  } files[] = {{path + ".dump.blocks", path + ".leaks",
                static_cast<std::size_t>(plan.dumpAfterFrame) + 1},
               {path + ".blocks", atUnload, plan.frames.size()}};
  BlocksFile dump;
  for (const auto& written : files) {
    SCOPED_TRACE(written.blocks);
    BlocksFile file = readBlocks(written.blocks);
    EXPECT_EQ(file.frame, static_cast<long long>(written.closed));
    EXPECT_EQ(sitesOf(file), modelSites(plan, written.closed));
    // A traced reset leaves blocks listed that the report no longer counts.
    if (std::none_of(plan.frames.begin(), plan.frames.end(), [](const auto& ops) {
          return std::any_of(ops.begin(), ops.end(), [](const timeline_plan::Op& op) {
            return op.kind == timeline_plan::Op::TraceReset;
          });
        })) {
      expectBlocksMatchReport(file, written.report);
    }
    if (dump.frame < 0) {
      dump = std::move(file);
    }
  }
  for (const char* tail : {"", ".dump", ".leaks", ".blocks", ".dump.blocks", ".unload-leaks"}) {
    std::remove((path + tail).c_str());
  }
  return dump;
}

// Plans written out, and the blocks file the dump must leave, each site's
// frames= key shown as "*".
TEST(TrackingBlocks, LiveBlocksByFrameAndTemporaryCountsOfAPlan) {
  const struct {
    const char* what;
    const char* plan;
    const char* dump;
  } cases[] = {
      {"a pooled block made in frame 7 and a heap block in frame 9, dumped at frame 12",
       ";;;;;;;a40;;a4000;;d",
       "# MemoryDll blocks v1\n# frame 12\n"
       "site allocations=2 temporary=0 peak_temporary_per_frame=0 frames=*\n"
       "blocks 7 7 40 1\nblocks 9 9 4000 1\n# end\n"},
      {"runs of frames with equal counts merge per size; lines by first frame, then size",
       "a40 a40 a90;a40 a40;a40 a40 a90;a40 d",
       "# MemoryDll blocks v1\n# frame 4\n"
       "site allocations=9 temporary=0 peak_temporary_per_frame=0 frames=*\n"
       "blocks 0 2 40 2\nblocks 0 0 90 1\nblocks 2 2 90 1\nblocks 3 3 40 1\n# end\n"},
      {"released in the frame that made it counts, in the next frame it does not",
       "a40 a40 r r a3000 r;a40;r a40 r d",
       "# MemoryDll blocks v1\n# frame 3\n"
       "site allocations=5 temporary=4 peak_temporary_per_frame=3 frames=*\n# end\n"},
      {"the peak is the most in one frame, whichever frame that is", "a40 r;a40 r a40 r d",
       "# MemoryDll blocks v1\n# frame 2\n"
       "site allocations=3 temporary=3 peak_temporary_per_frame=2 frames=*\n# end\n"},
      {"clearing the accumulated figures clears the counts; the peak restarts at the frame's",
       "a40 r a40 r a40 r a40 r;a40 r a40 r a40 z a40 d",
       "# MemoryDll blocks v1\n# frame 2\n"
       "site allocations=1 temporary=0 peak_temporary_per_frame=2 frames=*\n"
       "blocks 1 1 40 2\n# end\n"},
      {"a traced reset clears the site's counts; its blocks stay listed, and their release "
       "in the frame that made them is no longer counted",
       "t a40 a40 a40 r;a40 r a4000 a40 R a40 r r r u d",
       "# MemoryDll blocks v1\n# frame 2\n"
       "site allocations=1 temporary=1 peak_temporary_per_frame=1 frames=*\n"
       "blocks 0 0 40 2\n# end\n"},
      {"another thread's blocks, held back in its ring or released by the loading thread",
       "w3000 x w3000 x;w3000;x w3000;r;w3000 r;w3000 w3000;x w3000 x d",
       "# MemoryDll blocks v1\n# frame 7\n"
       "site allocations=8 temporary=4 peak_temporary_per_frame=2 frames=*\n"
       "blocks 5 5 3000 1\n# end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BlocksFile dump =
        runAndCheckBlocks(std::string("plan '") + c.plan + "'", timeline_plan::parsePlan(c.plan));
    EXPECT_EQ(dump.text, c.dump);
  }
}

// Random plans: both blocks files against the model and the leak reports,
// with the loading thread's pooled and heap blocks and the worker's.
TEST(TrackingBlocks, BlocksFilesOfRandomPlansMatchTheModelAndTheReport) {
  for (std::uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    runAndCheckBlocks(std::to_string(seed) + " 120", timeline_plan::makePlan(seed, 120));
  }
}

// Without MEMORYDLL_TIMELINE no timeline file appears, neither at a dump nor
// at unload; the leak report is written as before.
TEST(TrackingTimeline, NoFileWithoutTheVariable) {
  const std::string path = scratch("no-timeline.tsv");
  std::remove(path.c_str());
  int status = 0;
  const std::string out = run("MEMORYDLL_TIMELINE= MEMORYDLL_LEAK_REPORT='" + path +
                                  ".leaks' '" MEMORYDLL_LEAK_HOST "' '" + path + ".dump' 2>&1",
                              status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(std::ifstream(path).good());
  EXPECT_FALSE(std::ifstream(path + ".blocks").good());
  EXPECT_NE(readFile(path + ".leaks").find("# Leak report format v1.10\n"), std::string::npos);
  std::remove((path + ".leaks").c_str());
  std::remove((path + ".dump").c_str());
}

// --- categories over frames beside the timeline ------------------------------------

// What a categories file says: each kept frame's figures, rebuilt from the
// start line and the frames' changes.
struct CategoriesFile {
  long long frame = 0, first = 0, last = -1;
  std::map<std::string, std::string> names;  // "t0" -> name as written
  std::map<std::string, category_plan::Figures> start, now;
  std::map<long long, std::map<std::string, category_plan::Figures>> changes;
  std::map<std::string, std::string> siteTraces;  // frames= -> "t0"
  // Every identifier's figures at the end of each kept frame, first to last.
  std::vector<std::map<std::string, category_plan::Figures>> frames;
};

std::map<std::string, category_plan::Figures> readFigures(std::istringstream& fields) {
  std::map<std::string, category_plan::Figures> figures;
  std::string key;
  category_plan::Figures f;
  while (fields >> key >> f.bytes >> f.blocks) {
    EXPECT_EQ(figures.count(key), 0u) << key;
    figures[key] = f;
  }
  return figures;
}

CategoriesFile readCategories(const std::string& path) {
  CategoriesFile file;
  std::istringstream in(readFile(path));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "# MemoryDll categories v1") << path;
  EXPECT_TRUE(std::getline(in, line) && std::sscanf(line.c_str(), "# frame %lld", &file.frame) == 1)
      << line;
  EXPECT_TRUE(std::getline(in, line) &&
              std::sscanf(line.c_str(), "# frames %lld %lld", &file.first, &file.last) == 2)
      << line;
  bool started = false;
  bool ended = false;
  bool marked = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string head;
    fields >> head;
    EXPECT_TRUE(!ended || head == "site" || line == "# end") << "after the now line: " << line;
    if (head == "identifier") {
      std::string kind;
      int index = 0;
      fields >> kind >> index;
      fields.get();
      std::string name;
      std::getline(fields, name);
      file.names[(kind == "trace" ? "t" : "r") + std::to_string(index)] = name;
    } else if (head == "start") {
      file.start = readFigures(fields);
      started = true;
    } else if (head == "frame") {
      EXPECT_TRUE(started);
      long long frame = 0;
      fields >> frame;
      EXPECT_TRUE(file.changes.empty() || file.changes.rbegin()->first < frame) << line;
      EXPECT_GE(frame, file.first);
      EXPECT_LE(frame, file.last);
      file.changes[frame] = readFigures(fields);
    } else if (head == "now") {
      file.now = readFigures(fields);
      ended = true;
    } else if (line == "# end") {
      EXPECT_TRUE(ended) << "the end mark before the now line";
      EXPECT_FALSE(std::getline(in, line)) << "a line after the end mark: " << line;
      marked = true;
      break;
    } else if (head == "site" && ended) {
      std::string trace;
      std::string frames;
      fields >> trace >> frames;
      EXPECT_EQ(file.siteTraces.count(frames), 0u) << line;
      file.siteTraces[frames] = trace;
      continue;
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_TRUE(ended) << path;
  EXPECT_TRUE(marked) << path << " has no end mark";
  std::map<std::string, category_plan::Figures> figures = file.start;
  for (long long f = file.first; f <= file.last; ++f) {
    if (const auto found = file.changes.find(f); found != file.changes.end()) {
      for (const auto& [key, value] : found->second) {
        figures[key] = value;
      }
    }
    file.frames.push_back(figures);
  }
  return file;
}

std::string planKey(int category) {
  return (category_plan::kResource[category] ? "r" : "t") +
         std::to_string(category_plan::kIndex[category]);
}

// The text up to its site lines: the figures alone.
std::string withoutSiteLines(const std::string& text) {
  const std::size_t sites = text.find("\nsite ");
  return sites == std::string::npos ? text : text.substr(0, sites + 1);
}

// The file's frames first..last against the plan's model: each frame lists
// exactly the identifiers whose figures changed in it, the start line the
// figures at the end of the frame before the first (none at all before
// frame 0), and the now line those after the last.
void expectPlanFigures(const CategoriesFile& file, long long first, long long last) {
  using namespace category_plan;
  const auto model = category_plan::model();
  ASSERT_EQ(file.first, first);
  ASSERT_EQ(file.last, last);
  for (int c = 0; c < kCategories; ++c) {
    SCOPED_TRACE(kNames[c]);
    EXPECT_EQ(file.names.at(planKey(c)), kNames[c]);
    const Figures before = first > 0 ? model[first - 1][c] : Figures{};
    const auto started = file.start.find(planKey(c));
    EXPECT_EQ(started != file.start.end() ? started->second : Figures{}, before);
    for (long long f = first; f <= last; ++f) {
      const auto& kept = file.frames[f - first];
      const auto at = kept.find(planKey(c));
      ASSERT_EQ(at != kept.end() ? at->second : Figures{}, model[f][c]) << "frame " << f;
      const Figures previous = f > 0 ? model[f - 1][c] : Figures{};
      const auto changed = file.changes.find(f);
      const bool listed =
          changed != file.changes.end() && changed->second.count(planKey(c)) != 0;
      EXPECT_EQ(listed, model[f][c] != previous) << "frame " << f;
    }
    const auto now = file.now.find(planKey(c));
    EXPECT_EQ(now != file.now.end() ? now->second : Figures{}, model[last][c]);
  }
  EXPECT_EQ(file.names.size(), static_cast<std::size_t>(kCategories));
}

// The plan's host: its categories at unload and at the mid-run dump, whole
// and with a ring of 50 frames, exact and sampled; the sampled run's figures
// are the exact run's, byte for byte, and every trace identifier names the
// sites it allocated at.
TEST(TrackingCategories, EveryFrameOfThePlanExactAndSampled) {
  const struct {
    const char* framesSetting;  // null: unset
    long long kept;
  } cases[] = {{nullptr, category_plan::kFrames}, {"50", 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framesSetting != nullptr ? c.framesSetting : "unset");
    std::string texts[2][2];  // exact, sampled; at unload, at the dump
    for (int sampledRun = 0; sampledRun < 2; ++sampledRun) {
      const std::string path = scratch(sampledRun != 0 ? "categories-sampled.tsv"
                                                       : "categories.tsv");
      std::string env = "MEMORYDLL_TIMELINE='" + path + "' ";
      if (c.framesSetting != nullptr) {
        env += std::string("MEMORYDLL_TIMELINE_FRAMES=") + c.framesSetting + " ";
      }
      if (sampledRun != 0) {
        env += "MEMORYDLL_SAMPLE_BYTES=65536 MEMORYDLL_SAMPLE_SEED=3 ";
      }
      int status = 0;
      const std::string out =
          run(env + "'" MEMORYDLL_CATEGORY_HOST "' plan 2>&1", status);
      ASSERT_EQ(status, 0) << out;
      texts[sampledRun][0] = withoutSiteLines(readFile(path + ".categories"));
      texts[sampledRun][1] = withoutSiteLines(readFile(path + ".dump.categories"));
      const CategoriesFile atUnload = readCategories(path + ".categories");
      // Each trace identifier's sites, by the blocks file's names for them;
      // a sampled run knows only the sites of its sampled blocks.
      std::set<std::string> traced;
      for (const auto& [frames, trace] : atUnload.siteTraces) {
        EXPECT_NE(readFile(path + ".blocks").find(" " + frames + "\n"), std::string::npos)
            << frames;
        EXPECT_EQ(atUnload.names.count(trace), 1u) << trace;
        traced.insert(trace);
      }
      if (sampledRun == 0) {
        EXPECT_EQ(traced, (std::set<std::string>{"t0", "t1", "t2"}));
      }
      EXPECT_EQ(atUnload.frame, category_plan::kFrames);
      expectPlanFigures(atUnload, category_plan::kFrames - c.kept, category_plan::kFrames - 1);
      const CategoriesFile atDump = readCategories(path + ".dump.categories");
      const long long dumped = category_plan::kDumpAfterFrame;
      EXPECT_EQ(atDump.frame, dumped + 1);
      expectPlanFigures(atDump, std::max(0LL, dumped + 1 - c.kept), dumped);
      for (const char* tail : {"", ".blocks", ".categories", ".dump.categories", ".leaks"}) {
        std::remove((path + tail).c_str());
      }
    }
    EXPECT_EQ(texts[1][0], texts[0][0]);
    EXPECT_EQ(texts[1][1], texts[0][1]);
  }
}

// 2,048 resource counters changed in every frame: with room for 4,096
// changes (or 5,000, which the frames' changes do not divide), only the last
// two frames stay and the start line holds what the frames before left; by
// default all ten stay. A setting that is not a count from 4,096 up is the
// default, said on stderr. Names are written with what would break a line
// escaped.
TEST(TrackingCategories, ChangesPastTheirRoomFoldIntoTheStart) {
  const struct {
    const char* changesSetting;
    long long first;
  } cases[] = {{"4096", 8}, {"5000", 8}, {nullptr, 0}, {"100", 0}, {"12x", 0}};
  constexpr long long kFrames = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changesSetting != nullptr ? c.changesSetting : "unset");
    const std::string path = scratch("categories-many.tsv");
    std::string env = "MEMORYDLL_TIMELINE='" + path + "' ";
    if (c.changesSetting != nullptr) {
      env += std::string("MEMORYDLL_TIMELINE_CHANGES=") + c.changesSetting + " ";
    }
    int status = 0;
    const std::string out =
        run(env + "'" MEMORYDLL_CATEGORY_HOST "' many " + std::to_string(kFrames) + " 2>&1", status);
    ASSERT_EQ(status, 0) << out;
    const bool usable = c.changesSetting == nullptr || c.first > 0;
    EXPECT_EQ(out.find("MEMORYDLL_TIMELINE_CHANGES=") == std::string::npos, usable) << out;
    const CategoriesFile file = readCategories(path + ".categories");
    ASSERT_EQ(file.first, c.first);
    ASSERT_EQ(file.last, kFrames - 1);
    EXPECT_EQ(file.names.at("t0"), "tab\\there\\nline\\\\back\\x01 <i>");
    EXPECT_EQ(file.names.at("r2047"), "counter 2047");
    EXPECT_EQ(file.start.size(), c.first > 0 ? 2048u : 0u);
    for (long long f = c.first - 1; f < kFrames; ++f) {
      const auto& figures = f < c.first ? file.start : file.frames[f - c.first];
      if (f < 0) {
        continue;
      }
      EXPECT_EQ(file.changes.count(f), f < c.first ? 0u : 1u);
      for (const long long i : {0LL, 1000LL, 2047LL}) {
        const auto& at = figures.at("r" + std::to_string(i));
        EXPECT_EQ(at.bytes, (f + 1) * (i + 1)) << "frame " << f;
        EXPECT_EQ(at.blocks, f + 1) << "frame " << f;
      }
    }
    EXPECT_EQ(file.changes.rbegin()->second.size(), 2048u);
    for (const char* tail : {"", ".blocks", ".categories"}) {
      std::remove((path + tail).c_str());
    }
  }
}

}  // namespace

// --- the sampled mode -------------------------------------------------------------

namespace sampled {

struct Run {
  std::string totals, stderrText, report, histogram, trace, timeline;
};

// The timeline without its clock column, which no two runs share.
std::string withoutTimes(const std::string& timeline) {
  std::stringstream in(timeline);
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    const std::size_t first = line.find('\t');
    const std::size_t second = line.find('\t', first + 1);
    // The end mark has no columns.
    out += second == std::string::npos ? line + "\n"
                                        : line.substr(0, first) + line.substr(second) + "\n";
  }
  return out;
}

Run runHost(const std::string& name, const std::string& environment) {
  const std::string base = scratch("sampling-" + name);
  int status = 0;
  Run run_;
  run_.totals = run(environment + " MEMORYDLL_TIMELINE='" + base + ".tsv' '" +
                        MEMORYDLL_SAMPLING_HOST + "' '" + base + "' 2>'" + base + ".err'",
                    status);
  EXPECT_EQ(status, 0) << name;
  run_.stderrText = readFile(base + ".err");
  run_.report = readFile(base);
  run_.histogram = readFile(base + ".histogram");
  run_.trace = readFile(base + ".trace");
  run_.timeline = withoutTimes(readFile(base + ".tsv"));
  return run_;
}

// currentTotalSize of the report's site whose blocks are all of `size`
// bytes; -1 when there is none.
long long siteBytes(const std::string& report, int size) {
  const std::string sizes =
      "minAllocSize=" + std::to_string(size) + " maxAllocSize=" + std::to_string(size) + " ";
  std::stringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("alloc ", 0) == 0 && line.find(sizes) != std::string::npos) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex("currentTotalSize=(-?[0-9]+)"))) {
        return std::stoll(m[1]);
      }
    }
  }
  return -1;
}

// The sum of currentTotalSize over the report's sites.
long long allSiteBytes(const std::string& report) {
  long long sum = 0;
  const std::regex field("currentTotalSize=(-?[0-9]+)");
  for (std::sregex_iterator it(report.begin(), report.end(), field), end; it != end; ++it) {
    sum += std::stoll((*it)[1]);
  }
  return sum;
}

constexpr char kSampledLine[] =
    "# sampled: one allocation per 65536 bytes; site figures are estimates";
constexpr char kExactNotice[] =
    " is not a count from 1 to 1099511627776; the exact mode (every allocation recorded) is used\n";

}  // namespace sampled

// Every setting read at load by one parser: a value that does not parse gives
// exactly one line naming the setting, the value and what is used instead; a
// good value gives none.
TEST(TrackingSettings, EachBadValueGivesOneLineNamingWhatIsUsed) {
  const struct {
    const char* setting;
    const char* line;  // after "MemoryDll: " (the applier's own line: after nothing); empty: none
  } cases[] = {
      {"MEMORYDLL_TIMELINE_FRAMES=abc",
       "MEMORYDLL_TIMELINE_FRAMES=abc is not a count from 1 to 16777216; 36000 is used"},
      {"MEMORYDLL_TIMELINE_FRAMES=16777217",
       "MEMORYDLL_TIMELINE_FRAMES=16777217 is not a count from 1 to 16777216; 36000 is used"},
      {"MEMORYDLL_TIMELINE_FRAMES=16777216", ""},
      {"MEMORYDLL_SAMPLE_SEED=-3",
       "MEMORYDLL_SAMPLE_SEED=-3 is not a count from 1 to 1844674407370955161; a seed from the "
       "clock is used"},
      {"MEMORYDLL_SAMPLE_BYTES=1099511627777",
       "MEMORYDLL_SAMPLE_BYTES=1099511627777 is not a count from 1 to 1099511627776; the exact "
       "mode (every allocation recorded) is used"},
      {"MEMORYDLL_UNWIND=fast",
       "MEMORYDLL_UNWIND=fast is not frame-pointers or unwind-tables; unwind-tables is used"},
      {"MEMORYDLL_UNWIND=unwind-tables", ""},
      {"MEMORYDLL_SNAPSHOT_KEEP=", "MEMORYDLL_SNAPSHOT_KEEP= is not a count from 1 to 1000000; 100 is used"},
      {"MEMORYDLL_SNAPSHOT_SIGNAL=2", "MEMORYDLL_SNAPSHOT_SIGNAL=2 is not 1 or 0; 1 is used"},
      {"MEMORYDLL_APPLIER_STATS=", "memorydll applier: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string report = scratch("settings-report.txt");
    int status = 0;
    const std::string err = run(std::string(c.setting) + " '" + MEMORYDLL_LEAK_HOST + "' '" +
                                    report + "' 2>&1 >/dev/null",
                                status);
    std::remove(report.c_str());
    EXPECT_EQ(status, 0) << err;
    if (*c.line == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      const std::string line = std::string(c.line);
      const std::string expected = line.rfind("memorydll", 0) == 0 ? line : "MemoryDll: " + line;
      EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
    }
  }
}

// One host run exact and sampled at 64 KiB: everything but the site figures
// is the same, and the site that holds 8 MiB is estimated within a quarter.
TEST(SampledMode, ExactFiguresStayExactAndSitesAreEstimated) {
  const sampled::Run exact = sampled::runHost("exact", "");
  const sampled::Run sample =
      sampled::runHost("sampled", "MEMORYDLL_SAMPLE_BYTES=65536 MEMORYDLL_SAMPLE_SEED=7");
  ASSERT_FALSE(exact.totals.empty());
  EXPECT_EQ(sample.totals, exact.totals);
  EXPECT_EQ(sample.histogram, exact.histogram);
  EXPECT_EQ(sample.trace, exact.trace);
  EXPECT_EQ(sample.timeline, exact.timeline);
  EXPECT_EQ(sampled::siteBytes(exact.report, 64), 8388608);
  const long long estimate = sampled::siteBytes(sample.report, 64);
  EXPECT_GE(estimate, 8388608 * 3 / 4);
  EXPECT_LE(estimate, 8388608 * 5 / 4);
  // Sampled blocks released (on either thread) are taken back from their
  // sites: the estimates add up to the live bytes, not to every byte made.
  const long long live = sampled::allSiteBytes(exact.report);
  EXPECT_NEAR(sampled::allSiteBytes(sample.report), live, live / 4);
  EXPECT_NE(sample.report.find(sampled::kSampledLine), std::string::npos);
  EXPECT_EQ(exact.report.find("# sampled:"), std::string::npos);
  EXPECT_EQ(sample.stderrText, "");
}

// A process that may run on one CPU starts no applier: each thread applies
// its own ring at its wake marks, never finds it full, and every figure is
// what it is with the applier.
TEST(OneCpu, NoApplierAndTheSameFigures) {
  const sampled::Run spread = sampled::runHost("spread", "MEMORYDLL_APPLIER_STATS=1");
  const sampled::Run one =
      sampled::runHost("one-cpu", "MEMORYDLL_APPLIER_STATS=1 taskset -c 0 env");
  EXPECT_NE(one.stderrText.find(" rings_found_full=0 started=0\n"), std::string::npos)
      << one.stderrText;
  ASSERT_FALSE(spread.totals.empty());
  EXPECT_EQ(one.totals, spread.totals);
  EXPECT_EQ(one.histogram, spread.histogram);
  EXPECT_EQ(one.trace, spread.trace);
  EXPECT_EQ(one.timeline, spread.timeline);
}

// A value that is not a positive number: the exact mode, said once on stderr.
TEST(SampledMode, BadIntervalsKeepTheExactMode) {
  for (const char* value : {"0", "-5", "abc", "", "99999999999999999999", "65536x"}) {
    const sampled::Run run_ = sampled::runHost(
        "bad", std::string("MEMORYDLL_SAMPLE_BYTES='") + value + "'");
    const std::string notice =
        std::string("MemoryDll: MEMORYDLL_SAMPLE_BYTES=") + value + sampled::kExactNotice;
    EXPECT_EQ(run_.stderrText, notice) << value;
    EXPECT_EQ(sampled::siteBytes(run_.report, 64), 8388608) << value;
    EXPECT_EQ(run_.report.find("# sampled:"), std::string::npos) << value;
  }
}
