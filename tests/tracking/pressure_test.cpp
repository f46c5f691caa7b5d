// The tracking build under memory pressure, with the library's sources and
// the heap refusal seam: when its own tables cannot grow, the host is still
// served, the figures stay true for what was recorded, and the leak report
// says how much went past. Likewise when the applier thread or the snapshot
// writer's cannot be had, or the snapshot's copy has no room. Each test runs
// in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "applier_probe.h"
#include "diag/alloc_site_table.h"
#include "diag/trace_stack.h"
#include "diag/tracking/categories.h"
#include "diag/tracking/event_rings.h"
#include "diag/tracking/sampling.h"
#include "diag/tracking/settings.h"
#include "diag/tracking/snapshots.h"
#include "diag/tracking/timeline.h"
#include "diag/tracking/tracker.h"
#include "memory/MemoryDll.h"
#include "platform/runtime_heap.h"

namespace {

namespace mem = vesk::orl::memory;
using mem::HeapUse;

// Refuses the library's own structures: all of them, or only those below a
// size (the site records and their frame copies, not the tables).
struct Pressure {
  bool bookkeeping = false;
  std::size_t bookkeepingBelow = 0;
  std::size_t bookkeepingOfSize = 0;
  bool registry = false;
};
Pressure pressure;

bool refuse(HeapUse use, std::size_t bytes) {
  if (use == HeapUse::Bookkeeping) {
    return pressure.bookkeeping || bytes < pressure.bookkeepingBelow ||
           bytes == pressure.bookkeepingOfSize;
  }
  return use == HeapUse::RegistryRecord && pressure.registry;
}

class TrackingPressure : public ::testing::Test {
 protected:
  void SetUp() override {
    pressure = Pressure{};
    mem::heapRefusal = &refuse;
  }
  void TearDown() override {
    mem::heapRefusal = nullptr;
    pressure = Pressure{};
  }
};

std::string leakReport() {
  const char* dir = std::getenv("TMPDIR");
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/memorydll-pressure-" +
                           std::to_string(::getpid()) + ".txt";
  EXPECT_STREQ(mem::dump_active_allocations_to_file(path.c_str()), "leak report written");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  return text.str();
}

// Every block is filled and checked, so a block that was not really served
// (or overlaps another) shows.
void fillAndCheck(const std::vector<void*>& blocks, const std::vector<unsigned>& sizes) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_NE(blocks[i], nullptr);
    std::memset(blocks[i], static_cast<int>(i & 0xFF), sizes[i]);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
    for (unsigned b = 0; b < sizes[i]; ++b) {
      ASSERT_EQ(bytes[b], i & 0xFF) << "block " << i;
    }
  }
}

// With no room at all, blocks are served and not recorded, and the report
// counts them; the totals, which need no record (the header has the size),
// still count them until they are released. Once memory is back, recording
// goes on.
TEST_F(TrackingPressure, BlocksPastAFullTableAreServedAndCounted) {
  const int bytesBefore = mem::get_total_bytes_allocated();
  const int countBefore = mem::get_total_allocation_call_count();
  pressure.bookkeeping = true;
  std::vector<void*> blocks;
  std::vector<unsigned> sizes;
  unsigned long long bytes = 0;
  for (unsigned i = 0; i < 6000; ++i) {  // past the table's first size, 2048 records
    sizes.push_back(i % 3 == 0 ? 500 + i : 1 + i % 84);
    bytes += sizes.back();
    blocks.push_back(mem::zm_malloc(sizes.back(), 0));
  }
  fillAndCheck(blocks, sizes);
  EXPECT_EQ(mem::get_total_bytes_allocated(), bytesBefore + static_cast<int>(bytes));
  EXPECT_EQ(mem::get_total_allocation_call_count(), countBefore + 6000);
  const std::string report = leakReport();
  EXPECT_NE(report.find("# not recorded: 6000 allocations, " + std::to_string(bytes) +
                        " bytes (the tracking tables could not grow)\n"),
            std::string::npos)
      << report;
  for (void* block : blocks) {
    mem::zm_free(block);
  }
  EXPECT_EQ(mem::get_total_bytes_allocated(), bytesBefore);
  EXPECT_EQ(mem::get_total_allocation_call_count(), countBefore);

  pressure.bookkeeping = false;
  void* recorded = mem::zm_malloc(300, 0);
  EXPECT_EQ(mem::get_total_bytes_allocated(), bytesBefore + 300);
  mem::zm_free(recorded);
  EXPECT_EQ(mem::get_total_bytes_allocated(), bytesBefore);
}

// Linked into this program, the library leaves all of its frames out of a
// stack; a site of its own is chosen instead.
int newSiteFrames(mem::CallFrame* frames, int maxDepth, int /*skipFrames*/) {
  if (maxDepth < 2) {
    return 0;
  }
  frames[0] = 0x5173;
  frames[1] = 0x5174;
  return 2;
}

void* allocateFromANewSite(unsigned size) {
  mem::callStackCapture = &newSiteFrames;
  void* block = mem::zm_malloc(size, 0);
  mem::callStackCapture = nullptr;
  return block;
}

// Room for the tables but not for a new site's record: the block is recorded
// and counted everywhere but under a site, which the report counts.
TEST_F(TrackingPressure, BlocksWithoutRoomForTheirSiteAreStillCounted) {
  void* warm = mem::zm_malloc(16, 0);  // the per-block table exists from here on
  const int bytesBefore = mem::get_total_bytes_allocated();
  pressure.bookkeepingBelow = 4096;
  void* block = allocateFromANewSite(777);
  EXPECT_EQ(mem::get_total_bytes_allocated(), bytesBefore + 777);
  const std::string report = leakReport();
  EXPECT_NE(report.find("# recorded without a site: 1 allocations (the site table could not "
                        "grow)\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("maxAllocSize=777 "), std::string::npos) << report;
  mem::zm_free(block);
  mem::zm_free(warm);
  EXPECT_EQ(mem::get_total_bytes_allocated(), bytesBefore - 16);
}

// A thread whose ring the heap refuses counts under the lock: in the sampled
// mode, its unsampled heap blocks under an active trace identifier too, while
// another thread reads the identifiers (the thread sanitizer's build sees
// any count taken outside the lock).
TEST_F(TrackingPressure, AThreadWithoutARingCountsItsTracedBlocksUnderTheLock) {
  mem::tracking::setUpSampling(std::uint64_t{1} << 40, 1);  // no block is sampled
  int index = -1;
  mem::startMemoryTrace(index, "pressure.ringless");
  mem::endMemoryTrace(index);
  ASSERT_GE(index, 0);
  constexpr int kBlocks = 2000;
  std::vector<void*> blocks;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      mem::memoryTraceReport();
    }
  });
  // No ring for the thread below, and so no tally.
  pressure.bookkeepingOfSize = sizeof(mem::tracking::Recorder) +
                               mem::tracking::kThreadHeldEvents * sizeof(mem::tracking::HeldEvent);
  std::thread([&] {
    int traced = index;
    mem::startMemoryTrace(traced, nullptr);
    for (int i = 0; i < kBlocks; ++i) {
      blocks.push_back(mem::zm_malloc(1000, 0));
    }
    mem::endMemoryTrace(traced);
  }).join();
  pressure.bookkeepingOfSize = 0;
  done.store(true);
  reader.join();
  const std::string report = mem::memoryTraceReport();
  EXPECT_NE(report.find("Bytes:2.000.000(2.000.000) MinBlock:1.000 MaxBlock:1.000 "
                        "NumAllocs:2.000(2.000)  pressure.ringless  ["),
            std::string::npos)
      << report;
  for (void* block : blocks) {
    mem::zm_free(block);
  }
  EXPECT_EQ(std::string(mem::memoryTraceReport()).find("pressure.ringless"), std::string::npos);
  mem::tracking::setUpSampling(0, 0);
}

// A trace identifier whose record cannot be made: the host goes on (the
// final build never registers anything, so no allocation failure may reach
// it), the name is not pushed and its cache stays unset.
TEST_F(TrackingPressure, TraceNameWithoutRoomIsSkippedNotThrown) {
  pressure.registry = true;
  int cache = -1;
  EXPECT_NO_THROW(mem::startMemoryTrace(cache, "pressure.textures"));
  EXPECT_EQ(cache, -1);
  EXPECT_EQ(mem::addMemoryName("pressure.sounds"), -1);
  void* block = mem::zm_malloc(4000, 0);
  EXPECT_EQ(std::string(mem::memoryTraceReport()).find("pressure."), std::string::npos);
  mem::endMemoryTrace(cache);
  EXPECT_NE(leakReport().find("# trace identifiers not registered: 2 (no room for their "
                              "records)\n"),
            std::string::npos);
  mem::zm_free(block);
}

// A timeline ring the heap refuses: the frames closed without it are counted
// and later frames are kept once the ring can be had.
TEST_F(TrackingPressure, TimelineRingRefusedLosesOnlyThoseFrames) {
  using namespace vesk::orl::memory::tracking;
  pressure.bookkeeping = true;
  EXPECT_FALSE(setUpTimeline(4));
  const std::uint64_t lostBefore = timelineFramesLost();
  timelineCloseFrame(0, 10);
  timelineCloseFrame(1, 20);
  EXPECT_EQ(timelineFramesLost(), lostBefore + 2);
  EXPECT_EQ(timelineCapacity(), 0u);
  pressure.bookkeeping = false;
  timelineFolded(true, 8, 0, 1, 0);
  timelineCloseFrame(2, 30);
  EXPECT_EQ(timelineCapacity(), 4u);
  EXPECT_EQ(timelineFramesLost(), lostBefore + 2);
  EXPECT_NE(leakReport().find("# timeline frames not kept: 2 (no room for the timeline)\n"),
            std::string::npos);
}

// A categories' ring the heap refuses: the frames closed without it are
// counted and folded into the figures the file starts from, so that what it
// covers once the ring can be had stays exact.
TEST_F(TrackingPressure, CategoryRingRefusedFoldsThoseFramesIntoTheStart) {
  using namespace vesk::orl::memory::tracking;
  int cache = -1;
  mem::resourceTraceAllocate(cache, "pressure.gpu", 0);
  setUpCategories(4, kDefaultCategoryChanges, 0);
  pressure.bookkeeping = true;
  mem::resourceTraceAllocate(cache, "pressure.gpu", 100);
  closeCategoryFrame(0);
  mem::resourceTraceAllocate(cache, "pressure.gpu", 50);
  closeCategoryFrame(1);
  pressure.bookkeeping = false;
  mem::resourceTraceFree(cache, "pressure.gpu", 100);
  closeCategoryFrame(2);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  writeCategories(file, liveCategories(), nullptr, 0);
  std::rewind(file);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  const std::string key = " r" + std::to_string(cache) + " ";
  EXPECT_NE(text.find("\n# frames 2 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nstart" + key + "150 3\nframe 2" + key + "50 2\nnow" + key + "50 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(leakReport().find("# category frames not kept: 2 (no room for the categories)\n"),
            std::string::npos);
}

// No room to sort the live blocks at a dump: no blocks file is left beside
// the timeline, not even an earlier dump's that no longer matches it, and the
// report says so; the next dump with room writes it again.
TEST_F(TrackingPressure, BlocksFileWithoutRoomToSortIsLeftOutAndSaid) {
  const char* dir = std::getenv("TMPDIR");
  const std::string timeline = std::string(dir != nullptr ? dir : "/tmp") +
                               "/memorydll-pressure-timeline-" + std::to_string(::getpid());
  const std::string blocks = timeline + ".blocks";
  ASSERT_EQ(::setenv("MEMORYDLL_TIMELINE", timeline.c_str(), 1), 0);
  vesk::orl::memory::tracking::readSettings();  // read at load, and the library is loaded
  void* block = mem::zm_malloc(300, 0);
  leakReport();
  EXPECT_TRUE(std::ifstream(blocks).good());
  pressure.bookkeeping = true;
  const std::string report = leakReport();
  EXPECT_FALSE(std::ifstream(blocks).good());
  EXPECT_NE(report.find("# blocks files not written: 1 (no room to sort the live blocks)\n"),
            std::string::npos)
      << report;
  pressure.bookkeeping = false;
  leakReport();
  std::ifstream written(blocks);
  std::stringstream text;
  text << written.rdbuf();
  EXPECT_NE(text.str().find("\nblocks "), std::string::npos) << text.str();
  ::unsetenv("MEMORYDLL_TIMELINE");
  vesk::orl::memory::tracking::readSettings();
  std::remove(timeline.c_str());
  std::remove(blocks.c_str());
  mem::zm_free(block);
}

// Whether the applier thread can be had or not, every ring is applied and
// the figures are the same; only the report's line under the summary tells,
// and no thread is left trying.
class TrackingApplier : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { mem::tracking::refuseApplierThread = false; }
};

TEST_P(TrackingApplier, RingsAreAppliedWithOrWithoutTheThread) {
  const bool refused = GetParam();
  mem::tracking::refuseApplierThread = refused;
  const int bytesBefore = mem::get_total_bytes_allocated();
  const int countBefore = mem::get_total_allocation_call_count();
  EXPECT_EQ(applierThreads(), 0) << "no thread before a ring passes half full";
  std::vector<void*> kept;
  long long keptBytes = 0;
  for (unsigned i = 0; i < 5000; ++i) {  // several rings' worth, pooled and heap
    const unsigned size = i % 5 == 0 ? 300 + i : 1 + i % 84;
    void* block = mem::zm_malloc(size, 0);
    if (i % 2 == 0) {
      kept.push_back(block);
      keptBytes += size;
    } else {
      mem::zm_free(block);
    }
  }
  EXPECT_EQ(mem::get_total_bytes_allocated(), bytesBefore + keptBytes);
  EXPECT_EQ(mem::get_total_allocation_call_count(), countBefore + 2500);
  EXPECT_EQ(applierThreads(), refused ? 0 : 1);
  const std::string line =
      "# applier thread not started: 1 (no thread could be had; each thread applied its own "
      "events)\n";
  EXPECT_EQ(leakReport().find(line) != std::string::npos, refused);
  for (void* block : kept) {
    mem::zm_free(block);
  }
  EXPECT_EQ(mem::get_total_bytes_allocated(), bytesBefore);
  EXPECT_EQ(mem::get_total_allocation_call_count(), countBefore);
}

INSTANTIATE_TEST_SUITE_P(Thread, TrackingApplier, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Refused" : "Started";
                         });

// Snapshots turned on in this process, as a load with MEMORYDLL_SNAPSHOT_DIR
// and a snapshot every frame does; turned off again (the writer joined) at
// the end of the test.
class SnapshotPressure : public TrackingPressure {
 protected:
  void SetUp() override {
    TrackingPressure::SetUp();
    const char* tmp = std::getenv("TMPDIR");
    dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
          ("memorydll-pressure-snapshots-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    ASSERT_EQ(::setenv("MEMORYDLL_SNAPSHOT_DIR", dir.c_str(), 1), 0);
    ASSERT_EQ(::setenv("MEMORYDLL_SNAPSHOT_EVERY", "1", 1), 0);
    ASSERT_EQ(::setenv("MEMORYDLL_SNAPSHOT_SIGNAL", "0", 1), 0);
    mem::tracking::readSettings();  // settings are read at load, and the library is loaded
  }
  void TearDown() override {
    mem::tracking::stopSnapshots();
    mem::tracking::refuseSnapshotThread = false;
    for (const char* name :
         {"MEMORYDLL_SNAPSHOT_DIR", "MEMORYDLL_SNAPSHOT_EVERY", "MEMORYDLL_SNAPSHOT_SIGNAL"}) {
      ::unsetenv(name);
    }
    mem::tracking::readSettings();
    std::filesystem::remove_all(dir);
    TrackingPressure::TearDown();
  }

  std::vector<std::string> snapshots() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The text of snapshot 1 once the writer has put it in place (10 s at most).
  std::string firstSnapshot() const {
    const std::filesystem::path path = dir / "snapshot-000001.txt";
    for (int tries = 0; !std::filesystem::exists(path) && tries < 1000; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir;
};

// No room for the copy: each snapshot due is skipped and counted, the host
// goes on, and the first one with room is whole and counts them.
TEST_F(SnapshotPressure, ACopyWithoutRoomIsSkippedAndCounted) {
  mem::tracking::setUpSnapshots();
  void* block = mem::zm_malloc(300, 0);
  pressure.bookkeeping = true;
  for (int i = 0; i < 3; ++i) {
    mem::nextVisualFrame();
  }
  pressure.bookkeeping = false;
  EXPECT_EQ(snapshots(), std::vector<std::string>{});
  mem::nextVisualFrame();
  const std::string text = firstSnapshot();
  EXPECT_NE(text.find("\n%% skipped 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n%% frame " + std::to_string(mem::visualFrameNumber) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("maxAllocSize=300 "), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 7), "%% end\n");
  mem::zm_free(block);
}

// No thread for the writer: the host is told once, takes no snapshot, and
// unloads without waiting for one; frames and dumps go on as without
// snapshots.
TEST_F(SnapshotPressure, AWriterThreadRefusedIsSaidOnceAndTakesNone) {
  mem::tracking::refuseSnapshotThread = true;
  mem::tracking::setUpSnapshots();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    mem::nextVisualFrame();
  }
  mem::tracking::refuseSnapshotThread = false;
  mem::nextVisualFrame();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "MemoryDll: no thread could be had for the snapshot writer; no snapshots are taken\n");
  EXPECT_EQ(snapshots(), std::vector<std::string>{});
  void* block = mem::zm_malloc(300, 0);
  EXPECT_NE(leakReport().find("maxAllocSize=300 "), std::string::npos);
  mem::zm_free(block);
}

}  // namespace
