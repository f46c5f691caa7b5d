// Many threads allocating at once: the loading thread works the pools and the
// heap, workers work the heap, trade heap blocks to each other for release,
// and use pooled blocks that the loading thread lends them and later releases
// itself. Every block carries a pattern checked before its release, every live
// range is registered so that an overlap is caught at the allocation that
// makes it, and every header must name the allocator and size it should.
// Every thread also records its blocks in the size histogram, whose lock must
// lose no update: once every block is back, every count is back at zero.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc/block_header.h"
#include "alloc/chunk_pools.h"
#include "block_pattern.h"
#include "memory/MemoryDll.h"
#include "stats/histogram.h"

namespace {

using namespace vesk::orl::memory;
using reliability::fillPattern;
using reliability::firstPatternMismatch;

#if defined(MEMORYDLL_UNDER_SANITIZER)
constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr std::uint64_t kMaxOpsPerThread = 400'000;
#else
constexpr auto kRunTime = std::chrono::milliseconds(2500);
constexpr std::uint64_t kMaxOpsPerThread = 3'000'000;
#endif

// The short run is the default; MEMORYDLL_STRESS_SECONDS turns it into a soak
// (tools/soak.sh) that runs for that long with no cap on the operations.
struct RunLength {
  std::chrono::steady_clock::duration time;
  std::uint64_t maxOpsPerThread;
};

RunLength runLength() {
  const char* seconds = std::getenv("MEMORYDLL_STRESS_SECONDS");
  if (seconds == nullptr || *seconds == '\0') {
    return {kRunTime, kMaxOpsPerThread};
  }
  char* end = nullptr;
  const double value = std::strtod(seconds, &end);
  if (*end != '\0' || !(value > 0)) {
    ADD_FAILURE() << "MEMORYDLL_STRESS_SECONDS=" << seconds << " is no positive number of seconds";
    return {kRunTime, kMaxOpsPerThread};
  }
  return {std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(value)),
          UINT64_MAX};
}
constexpr int kWorkers = 4;
constexpr std::size_t kMaxLivePerThread = 600;

struct Block {
  unsigned char* data;
  std::uint32_t size;  // after the zero rule
  unsigned phase;
};

// First discrepancy wins; every thread stops when one is recorded.
class Verdict {
 public:
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_.exchange(true)) {
      first_ = what;
    }
  }
  std::string first() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::string first_;
};

// Live ranges of every thread. A block is registered after it is handed out
// and unregistered before it is released, so an allocator that hands out
// storage overlapping a live block is caught at that allocation.
class LiveRanges {
 public:
  bool add(const void* p, std::size_t size, std::string& clash) {
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = ranges_.lower_bound(begin);
    if (next != ranges_.end() && next->first < begin + size) {
      clash = describe(begin, size, next->first, next->second);
      return false;
    }
    if (next != ranges_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second > begin) {
        clash = describe(begin, size, prev->first, prev->second);
        return false;
      }
    }
    ranges_.emplace_hint(next, begin, size);
    return true;
  }
  bool remove(const void* p) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_.erase(reinterpret_cast<std::uintptr_t>(p)) == 1;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_.size();
  }

 private:
  static std::string describe(std::uintptr_t b, std::size_t s, std::uintptr_t ob, std::size_t os) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "block %#" PRIxPTR "+%zu overlaps live block %#" PRIxPTR "+%zu", b, s, ob, os);
    return text;
  }
  std::mutex mutex_;
  // Header included: the 4 bytes in front belong to the block as much as its data.
  std::map<std::uintptr_t, std::size_t> ranges_;
};

// A queue of blocks handed from one thread to another.
class Mailbox {
 public:
  void put(const Block& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.push_back(b);
  }
  bool take(Block& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (blocks_.empty()) {
      return false;
    }
    b = blocks_.front();
    blocks_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<Block> blocks_;
};

// Phases: 0 written by the owner, 1 rewritten by a borrowing worker.
constexpr unsigned kOwnerPhase = 0;
constexpr unsigned kBorrowerPhase = 1;

class StressRun {
 public:
  StressRun(std::chrono::steady_clock::time_point deadline, std::uint64_t maxOpsPerThread)
      : deadline_(deadline), maxOpsPerThread_(maxOpsPerThread) {}

  // Allocates on the calling thread and checks everything the header promises.
  bool allocate(std::uint32_t size, bool expectPooled, Block& out) {
    void* p = zm_malloc(size, 0);
    ops_.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t effective = size == 0 ? 1 : size;
    if (p == nullptr) {
      return fail("zm_malloc(" + std::to_string(size) + ") returned null");
    }
    if (reinterpret_cast<std::uintptr_t>(p) % 4 != 0) {
      return fail("block not 4-byte aligned");
    }
    const BlockHeader h = BlockHeader::load(static_cast<char*>(p) - BlockHeader::kBytes);
    if (h.pooled() != expectPooled || (h.word & 1u) != 0 || h.grossSize() != effective + 4 ||
        (h.pooled() && h.poolIndex() >= static_cast<unsigned>(kPoolsPerClass))) {
      char text[128];
      std::snprintf(text, sizeof text, "size %u: header %#x, expected %s gross size %u", size,
                    h.word, expectPooled ? "pooled" : "heap", effective + 4);
      return fail(text);
    }
    if (getSizeOfAllocation(p) != static_cast<int>(effective)) {
      return fail("getSizeOfAllocation(" + std::to_string(size) +
                  ") = " + std::to_string(getSizeOfAllocation(p)));
    }
    std::string clash;
    if (!ranges_.add(static_cast<char*>(p) - BlockHeader::kBytes, effective + 4, clash)) {
      return fail(clash);
    }
    out = Block{static_cast<unsigned char*>(p), effective, kOwnerPhase};
    fillPattern(out.data, out.size, out.phase);
    histogramAllocate(out.size);
    return true;
  }

  bool verify(const Block& b) {
    verified_.fetch_add(1, std::memory_order_relaxed);
    const std::size_t bad = firstPatternMismatch(b.data, b.size, b.phase);
    if (bad != b.size) {
      return fail("block of " + std::to_string(b.size) + " bytes damaged at offset " +
                  std::to_string(bad));
    }
    if (getSizeOfAllocation(b.data) != static_cast<int>(b.size)) {
      return fail("size of a live block changed to " + std::to_string(getSizeOfAllocation(b.data)));
    }
    return true;
  }

  bool release(const Block& b) {
    if (!verify(b)) {
      return false;
    }
    if (!ranges_.remove(b.data - BlockHeader::kBytes)) {
      return fail("released block was not live");
    }
    histogramFree(b.size);
    zm_free(b.data);
    ops_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  bool fail(const std::string& what) {
    verdict_.fail(what);
    return false;
  }

  bool goOn(std::uint64_t done) const {
    return !verdict_.failed() && done < maxOpsPerThread_ &&
           std::chrono::steady_clock::now() < deadline_;
  }

  void mainThread();
  void worker(int self);

  Verdict verdict_;
  LiveRanges ranges_;
  Mailbox lent_;      // pooled blocks the loading thread lends out
  Mailbox returned_;  // and gets back from the workers
  Mailbox traded_[kWorkers];
  std::atomic<std::uint64_t> ops_{0};
  std::atomic<std::uint64_t> verified_{0};
  std::atomic<std::uint64_t> borrowed_{0};
  std::atomic<std::uint64_t> tradedCount_{0};
  std::atomic<int> workersDone_{0};
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t maxOpsPerThread_;
};

std::uint32_t heapSize(std::mt19937& rng) {
  const unsigned pick = rng() % 100;
  if (pick < 70) return 85 + rng() % 400;
  if (pick < 95) return rng() % 85;  // small, but heap when not the loading thread
  return 500 + rng() % 16000;
}

void StressRun::mainThread() {
  std::mt19937 rng(12345);
  std::vector<Block> own;
  std::vector<Block> lentOut;
  std::uint64_t done = 0;
  std::uint64_t lentCount = 0;
  while (goOn(done)) {
    ++done;
    const unsigned pick = rng() % 100;
    Block b{};
    if (pick < 45 && own.size() < kMaxLivePerThread) {
      // Every caller size 0..84 reaches the pools; 85 and up the heap.
      const std::uint32_t size = rng() % 4 == 0 ? 85 + rng() % 2000 : rng() % 85;
      if (!allocate(size, size <= kLargestPooledSize, b)) return;
      own.push_back(b);
    } else if (pick < 85 && !own.empty()) {
      const std::size_t i = rng() % own.size();
      if (!release(own[i])) return;
      own[i] = own.back();
      own.pop_back();
    } else if (pick < 92 && own.size() < kMaxLivePerThread) {
      const std::uint32_t size = rng() % 85;
      if (!allocate(size, true, b)) return;
      lent_.put(b);
      ++lentCount;
    } else {
      while (returned_.take(b)) {
        if (!release(b)) return;
        --lentCount;
      }
    }
  }
  // Take back every lent block once the workers have stopped borrowing.
  while (workersDone_.load() < kWorkers && !verdict_.failed()) {
    std::this_thread::yield();
  }
  Block b{};
  while (returned_.take(b)) {
    if (!release(b)) return;
    --lentCount;
  }
  while (lent_.take(b)) {  // never borrowed
    if (!release(b)) return;
    --lentCount;
  }
  for (const Block& o : own) {
    if (!release(o)) return;
  }
  if (lentCount != 0 && !verdict_.failed()) {
    fail(std::to_string(lentCount) + " lent blocks never came back");
  }
}

void StressRun::worker(int self) {
  std::mt19937 rng(777u + static_cast<unsigned>(self));
  std::vector<Block> own;
  std::uint64_t done = 0;
  while (goOn(done)) {
    ++done;
    const unsigned pick = rng() % 100;
    Block b{};
    if (pick < 40 && own.size() < kMaxLivePerThread) {
      if (!allocate(heapSize(rng), false, b)) break;
      own.push_back(b);
    } else if (pick < 70 && !own.empty()) {
      const std::size_t i = rng() % own.size();
      if (!release(own[i])) break;
      own[i] = own.back();
      own.pop_back();
    } else if (pick < 80 && !own.empty()) {
      // Hand a heap block to another worker, which releases it.
      const std::size_t i = rng() % own.size();
      traded_[(self + 1 + rng() % (kWorkers - 1)) % kWorkers].put(own[i]);
      tradedCount_.fetch_add(1, std::memory_order_relaxed);
      own[i] = own.back();
      own.pop_back();
    } else if (pick < 90) {
      while (traded_[self].take(b)) {
        if (!release(b)) break;
      }
    } else if (lent_.take(b)) {
      // Use a pooled block of the loading thread, then give it back.
      if (!verify(b)) break;
      b.phase = kBorrowerPhase;
      fillPattern(b.data, b.size, b.phase);
      borrowed_.fetch_add(1, std::memory_order_relaxed);
      returned_.put(b);
    }
  }
  for (const Block& o : own) {
    if (!release(o)) break;
  }
  workersDone_.fetch_add(1);
  // Blocks traded to this worker after it stopped: wait for every sender.
  while (workersDone_.load() < kWorkers && !verdict_.failed()) {
    std::this_thread::yield();
  }
  Block b{};
  while (traded_[self].take(b)) {
    if (!release(b)) break;
  }
}

std::int64_t liveChunksOfAllClasses() {
  std::int64_t sum = 0;
  for (int c = 0; c < ChunkPools::classCount; ++c) {
    sum += ChunkPools::groups[c].liveChunks();
  }
  return sum;
}

// The dump lists "Size:N Current:C Peak:P" for every size still counted.
std::string histogramDump() {
  const std::string path = ::testing::TempDir() + "stress-histogram.txt";
  histogramDumpToFile(path.c_str());
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return text;
}

TEST(Stress, BlocksStayIntactUnderConcurrentLoad) {
  ASSERT_TRUE(ChunkPools::isActivated());
  histogramResetForTests();
  const std::int64_t chunksBefore = liveChunksOfAllClasses();
  const RunLength length = runLength();
  const auto started = std::chrono::steady_clock::now();
  StressRun run(started + length.time, length.maxOpsPerThread);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&run, w] { run.worker(w); });
  }
  run.mainThread();
  for (std::thread& t : workers) {
    t.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // One line for tools/soak.sh to read, whatever the verdict. A run stops at
  // its first corruption, so the count is 0 or 1.
  std::printf("stress: %.1f s, %" PRIu64 " operations, %" PRIu64
              " blocks verified, %d corruptions (%" PRIu64
              " pooled blocks borrowed by workers, %" PRIu64 " heap blocks traded)\n",
              seconds, run.ops_.load(), run.verified_.load(), run.verdict_.failed() ? 1 : 0,
              run.borrowed_.load(), run.tradedCount_.load());
  std::fflush(stdout);
  ASSERT_FALSE(run.verdict_.failed()) << run.verdict_.first();
  EXPECT_EQ(run.ranges_.count(), 0u);
  EXPECT_EQ(liveChunksOfAllClasses(), chunksBefore) << "pooled chunks lost or released twice";
  EXPECT_EQ(histogramCurrentUsedMemory(), 0u);
  EXPECT_GT(histogramPeakUsedMemory(), 0u);
  const std::string dump = histogramDump();
  EXPECT_NE(dump.find("\nCurrent:0 Peak:"), std::string::npos) << "large blocks still counted";
  EXPECT_NE(dump.find("Total bytes allocated. Current:0 Peak:"), std::string::npos);
  EXPECT_EQ(dump.find(" Current:", dump.find("\n\n")), std::string::npos)
      << "sizes still counted:\n"
      << dump.substr(0, 400);
  // A run that did almost nothing proves nothing.
  EXPECT_GT(run.borrowed_.load(), 0u);
  EXPECT_GT(run.tradedCount_.load(), 0u);
  RecordProperty("operations", std::to_string(run.ops_.load()));
}

}  // namespace
