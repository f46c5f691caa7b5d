// A host of the tracking DLL (32-bit or x64), linked against it: leaks two
// blocks from one function and one from another, releases everything else, and
// checks the leak report it asks for: two sites with counts 2 and 1, frames of
// the width (0x%08x or 0x%016llx), and a module dump that names this program
// and MemoryDll.dll. The DLL writes the
// same leaks at unload when MEMORYDLL_LEAK_REPORT names a file. With
// MEMORYDLL_TIMELINE set to REPORT.tsv (as the test sets it), the dump also
// writes REPORT.tsv.blocks:
// the leaking sites' blocks in frame 0, where they were made, and the
// released blocks' site with every one of its blocks temporary.
//
// With "threads", other threads' events, which each thread holds back in a
// ring of its own until a reader, a frame change or its end applies it: the
// figures come out exact whichever thread ends, releases or reads, and
// threads that come and go leave no ring behind. DUMP is a scratch file.
//
// With "categories", trace identifiers on two threads and a resource counter
// over three frames: the categories file beside the timeline, line for line,
// with each identifier's site.
//
//   tracking_host.exe REPORT
//   tracking_host.exe threads DUMP
//   tracking_host.exe tallies DUMP    (exact, and sampled with MEMORYDLL_SAMPLE_BYTES)
//   tracking_host.exe categories REPORT
//   tracking_host.exe snapshots DIR   (the DLL loaded with MEMORYDLL_SNAPSHOT_DIR=DIR,
//                                      MEMORYDLL_SNAPSHOT_EVERY=5): frames 5 and 10 take
//                                      snapshots on the cadence, snapshot.request one more
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <malloc.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_checks.h"
#include "leak_sites.h"
#include "memory/MemoryDll.h"
#include "worker_thread.h"

namespace mem = vesk::orl::memory;
using memtest::WorkerThread;

namespace {

// Hex digits of an address as the report prints it.
constexpr std::size_t kDigits = sizeof(void*) * 2;

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

int field(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + name.size() + 2);
}

struct BlocksSite {
  std::string line;  // the site line up to " frames="
  long long blocks = 0, bytes = 0;
  bool allInFrameZero = true;
};

// The blocks file's sites by their frames= key; empty when the file is not
// in its format.
std::map<std::string, BlocksSite> readBlocks(const std::string& path, std::string& frameLine) {
  std::ifstream in(path);
  std::string line;
  std::map<std::string, BlocksSite> sites;
  CHECK(std::getline(in, line) && line == "# MemoryDll blocks v1");
  CHECK(std::getline(in, frameLine));
  BlocksSite* site = nullptr;
  bool ended = false;  // the end mark, the last line of a whole file
  while (std::getline(in, line)) {
    CHECK(!ended);
    if (line == "# end") {
      ended = true;
      continue;
    }
    const std::size_t key = line.find(" frames=");
    if (line.rfind("site ", 0) == 0 && key != std::string::npos) {
      site = &sites[line.substr(key + 8)];
      site->line = line.substr(0, key);
      continue;
    }
    int first = -1, last = -1;
    unsigned size = 0, count = 0;
    CHECK(site != nullptr &&
          std::sscanf(line.c_str(), "blocks %d %d %u %u", &first, &last, &size, &count) == 4);
    if (site != nullptr) {
      site->blocks += static_cast<long long>(count) * (last - first + 1);
      site->bytes += static_cast<long long>(size) * count * (last - first + 1);
      site->allInFrameZero = site->allInFrameZero && first == 0 && last == 0;
    }
  }
  CHECK(ended);
  return sites;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// --- other threads' held-back events ------------------------------------------

const char* dumpPath = nullptr;

// The dump line of the one site that allocated blocks of exactly `size`;
// empty when there is none.
std::string siteLine(unsigned size) {
  CHECK_STR(mem::dump_allocations_to_file(dumpPath, -1), "allocation history written");
  std::ifstream in(dumpPath);
  const std::string sized =
      "minAllocSize=" + std::to_string(size) + " maxAllocSize=" + std::to_string(size) + " ";
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    if (line.rfind("alloc ", 0) == 0 && line.find(sized) != std::string::npos) {
      CHECK(found.empty());
      found = line;
    }
  }
  return found;
}

// The "Bytes:" figure of the trace report's line for `name`, grouping dots
// removed; 0 when the name has no line.
long long traceBytes(const std::string& name) {
  std::istringstream lines(mem::memoryTraceReport());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Bytes:", 0) == 0 && endsWith(line.substr(0, line.rfind("  [")), "  " + name)) {
      std::string figure = line.substr(6, line.find('(') - 6);
      figure.erase(std::remove(figure.begin(), figure.end(), '.'), figure.end());
      return std::atoll(figure.c_str());
    }
  }
  return 0;
}

// Bytes in use in the C runtime's heap, which serves the library's own
// structures as well as the host's blocks.
long long heapBytesInUse() {
  _HEAPINFO entry{};
  long long used = 0;
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) {
      used += static_cast<long long>(entry._size);
    }
  }
  return used;
}

// The even blocks go to kept, the odd ones are released.
void keepEveryOther(const std::vector<void*>& blocks, std::vector<void*>& kept) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 2 == 0) {
      kept.push_back(blocks[i]);
    } else {
      mem::zm_free(blocks[i]);
    }
  }
}

struct Totals {
  long long bytes, count, accumulatedCount, histogramBytes;
  static Totals now() {
    return {mem::get_total_bytes_allocated(), mem::get_total_allocation_call_count(),
            mem::get_accumulated_allocation_call_count(), mem::histogramCurrentUsedMemory()};
  }
};

// Call sites of their own: the unused argument keeps the compiler from
// folding them into one, and the barrier from making the call a jump.
template <int Site>
__attribute__((noinline)) void* allocateAt(unsigned size) {
  void* block = mem::zm_malloc(size, Site);
  __asm__ volatile("" ::: "memory");
  return block;
}
template <int... Sites>
constexpr std::array<void* (*)(unsigned), sizeof...(Sites)> siteTable(
    std::integer_sequence<int, Sites...> /*sites*/) {
  return {allocateAt<Sites>...};
}
void* allocateAtSite(int site, unsigned size) {
  static constexpr auto sites = siteTable(std::make_integer_sequence<int, 20>());
  return sites.at(static_cast<std::size_t>(site))(size);
}

// Fewer than a ring holds, so that nothing is applied before the point a
// check is about.
constexpr int kBlocks = 200;

// Threads end with their allocations, some releases and a trace identifier's
// bytes still held back: every figure counts them once they are gone.
void threadsEndingWithEventsHeldBack() {
  constexpr int kThreads = 8;
  const Totals before = Totals::now();
  std::vector<void*> kept[kThreads];
  long long keptBytes = 0;
  for (int t = 0; t < kThreads; ++t) {
    const unsigned size = 3001 + t;
    WorkerThread thread;
    thread.run([&kept, t, size] {
      int trace = -1;
      mem::startMemoryTrace(trace, "thr.ended");
      std::vector<void*> blocks;
      for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(allocateAtSite(t, size));
      }
      mem::endMemoryTrace(trace);
      keepEveryOther(blocks, kept[t]);
    });
    keptBytes += static_cast<long long>(kBlocks / 2) * size;
  }
  const Totals after = Totals::now();
  CHECK_EQ(after.bytes - before.bytes, keptBytes);
  CHECK_EQ(after.count - before.count, kThreads * kBlocks / 2);
  CHECK_EQ(after.accumulatedCount - before.accumulatedCount, kThreads * kBlocks);
  CHECK_EQ(after.histogramBytes - before.histogramBytes, keptBytes);
  CHECK_EQ(traceBytes("thr.ended"), keptBytes);
  for (int t = 0; t < kThreads; ++t) {
    const std::string line = siteLine(3001 + t);
    CHECK_EQ(field(line, "currentNumAllocs"), kBlocks / 2);
    CHECK_EQ(field(line, "peakNumAllocs"), kBlocks);
    // Released here, on the loading thread, long after their thread ended.
    for (void* block : kept[t]) {
      mem::zm_free(block);
    }
    CHECK_EQ(field(siteLine(3001 + t), "currentNumAllocs"), 0);
  }
  CHECK_EQ(Totals::now().bytes, before.bytes);
}

// Threads that come and go, each with a few events: what the library keeps
// for each thread goes with it.
void shortLivedThreadsLeaveNothingBehind() {
  const auto burst = [](int threads) {
    for (int t = 0; t < threads; ++t) {
      WorkerThread thread;
      thread.run([] {
        void* blocks[3] = {allocateAtSite(8, 3101), allocateAtSite(8, 3101),
                           allocateAtSite(8, 3101)};
        for (void* block : blocks) {
          mem::zm_free(block);
        }
      });
    }
  };
  burst(50);  // the heap's and the kernel's own first growth
  const Totals before = Totals::now();
  const long long heapBefore = heapBytesInUse();
  constexpr int kThreads = 1000;
  burst(kThreads);
  const long long grown = heapBytesInUse() - heapBefore;
  std::printf("heap in use: %lld bytes, grown by %lld over %d threads\n", heapBefore, grown,
              kThreads);
  // A thread's ring alone is more than 16 KiB.
  CHECK(grown < 256 * 1024);
  const Totals after = Totals::now();
  CHECK_EQ(after.bytes, before.bytes);
  CHECK_EQ(after.accumulatedCount - before.accumulatedCount, 3 * kThreads);
}

// A block released on one thread while its allocation's counts wait in the
// ring of another, live or ended: the allocation is counted first, so the
// site's peak is whole and it ends at zero.
void releasesAfterHeldBackAllocations() {
  const struct {
    const char* name;
    bool ownerLingers;     // the allocating thread is still alive at the releases
    bool loadingReleases;  // released by the loading thread, else by another one
    int site;
    unsigned size;
  } cases[] = {
      {"live owner, loading thread releases", true, true, 9, 3201},
      {"live owner, other thread releases", true, false, 10, 3202},
      {"ended owner, loading thread releases", false, true, 11, 3203},
      {"ended owner, other thread releases", false, false, 12, 3204},
  };
  for (const auto& c : cases) {
    std::printf("case: %s\n", c.name);
    const Totals before = Totals::now();
    std::vector<void*> blocks;
    // The releasing thread has its ring already: making one applies every
    // ring.
    WorkerThread releaser;
    releaser.run([] { mem::zm_free(allocateAtSite(15, 3205)); });
    auto owner = std::make_unique<WorkerThread>();
    owner->run([&] {
      // The first block of a stack the thread has not met is counted at
      // once; its release would be held back in the releasing thread's
      // ring. The thread releases it itself.
      for (int i = -1; i < kBlocks; ++i) {
        void* block = allocateAtSite(c.site, c.size);
        if (i < 0) {
          mem::zm_free(block);
        } else {
          blocks.push_back(block);
        }
      }
    });
    if (!c.ownerLingers) {
      owner.reset();
    }
    const auto release = [&blocks] {
      for (void* block : blocks) {
        mem::zm_free(block);
      }
    };
    if (c.loadingReleases) {
      release();
    } else {
      releaser.run(release);
    }
    const std::string line = siteLine(c.size);
    CHECK_EQ(field(line, "currentNumAllocs"), 0);
    CHECK_EQ(field(line, "currentTotalSize"), 0);
    CHECK_EQ(field(line, "peakNumAllocs"), kBlocks);
    CHECK_EQ(field(line, "peakSize"), kBlocks * static_cast<long long>(c.size));
    CHECK_EQ(Totals::now().bytes, before.bytes);
  }
}

// Whatever the loading thread asks while another thread is alive with its
// events held back, the answer counts them.
void readersSeeLiveThreadsEvents() {
  constexpr unsigned kSize = 3301;
  const struct {
    const char* reader;
    std::function<long long()> read;  // bytes of the live thread's blocks as the reader counts them
  } readers[] = {
      {"get_total_bytes_allocated", [] { return mem::get_total_bytes_allocated(); }},
      {"get_total_allocation_call_count",
       [] { return mem::get_total_allocation_call_count() * static_cast<long long>(kSize); }},
      {"histogramCurrentUsedMemory", [] { return mem::histogramCurrentUsedMemory(); }},
      {"dump_allocations_to_file",
       [] {
         const std::string line = siteLine(kSize);
         return line.empty() ? 0LL : field(line, "currentTotalSize");
       }},
      {"memoryTraceReport", [] { return traceBytes("thr.live"); }},
  };
  for (const auto& reader : readers) {
    std::printf("reader: %s\n", reader.reader);
    const long long before = reader.read();
    std::vector<void*> blocks;
    WorkerThread live;
    live.run([&blocks] {
      int trace = -1;
      mem::startMemoryTrace(trace, "thr.live");
      for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(allocateAtSite(13, kSize));
      }
      mem::endMemoryTrace(trace);
    });
    CHECK_EQ(reader.read() - before, kBlocks * static_cast<long long>(kSize));
    live.run([&blocks] {
      for (void* block : blocks) {
        mem::zm_free(block);
      }
    });
    CHECK_EQ(reader.read(), before);
  }
}

// A frame change counts a live thread's held-back allocations in the frame
// they were made in, not in the next.
void frameChangeCountsLiveThreadsEventsFirst() {
  constexpr unsigned kSize = 3401;
  std::vector<void*> blocks;
  WorkerThread live;
  live.run([&blocks] {
    for (int i = 0; i < kBlocks; ++i) {
      blocks.push_back(allocateAtSite(14, kSize));
    }
  });
  mem::nextVisualFrame();
  const std::string line = siteLine(kSize);
  CHECK_EQ(field(line, "visualFrameNumAllocs"), 0);
  CHECK_EQ(field(line, "peakVisualFrameNumAllocs"), kBlocks);
  for (void* block : blocks) {
    mem::zm_free(block);
  }
}

struct Fiber {
  void* back;  // the fiber to return to
  int site;
  unsigned size;
  std::vector<void*> blocks;
};

void WINAPI allocateInFiber(void* context) {
  auto* fiber = static_cast<Fiber*>(context);
  for (int i = 0; i < kBlocks; ++i) {
    fiber->blocks.push_back(allocateAtSite(fiber->site, fiber->size));
  }
  SwitchToFiber(fiber->back);  // never resumed: deleted instead
}

// A thread that runs fibers: its ring is made in the fiber that first
// allocates, and that fiber's deletion is what the library hears of. Deleted
// on the ring's own thread, the thread goes on under the lock; deleted on
// another thread, the ring stays the thread's. Either way every event counts.
void fibersCarryingARing() {
  const struct {
    const char* name;
    bool deletedOnItsThread;
    int site;
    unsigned size;
  } cases[] = {
      {"fiber deleted on its own thread", true, 16, 3501},
      {"fiber deleted on another thread", false, 17, 3502},
  };
  for (const auto& c : cases) {
    std::printf("case: %s\n", c.name);
    const Totals before = Totals::now();
    Fiber fiber{nullptr, c.site, c.size, {}};
    void* handle = nullptr;
    WorkerThread owner;
    WorkerThread other;
    owner.run([&] {
      fiber.back = ConvertThreadToFiber(nullptr);
      handle = CreateFiber(0, allocateInFiber, &fiber);
      SwitchToFiber(handle);
      if (c.deletedOnItsThread) {
        DeleteFiber(handle);
      }
    });
    if (!c.deletedOnItsThread) {
      other.run([&] { DeleteFiber(handle); });
    }
    owner.run([&] {
      for (int i = 0; i < kBlocks; ++i) {
        fiber.blocks.push_back(allocateAtSite(c.site, c.size + 100));
      }
      for (void* block : fiber.blocks) {
        mem::zm_free(block);
      }
      ConvertFiberToThread();
    });
    // A stack taken in the fiber is another site than the thread's own.
    for (const unsigned size : {c.size, c.size + 100}) {
      const std::string line = siteLine(size);
      CHECK_EQ(field(line, "currentNumAllocs"), 0);
      CHECK_EQ(field(line, "peakNumAllocs"), kBlocks);
    }
    CHECK_EQ(Totals::now().bytes, before.bytes);
    CHECK_EQ(Totals::now().accumulatedCount - before.accumulatedCount, 2 * kBlocks);
  }
}

// Left running at exit with its blocks' counts held back: the process's end
// stops the thread without a word to the library, and the report written at
// unload (MEMORYDLL_LEAK_REPORT) counts them all the same: 200 blocks of
// 3,601 bytes.
DWORD WINAPI allocateAndStay(void* ready) {
  for (int i = 0; i < kBlocks; ++i) {
    allocateAtSite(18, 3601);
  }
  SetEvent(ready);
  Sleep(INFINITE);
  return 0;
}

void leaveThreadRunningAtExit() {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, allocateAndStay, ready, 0, nullptr);
  CHECK(thread != nullptr);
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(thread);
  CloseHandle(ready);
}

// The loading thread and a worker each pass half a ring many times over, so
// the applier applies their rings while they run; the figures stay exact and
// the applier is joined at unload (MEMORYDLL_APPLIER_STATS says it started).
void applierAppliesWhileTheHostRuns() {
  constexpr int kPairs = 6000;
  constexpr unsigned kSize = 2801;
  const Totals before = Totals::now();
  std::vector<void*> kept[2];
  const auto churn = [&kept](int side) {
    for (int i = 0; i < kPairs; ++i) {
      void* block = allocateAtSite(16, kSize);
      if (i % 4 == 0) {
        kept[side].push_back(block);
      } else {
        mem::zm_free(block);
      }
    }
  };
  std::thread worker([&churn] { churn(1); });
  churn(0);
  worker.join();
  const long long keptBytes = 2LL * (kPairs / 4) * kSize;
  const Totals after = Totals::now();
  CHECK_EQ(after.bytes - before.bytes, keptBytes);
  CHECK_EQ(after.accumulatedCount - before.accumulatedCount, 2 * kPairs);
  CHECK_EQ(after.histogramBytes - before.histogramBytes, keptBytes);
  for (auto& side : kept) {
    for (void* block : side) {
      mem::zm_free(block);
    }
  }
  CHECK_EQ(Totals::now().bytes, before.bytes);
}

int threadChecks() {
  // No earlier run's report may stand in for this one's.
  if (const char* report = std::getenv("MEMORYDLL_LEAK_REPORT")) {
    std::remove(report);
  }
  threadsEndingWithEventsHeldBack();
  shortLivedThreadsLeaveNothingBehind();
  releasesAfterHeldBackAllocations();
  readersSeeLiveThreadsEvents();
  frameChangeCountsLiveThreadsEventsFirst();
  fibersCarryingARing();
  applierAppliesWhileTheHostRuns();
  leaveThreadRunningAtExit();
  std::remove(dumpPath);
  std::printf("threads: %s (%d failed checks)\n", failures == 0 ? "passed" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}

// --- the threads' tallies -------------------------------------------------------

// The histogram dump's "Size:N Current:C Peak:P" lines (and "Size:N Peak:P"
// for a current of 0), size -> (current, peak).
std::map<unsigned, std::pair<unsigned, unsigned>> histogramBuckets() {
  const std::string path = std::string(dumpPath) + ".sizes";
  std::remove(path.c_str());
  mem::histogramDumpToFile(path.c_str());
  std::ifstream in(path);
  std::map<unsigned, std::pair<unsigned, unsigned>> buckets;
  std::string line;
  while (std::getline(in, line)) {
    unsigned size = 0, current = 0, peak = 0;
    if (std::sscanf(line.c_str(), "Size:%u Current:%u Peak:%u", &size, &current, &peak) == 3) {
      buckets[size] = {current, peak};
    } else if (std::sscanf(line.c_str(), "Size:%u Peak:%u", &size, &peak) == 2) {
      buckets[size] = {0, peak};
    }
  }
  in.close();
  std::remove(path.c_str());
  return buckets;
}

// Threads that end with counts their tallies have not had folded, one after
// another and then two at once: the totals and the histogram count them, and
// where one thread alone moved a count, its peak is exact. The same in the
// exact mode and in the sampled one (MEMORYDLL_SAMPLE_BYTES), where no block
// here but a few has a record.
int tallyChecks() {
  constexpr int kThreads = 6;
  const Totals before = Totals::now();
  std::vector<void*> kept[kThreads];
  long long keptBytes = 0;
  for (int t = 0; t < kThreads; ++t) {
    const unsigned size = 3101 + t;
    WorkerThread thread;  // ends at the end of this turn
    thread.run([&kept, t, size] {
      std::vector<void*> blocks;
      for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(mem::zm_malloc(size, 0));
      }
      keepEveryOther(blocks, kept[t]);
    });
    keptBytes += static_cast<long long>(kBlocks / 2) * size;
  }
  // Two at once, each with one size of its own and one they share.
  {
    std::thread a([&kept] {
      for (int i = 0; i < kBlocks; ++i) {
        kept[0].push_back(mem::zm_malloc(i % 2 == 0 ? 3201 : 3203, 0));
      }
    });
    std::thread b([&kept] {
      for (int i = 0; i < kBlocks; ++i) {
        kept[1].push_back(mem::zm_malloc(i % 2 == 0 ? 3202 : 3203, 0));
      }
    });
    a.join();
    b.join();
    keptBytes += static_cast<long long>(kBlocks / 2) * (3201 + 3202 + 2 * 3203);
  }
  const Totals after = Totals::now();
  CHECK_EQ(after.bytes - before.bytes, keptBytes);
  CHECK_EQ(after.count - before.count, kThreads * kBlocks / 2 + 2 * kBlocks);
  CHECK_EQ(after.accumulatedCount - before.accumulatedCount, kThreads * kBlocks + 2 * kBlocks);
  CHECK_EQ(after.histogramBytes - before.histogramBytes, keptBytes);
  const auto buckets = histogramBuckets();
  for (int t = 0; t < kThreads; ++t) {
    const auto bucket = buckets.find(3101 + t);
    CHECK(bucket != buckets.end());
    if (bucket != buckets.end()) {
      CHECK_EQ(bucket->second.first, static_cast<unsigned>(kBlocks / 2));
      CHECK_EQ(bucket->second.second, static_cast<unsigned>(kBlocks));
    }
  }
  for (unsigned size : {3201u, 3202u, 3203u}) {
    const auto bucket = buckets.find(size);
    CHECK(bucket != buckets.end());
    if (bucket != buckets.end()) {
      const unsigned count = size == 3203 ? kBlocks : kBlocks / 2;
      CHECK_EQ(bucket->second.first, count);
      CHECK_EQ(bucket->second.second, count);  // nothing released: the peak is the count
    }
  }
  for (auto& blocks : kept) {
    for (void* block : blocks) {
      mem::zm_free(block);
    }
  }
  CHECK_EQ(Totals::now().bytes, before.bytes);
  CHECK_EQ(Totals::now().histogramBytes, before.histogramBytes);
  std::printf("tallies: %s (%d failed checks)\n", failures == 0 ? "passed" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Waits up to ten seconds for the writer thread to put snapshot number in place.
std::string awaitSnapshot(const std::string& dir, int number) {
  char name[64];
  std::snprintf(name, sizeof name, "/snapshot-%06d.txt", number);
  for (int tries = 0; !exists(dir + name) && tries < 1000; ++tries) {
    Sleep(10);
  }
  return readAll(dir + name);
}

void frames(int count) {
  for (int f = 0; f < count; ++f) {
    void* blocks[8];
    for (unsigned i = 0; i < 8; ++i) {
      blocks[i] = mem::zm_malloc(24 + 40 * i, 0);
    }
    for (void* block : blocks) {
      mem::zm_free(block);
    }
    mem::nextVisualFrame();
  }
}

void checkSnapshot(const std::string& text, const char* frame, const char* reason) {
  CHECK(text.rfind("%% memorydll snapshot v1\n", 0) == 0);
  CHECK(text.find(std::string("\n%% frame ") + frame + "\n") != std::string::npos);
  CHECK(text.find(std::string("\n%% reason ") + reason + "\n") != std::string::npos);
  CHECK(text.find("\n%% section report\n# Leak report format v1.10\n") != std::string::npos);
  CHECK(text.find(std::string("\n%% section blocks\n# MemoryDll blocks v1\n# frame ") + frame) !=
        std::string::npos);
  CHECK(text.find('\r') == std::string::npos);
  CHECK(endsWith(text, "\n%% end\n"));
}

int snapshots(const std::string& dir) {
  // Each snapshot is awaited before the next is due: one due while the
  // writer still writes the one before is skipped.
  frames(5);
  checkSnapshot(awaitSnapshot(dir, 1), "5", "cadence");
  frames(5);
  checkSnapshot(awaitSnapshot(dir, 2), "10", "cadence");
  frames(2);
  std::ofstream(dir + "/snapshot.request") << "";
  Sleep(150);  // the request file is looked for at most every 100 ms
  frames(1);
  checkSnapshot(awaitSnapshot(dir, 3), "13", "request");
  CHECK(!exists(dir + "/snapshot.request"));
  frames(1);
  Sleep(200);
  CHECK(!exists(dir + "/snapshot-000004.txt"));
  std::printf("snapshots: %s (%d failed checks)\n", failures == 0 ? "passed" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}

// The file as the DLL writes it in text mode, its lines without their ends.
std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    CHECK(!line.empty() && line.back() == '\r');
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(line);
  }
  return lines;
}

// MEMORYDLL_TIMELINE is REPORT.tsv, as the test sets it.
int categories(const std::string& report) {
  const std::string timeline = report + ".tsv";
  WorkerThread worker;
  int textures = -1;
  int audio = -1;
  int gpu = -1;
  mem::startMemoryTrace(textures, "textures");
  void* texture = mem::zm_malloc(5000, 0);
  mem::endMemoryTrace(textures);
  mem::resourceTraceAllocate(gpu, "gpu <tex>", 65536);
  mem::nextVisualFrame();
  void* sound = nullptr;
  worker.run([&] {
    mem::startMemoryTrace(audio, "audio");
    sound = mem::zm_malloc(300, 0);
    mem::endMemoryTrace(audio);
  });
  mem::zm_free(texture);
  mem::nextVisualFrame();
  mem::nextVisualFrame();
  CHECK_STR(mem::dump_allocations_to_file(report.c_str(), -1), "allocation history written");
  const std::vector<std::string> expected = {
      "# MemoryDll categories v1",
      "# frame 3",
      "# frames 0 2",
      "identifier trace 0 textures",
      "identifier trace 1 audio",
      "identifier resource 0 gpu <tex>",
      "start",
      "frame 0 t0 5000 1 r0 65536 1",
      "frame 1 t0 0 0 t1 300 1",
      "now t1 300 1 r0 65536 1",
  };
  const std::vector<std::string> lines = linesOf(timeline + ".categories");
  // Then each trace identifier's site, in the order the sites were made,
  // and the end mark.
  CHECK_EQ(lines.size(), expected.size() + 3);
  for (std::size_t i = 0; i < lines.size() && i < expected.size(); ++i) {
    CHECK_STR(lines[i].c_str(), expected[i].c_str());
  }
  const char* sites[] = {"site t0 frames=0x", "site t1 frames=0x"};
  for (std::size_t i = 0; i < 2 && expected.size() + i < lines.size(); ++i) {
    CHECK(lines[expected.size() + i].rfind(sites[i], 0) == 0);
  }
  CHECK(!lines.empty() && lines.back() == "# end");
  worker.run([&] { mem::zm_free(sound); });
  std::printf("categories: %s (%d failed checks)\n", failures == 0 ? "passed" : "FAILED",
              failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "threads") == 0) {
    dumpPath = argv[2];
    return threadChecks();
  }
  if (argc == 3 && std::strcmp(argv[1], "tallies") == 0) {
    dumpPath = argv[2];
    return tallyChecks();
  }
  if (argc == 3 && std::strcmp(argv[1], "snapshots") == 0) {
    return snapshots(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "categories") == 0) {
    return categories(argv[2]);
  }
  if (argc != 2) {
    std::printf("usage: tracking_host.exe REPORT | threads DUMP | categories REPORT\n");
    return 2;
  }
  CHECK_STR(mem::getStatus(nullptr), "Memory.dll Ver:1.01 Date:2005/01/10 - Tracking");

  std::vector<void*> released;
  for (unsigned int size = 1; size < 300; size += 7) {
    released.push_back(mem::zm_malloc(size, 0));
  }
  void* kept[3] = {};
  leakThreeBlocks(kept);
  for (void* block : released) {
    mem::zm_free(block);
  }
  CHECK_EQ(mem::get_total_allocation_call_count(), 3);
  CHECK_EQ(mem::get_total_bytes_allocated(), 1048);
  // Read at load, with the other settings: the test names it so.
  const std::string timeline = std::string(argv[1]) + ".tsv";
  const char* named = std::getenv("MEMORYDLL_TIMELINE");
  CHECK_STR(named != nullptr ? named : "", timeline.c_str());
  mem::nextVisualFrame();
  mem::nextVisualFrame();
  CHECK_STR(mem::dump_active_allocations_to_file(argv[1]), "leak report written");

  std::ifstream in(argv[1]);
  std::string line;
  std::vector<std::string> sites;
  bool host = false;
  bool library = false;
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  const char* selfName = std::strrchr(self, '\\');
  const std::string exe = lower(selfName != nullptr ? selfName + 1 : self);
  while (std::getline(in, line)) {
    if (line.rfind("alloc ", 0) == 0) {
      sites.push_back(line);
    } else if (line.rfind("module base=0x", 0) == 0) {
      // Whole code addresses: eight or sixteen hex digits.
      CHECK(line.size() > 14 + kDigits && line[14 + kDigits] == ' ');
      host = host || endsWith(lower(line), "\\" + exe);
      library = library || endsWith(lower(line), "\\memorydll.dll");
    }
  }
  CHECK(host);
  CHECK(library);
  CHECK_EQ(sites.size(), 2u);
  int twoBlocks = 0;
  int oneBlock = 0;
  for (const std::string& site : sites) {
    const int count = field(site, "currentNumAllocs");
    const int bytes = field(site, "currentTotalSize");
    twoBlocks += count == 2 && bytes == 48;
    oneBlock += count == 1 && bytes == 1000;
    // Frames are printed with all their digits and there is at least one of
    // the host's.
    const std::size_t frames = site.rfind(' ');
    const std::size_t end = frames + 3 + kDigits;
    CHECK(site.compare(frames + 1, 2, "0x") == 0 &&
          (site.size() == end || site.compare(end, 2, "<-") == 0));
  }
  CHECK_EQ(twoBlocks, 1);
  CHECK_EQ(oneBlock, 1);

  std::string frameLine;
  const std::map<std::string, BlocksSite> blocks = readBlocks(timeline + ".blocks", frameLine);
  CHECK_STR(frameLine.c_str(), "# frame 2");
  for (const std::string& site : sites) {
    const auto found = blocks.find(site.substr(site.rfind(' ') + 1));
    CHECK(found != blocks.end());
    if (found != blocks.end()) {
      CHECK_EQ(found->second.blocks, field(site, "currentNumAllocs"));
      CHECK_EQ(found->second.bytes, field(site, "currentTotalSize"));
      CHECK(found->second.allInFrameZero);
    }
  }
  int temporarySites = 0;
  for (const auto& [key, site] : blocks) {
    temporarySites += site.line == "site allocations=43 temporary=43 peak_temporary_per_frame=43" &&
                      site.blocks == 0;
  }
  CHECK_EQ(temporarySites, 1);
  CHECK_EQ(blocks.size(), 3u);
  (void)kept;  // still held at unload, for the unload report

  // The caller's stack as text: whole frames, the first one in this program;
  // below 31 bytes of room, the final build's 31 bytes.
  char stack[1024];
  std::memset(stack, '#', sizeof stack);
  mem::get_callstack_debug_str(stack, 0, 0);
  CHECK_STR(stack, "Only available in DEBUG builds");
  CHECK(stack[31] == '#');
  std::memset(stack, '#', sizeof stack);
  mem::get_callstack_debug_str(stack, 200, 0);
  const std::size_t length = std::strlen(stack);
  CHECK(length > 3 + kDigits && length < 200 && stack[200] == '#');
  CHECK(std::strncmp(stack, "0x", 2) == 0 && stack[2 + kDigits] == ' ');
  const std::string firstFrame = lower(std::string(stack, std::strcspn(stack, "\n")));
  std::printf("first frame: %s\n", firstFrame.c_str());
  CHECK(firstFrame.find("main") != std::string::npos || firstFrame.find(exe) != std::string::npos);

  std::printf("tracking: %s (%d failed checks)\n", failures == 0 ? "passed" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}
