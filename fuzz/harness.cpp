// Reads a byte string as a sequence of operations on the library and checks
// every result against a small model kept here: block contents, sizes and
// headers, pool bookkeeping, the resource and trace registries with their
// counters, the trace stack, the size histogram and the report texts. The first disagreement
// aborts with a description, which the fuzzer reports as a finding.
//
// Each input starts from empty registries, trace stack and histogram and frees
// every block and record it still holds at the end, so an input replays the
// same way in any process and in any order.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc/block_header.h"
#include "alloc/chunk_pools.h"
#include "diag/trace_report.h"
#include "diag/trace_stack.h"
#include "memory/MemoryDll.h"
#include "platform/os.h"
#include "stats/histogram.h"
#include "stats/identifier_registry.h"

namespace {

using namespace vesk::orl::memory;

[[noreturn]] void mismatch(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "model mismatch: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::abort();
}

#define EXPECT_MODEL(cond, ...)         \
  do {                                  \
    if (!(cond)) mismatch(__VA_ARGS__); \
  } while (0)

// Block contents are written and compared a word at a time with no address
// check per word, after one check that the whole block is addressable: a
// check per word made these loops a fifth of the fuzzer's time. Not inlined,
// since an inlined copy would be checked as part of its caller.
#if defined(__SANITIZE_ADDRESS__)
#define HARNESS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HARNESS_ASAN 1
#endif
#endif
#if defined(HARNESS_ASAN)
#include <sanitizer/asan_interface.h>
// No pointer-overflow check per word either: that alone keeps the loops from
// vectorizing.
#define UNCHECKED_WORDS __attribute__((no_sanitize("address", "undefined"), noinline))
#else
#define UNCHECKED_WORDS
#endif

// One thread besides the loading one, for heap blocks made or released
// elsewhere and for trace-stack calls from a second thread. A job is handed
// over through one atomic; both sides spin a little before they sleep, since a
// futex wake-up per hand-over would cost more than most inputs.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    handOver(&stop_);
    thread_.join();
  }
  void run(const std::function<void()>& job) { handOver(&job); }
  std::uint32_t id() {
    std::uint32_t id = 0;
    run([&id] { id = vesk::orl::os::currentThreadId(); });
    return id;
  }

 private:
  // Long enough to span the gap between two jobs of one input, short enough
  // that an idle worker soon stops taking a core.
  static constexpr auto kSpinTime = std::chrono::milliseconds(2);

  // Waits until job_ is no longer `from` and returns what it is then.
  const std::function<void()>* awaitChange(const std::function<void()>* from) {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned i = 1;; ++i) {
      const std::function<void()>* now = job_.load(std::memory_order_acquire);
      if (now != from) return now;
      if (i % 256 == 0 && std::chrono::steady_clock::now() > until) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    job_.wait(from, std::memory_order_acquire);
    return job_.load(std::memory_order_acquire);
  }
  void handOver(const std::function<void()>* job) {
    job_.store(job, std::memory_order_release);
    job_.notify_all();
    awaitChange(job);
  }
  void loop() {
    for (;;) {
      const std::function<void()>* job = awaitChange(nullptr);
      if (job != &stop_) (*job)();
      job_.store(nullptr, std::memory_order_release);
      job_.notify_all();
      if (job == &stop_) return;
    }
  }
  const std::function<void()> stop_;
  std::atomic<const std::function<void()>*> job_{nullptr};
  std::thread thread_;
};

Worker& worker() {
  static Worker* w = new Worker();  // lives for the process, like the fuzzer
  return *w;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint32_t u16() { return byte() | (std::uint32_t{byte()} << 8); }
  std::uint32_t u32() { return u16() | (u16() << 16); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// --- blocks ------------------------------------------------------------------

// A block's words: a full mix of its seed and address for the first, then a
// fixed odd step per word. Blocks and words then all hold different values,
// and the loops over them vectorize.
inline std::uint64_t contentBase(std::uint32_t seed, std::uintptr_t address) {
  std::uint64_t x = (std::uint64_t{seed} << 32) ^ static_cast<std::uint64_t>(address);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return x;
}
constexpr std::uint64_t kContentStep = 0x9E3779B97F4A7C15ull;

struct ModelBlock {
  unsigned char* data;
  std::uint32_t size;  // after the zero rule
  std::uint32_t seed;
  bool pooled;
};

// What the address sanitizer would have reported at the first word out of
// bounds, reported before the first word.
void requireAddressable(const ModelBlock& b) {
#if defined(HARNESS_ASAN)
  if (void* bad = __asan_region_is_poisoned(b.data, b.size)) {
    __asan_describe_address(bad);
    mismatch("block %p of %u bytes reaches unaddressable memory at %p", static_cast<void*>(b.data),
             b.size, bad);
  }
#else
  (void)b;
#endif
}

// Locals, not b's fields: a store through data could otherwise change them,
// and the loops would reload them on every word instead of vectorizing.
UNCHECKED_WORDS void fillWords(const ModelBlock& b) {
  unsigned char* const data = b.data;
  const std::size_t size = b.size;
  std::uint64_t word = contentBase(b.seed, reinterpret_cast<std::uintptr_t>(data));
  std::size_t off = 0;
  for (; off + 8 <= size; off += 8, word += kContentStep) {
    std::memcpy(data + off, &word, 8);
  }
  for (std::size_t i = 0; off + i < size; ++i)
    data[off + i] = static_cast<unsigned char>(word >> (8 * i));
}

void fill(const ModelBlock& b) {
  requireAddressable(b);
  fillWords(b);
}

void verifyHeader(const ModelBlock& b) {
  const BlockHeader h = BlockHeader::load(b.data - BlockHeader::kBytes);
  const std::uint32_t gross = b.size + BlockHeader::kBytes;
  if (b.pooled) {
    EXPECT_MODEL(h.pooled() && h.pooledGrossSize() == gross && (h.word & 1u) == 0 &&
                     h.poolIndex() < static_cast<unsigned>(kPoolsPerClass),
                 "pooled header %#x for gross size %u", h.word, gross);
  } else {
    EXPECT_MODEL(h.word == BlockHeader::heapBlock(gross).word, "heap header %#x for gross size %u",
                 h.word, gross);
  }
  EXPECT_MODEL(getSizeOfAllocation(b.data) == static_cast<int>(b.size),
               "getSizeOfAllocation %d for %u", getSizeOfAllocation(b.data), b.size);
}

// Offset of the first 8-byte group that differs, or size when intact. Whole
// runs of words are compared at once; only a run that differs is searched.
UNCHECKED_WORDS std::size_t firstDamageWords(const ModelBlock& b) {
  constexpr std::size_t kRun = 256;  // bytes
  const unsigned char* const data = b.data;
  const std::size_t size = b.size;
  const std::uint64_t base = contentBase(b.seed, reinterpret_cast<std::uintptr_t>(data));
  std::size_t off = 0;
  for (; off + kRun <= size; off += kRun) {
    std::uint64_t differs = 0;
    std::uint64_t expected = base + off / 8 * kContentStep;
    for (std::size_t i = 0; i < kRun; i += 8, expected += kContentStep) {
      std::uint64_t got = 0;
      std::memcpy(&got, data + off + i, 8);
      differs |= got ^ expected;
    }
    if (differs != 0) break;
  }
  for (; off + 8 <= size; off += 8) {
    std::uint64_t got = 0;
    std::memcpy(&got, data + off, 8);
    if (got != base + off / 8 * kContentStep) return off;
  }
  const std::uint64_t word = base + off / 8 * kContentStep;
  for (std::size_t i = 0; off + i < size; ++i) {
    if (data[off + i] != static_cast<unsigned char>(word >> (8 * i))) return off;
  }
  return size;
}

void verifyBlock(const ModelBlock& b) {
  requireAddressable(b);
  const std::size_t bad = firstDamageWords(b);
  EXPECT_MODEL(bad == b.size, "block %p of %u bytes damaged at %zu", static_cast<void*>(b.data),
               b.size, bad);
  verifyHeader(b);
}

// --- registries ----------------------------------------------------------------

struct ModelRecord {
  std::string name;  // as stored: at most 256 characters
  std::int32_t peakBytes = 0, peakNumAllocs = 0, numAllocs = 0, bytes = 0, minBlock = 0,
               maxBlock = 0;
};

std::int32_t wrapAdd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

void modelCountIn(ModelRecord& r, std::int32_t size) {
  r.numAllocs = wrapAdd(r.numAllocs, 1);
  r.bytes = wrapAdd(r.bytes, size);
  if (size >= 0) {
    if (size < r.minBlock || r.peakBytes == 0) r.minBlock = size;
    if (size > r.maxBlock) r.maxBlock = size;
  }
  r.peakNumAllocs = std::max(r.peakNumAllocs, r.numAllocs);
  r.peakBytes = std::max(r.peakBytes, r.bytes);
}

void modelCountOut(ModelRecord& r, std::int32_t size) {
  r.numAllocs = wrapAdd(r.numAllocs, -1);
  r.bytes = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.bytes) -
                                      static_cast<std::uint32_t>(size));
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

struct ModelRegistry {
  IdentifierRegistry* real;
  std::vector<ModelRecord> records;

  int registerName(const std::string& name) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (sameIgnoringCase(records[i].name, name)) return static_cast<int>(i);
    }
    if (records.size() == static_cast<std::size_t>(maxIdentifiers)) {
      records[0].name = "ERROR. TOO MANY IDENTIFIERS";
      return 0;
    }
    ModelRecord r;
    r.name = name.substr(0, kIdentifierNameLength);
    records.push_back(r);
    return static_cast<int>(records.size() - 1);
  }
  ModelRecord* at(int index) {
    return index >= 0 && index < static_cast<int>(records.size()) ? &records[index] : nullptr;
  }
  void verify(const char* which) const {
    EXPECT_MODEL(real->recordCount == static_cast<int>(records.size()), "%s: %d records, model %zu",
                 which, real->recordCount, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const IdentifierRecord& r = *real->records[i];
      const ModelRecord& m = records[i];
      EXPECT_MODEL(m.name == r.name && m.peakBytes == r.peakBytes &&
                       m.peakNumAllocs == r.peakNumAllocs && m.numAllocs == r.numAllocs &&
                       m.bytes == r.bytes && m.minBlock == r.minBlock && m.maxBlock == r.maxBlock,
                   "%s record %zu '%s': got %d %d %d %d %d %d, model '%s' %d %d %d %d %d %d", which,
                   i, r.name, r.peakBytes, r.peakNumAllocs, r.numAllocs, r.bytes, r.minBlock,
                   r.maxBlock, m.name.c_str(), m.peakBytes, m.peakNumAllocs, m.numAllocs, m.bytes,
                   m.minBlock, m.maxBlock);
    }
  }
};

// Appends value with '.' between groups of three digits. By hand: the
// sanitizer's check of every formatted print costs more than the digits.
void appendGrouped(std::string& out, std::int32_t value) {
  const std::int64_t v = value;
  std::uint64_t magnitude = static_cast<std::uint64_t>(v < 0 ? -v : v);
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (v < 0) out += '-';
  for (int i = n - 1; i >= 0; --i) {
    out += digits[i];
    if (i > 0 && i % 3 == 0) out += '.';
  }
}

// The report has no second sort key, so records with equal bytes may come in
// any order: compare the first line, the set of lines, and their order by bytes.
// Built with few allocations: under the address sanitizer each one costs more
// than the comparison it serves.
void verifyReport(const char* text, const ModelRegistry& model, const char* emptyText) {
  if (model.records.empty()) {
    EXPECT_MODEL(std::strcmp(text, emptyText) == 0, "empty report '%s'", text);
    return;
  }
  std::uint32_t total = 0;
  std::vector<std::pair<std::uint32_t, std::string>> expected;
  expected.reserve(model.records.size());
  for (std::size_t i = 0; i < model.records.size(); ++i) {
    const ModelRecord& r = model.records[i];
    total += static_cast<std::uint32_t>(r.bytes);
    if (r.numAllocs == 0 || r.bytes == 0) continue;
    std::string line;
    line.reserve(128 + r.name.size());
    const std::pair<const char*, std::int32_t> fields[] = {
        {"Bytes:", r.bytes},        {"(", r.peakBytes},           {") MinBlock:", r.minBlock},
        {" MaxBlock:", r.maxBlock}, {" NumAllocs:", r.numAllocs}, {"(", r.peakNumAllocs}};
    for (const auto& [label, value] : fields) {
      line += label;
      appendGrouped(line, value);
    }
    line += ")  ";
    line += r.name;
    line += "  [";
    line += std::to_string(i);
    line += "]\n";
    expected.emplace_back(static_cast<std::uint32_t>(r.bytes), std::move(line));
  }
  const std::string first = "Total bytes allocated:" + std::to_string(total) + "\n";
  const std::string_view got = text;
  EXPECT_MODEL(got.substr(0, first.size()) == first, "report starts '%.60s', model '%s'", text,
               first.c_str());
  std::size_t pos = first.size();
  std::size_t lines = 0;
  std::uint32_t previous = UINT32_MAX;
  while (pos < got.size()) {
    const std::size_t end = got.find('\n', pos);
    EXPECT_MODEL(end != std::string_view::npos, "report line without end: '%s'", text + pos);
    const std::string_view line = got.substr(pos, end + 1 - pos);
    ++lines;
    auto found = std::find_if(expected.begin(), expected.end(),
                              [&line](const auto& e) { return e.second == line; });
    EXPECT_MODEL(found != expected.end(), "report line not in model: '%.*s'",
                 static_cast<int>(line.size()), line.data());
    EXPECT_MODEL(found->first <= previous, "report out of order at '%.*s' in:\n%s",
                 static_cast<int>(line.size()), line.data(), text);
    previous = found->first;
    expected.erase(found);
    pos = end + 1;
  }
  EXPECT_MODEL(expected.empty(), "report has %zu lines, model %zu more: '%s'", lines,
               expected.size(), expected.front().second.c_str());
}

// --- trace stack -----------------------------------------------------------------

struct ModelTraceStack {
  TraceStackEntry levels[kTraceStackLevels];
  std::int32_t top = -1;

  void reset() {
    for (TraceStackEntry& e : levels) e = TraceStackEntry{-1, 0};
    top = -1;
  }
  void verify() const {
    EXPECT_MODEL(traceStackTop == top, "trace stack top %d, model %d", traceStackTop, top);
    for (int i = 0; i <= top; ++i) {
      EXPECT_MODEL(
          traceStack[i].identifierIndex == levels[i].identifierIndex &&
              (levels[i].identifierIndex == -1 || traceStack[i].threadId == levels[i].threadId),
          "trace level %d: %d/%u, model %d/%u", i, traceStack[i].identifierIndex,
          traceStack[i].threadId, levels[i].identifierIndex, levels[i].threadId);
    }
  }
};

// --- histogram -------------------------------------------------------------------

// Only the buckets an input touched: a bucket that is absent is one whose
// peak and current are both zero, so every sweep of the library's 10,000
// buckets is a walk over a few entries here.
struct ModelHistogram {
  // By size, sorted: a few entries, so a vector beats a tree's allocations.
  std::vector<std::pair<std::uint32_t, HistogramCounter>> buckets;
  HistogramCounter large;
  HistogramCounter bytes;
  bool active;
  std::vector<std::uint32_t> recorded;  // sizes to take back later

  void reset() {
    buckets.clear();
    large = bytes = HistogramCounter{0, 0};
    active = false;
    recorded.clear();
  }
  static void raise(HistogramCounter& c) { c.peak = std::max(c.peak, c.current); }
  void allocate(std::uint32_t size) {
    if (!active) {
      active = true;
      buckets.clear();
    }
    bytes.current += size;
    raise(bytes);
    HistogramCounter& c = size >= histogramBucketCount ? large : bucket(size);
    ++c.current;
    raise(c);
  }
  void release(std::uint32_t size) {
    if (!active) return;
    bytes.current -= size;
    if (size >= histogramBucketCount) {
      if (large.current != 0) --large.current;
      return;
    }
    HistogramCounter& c = bucket(size);
    if (c.current != 0) --c.current;
  }
  // The bucket of a size under the limit, made zero when not there yet.
  HistogramCounter& bucket(std::uint32_t size) {
    auto at =
        std::lower_bound(buckets.begin(), buckets.end(), size,
                         [](const auto& entry, std::uint32_t key) { return entry.first < key; });
    if (at == buckets.end() || at->first != size) at = buckets.insert(at, {size, {0, 0}});
    return at->second;
  }
  void clearPeaks() {
    for (auto& [size, c] : buckets) c.peak = 0;
  }
  void clearCurrent() {
    for (auto& [size, c] : buckets) c.current = 0;
  }
  void clearAll() {
    if (active) buckets.clear();
  }
  void setPeaksToCurrent() {
    for (auto& [size, c] : buckets) c.peak = c.current;
  }
  std::string dump() const {
    std::string out;
    out.reserve(128 + 40 * buckets.size());
    auto number = [&out](std::uint32_t value) {
      char digits[16];
      out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    out += "Allocations greater than 10000 bytes\nCurrent:";
    number(large.current);
    out += " Peak:";
    number(large.peak);
    out += "\nTotal bytes allocated. Current:";
    number(bytes.current);
    out += " Peak:";
    number(bytes.peak);
    out += "\n\n";
    for (const auto& [size, c] : buckets) {
      if (c.current != 0) {
        out += "Size:";
        number(size);
        out += " Current:";
        number(c.current);
        out += " Peak:";
        number(c.peak);
        out += '\n';
      }
    }
    out += "\nBlocks where current is zero\n\n";
    for (const auto& [size, c] : buckets) {
      if (c.current == 0 && c.peak != 0) {
        out += "Size:";
        number(size);
        out += " Peak:";
        number(c.peak);
        out += '\n';
      }
    }
    return out;
  }
};

// A report file the library writes and the harness reads back. It lives in
// memory where there is such a file system, and stays between inputs with
// its folder removed at exit: creating, opening and removing a file per
// report cost more than the rest of an input. The library rewrites it in
// place (truncating), so one descriptor kept open reads every version.
class ScratchFile {
 public:
  explicit ScratchFile(const char* name) : path_(folder() + "/" + name) {
    paths().push_back(path_);
  }
  const char* path() const { return path_.c_str(); }

  // The whole file, or "<none>" when there is no file.
  std::string read() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR);
    if (fd_ < 0) return "<none>";
    std::string content;
    char chunk[16384];
    ssize_t n = 0;
    // A short read of a regular file is its end.
    do {
      n = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(content.size()));
      if (n > 0) content.append(chunk, static_cast<std::size_t>(n));
    } while (n == static_cast<ssize_t>(sizeof chunk));
    return content;
  }
  // Replaces the content in place, as the library does.
  void write(std::string_view text) {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_MODEL(
        fd_ >= 0 &&
            ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
            ::ftruncate(fd_, static_cast<off_t>(text.size())) == 0,
        "cannot write %s", path_.c_str());
  }
  void remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::remove(path_.c_str());
  }

 private:
  // Neither is destroyed at exit, so both outlast the clean-up there.
  static std::vector<std::string>& paths() {
    static auto* const all = new std::vector<std::string>();
    return *all;
  }
  static const std::string& folder() {
    static const std::string* const made = [] {
      for (const char* templ : {"/dev/shm/memorydll-fuzz-XXXXXX", "/tmp/memorydll-fuzz-XXXXXX"}) {
        std::string dir = templ;
        if (mkdtemp(dir.data()) != nullptr) {
          std::atexit([] {
            for (const std::string& path : paths()) std::remove(path.c_str());
            ::rmdir(folder().c_str());
          });
          return new std::string(dir);
        }
      }
      mismatch("no scratch folder for the report files");
    }();
    return *made;
  }

  std::string path_;
  int fd_ = -1;
};

const char* const kNames[] = {"textures", "Sound/Ambient", "mesh",     "100%_done",
                              "ai",       "physics",       "ui/fonts", "net"};
constexpr int kNameCount = sizeof kNames / sizeof kNames[0];
constexpr int kCaches = 12;

std::string chooseName(Input& in) {
  const std::uint8_t b = in.byte();
  if (b == 0xFF) {
    return std::string(300, 'L');  // stored as its first 256; never found again
  }
  std::string name = kNames[b % kNameCount];
  // Same name, other letter case: must find the same record.
  if (b & 0x80) {
    for (char& c : name) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  return name;
}

// Caches the caller holds: registered ones, and a few it should not hold.
std::int32_t chooseCacheOverride(Input& in) {
  static const std::int32_t odd[] = {-2, 2048, 5, 40, 0x7FFFFFFF};
  return odd[in.byte() % 5];
}

// A class's pools as far as a release or a take changes them: each pool's
// free-list head and carve point, in order.
using PoolsState = std::vector<std::pair<const void*, const void*>>;

void readPoolsState(int c, PoolsState& out) {
  out.clear();
  for (const ChunkPool* pool = ChunkPools::groups[c].first; pool != nullptr; pool = pool->next) {
    out.emplace_back(pool->freeList, pool->carveNext);
  }
}

struct Session {
  std::vector<ModelBlock> blocks;
  // Storage of the live blocks, header included, by start address: a new
  // block must fall in a gap. Sorted, so the check is a search, not a scan.
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> live;  // begin, end
  void* lastFreed[kLargestTableGrossSize + 1] = {};             // per class value
  ModelRegistry resources{&resourceIdentifierRegistry, {}};
  ModelRegistry traces{&traceIdentifierRegistry, {}};
  int resourceCaches[kCaches];
  int traceCaches[kCaches];
  ModelTraceStack stack;
  ModelHistogram histogram;
  std::vector<std::pair<int, std::int32_t>> traceRefs;  // reference, size
  // Live pooled chunks by class: the library's count before the input, and
  // the input's own blocks.
  const std::int32_t* liveAtStart = nullptr;
  std::int32_t pooledByClass[kClassCapacity] = {};
  bool classUsed[kClassCapacity] = {};  // the input took or released a block of it
  PoolsState poolsAtStart[kClassCapacity];
  std::uint32_t mainId = 0;
  std::uint32_t workerId = 0;
  std::uint32_t nextSeed = 1;

  // Back to the state of a new session, keeping what the containers hold in
  // reserve: growing them anew for every input cost dozens of allocations.
  void clear() {
    blocks.clear();
    live.clear();
    std::fill(std::begin(lastFreed), std::end(lastFreed), nullptr);
    resources.records.clear();
    traces.records.clear();
    traceRefs.clear();
    std::fill(std::begin(pooledByClass), std::end(pooledByClass), 0);
    std::fill(std::begin(classUsed), std::end(classUsed), false);
    nextSeed = 1;
  }
};

// A class's live count walks its pools' free lists, which grow long over a
// campaign: the end of an input checks every class, a check during the input
// one class.
void verifyLiveChunks(const Session& s, int c, const char* when) {
  const std::int32_t live = ChunkPools::groups[c].liveChunks();
  const std::int32_t model = s.liveAtStart[c] + s.pooledByClass[c];
  EXPECT_MODEL(live == model, "class %d: %d pooled chunks live %s, model %d", c, live, when, model);
}

int classIndexOf(std::uint32_t gross) {
  return static_cast<int>(ChunkPools::groupByGrossSize[gross] - ChunkPools::groups);
}

int classValueOf(std::uint32_t gross) {
  for (int c = 0; sizeClassTable[c] != -1; ++c) {
    if (gross <= static_cast<std::uint32_t>(sizeClassTable[c])) return sizeClassTable[c];
  }
  return -1;
}

std::uint32_t chooseSize(Input& in) {
  const std::uint8_t b = in.byte();
  if (b < 170) return b % 85;  // every pooled size, zero included
  if (b < 240) return 85 + in.u16() % 1200;
  return in.u32() % (1u << 16);
}

void allocateBlock(Session& s, Input& in, bool onWorker) {
  const std::uint32_t size = chooseSize(in);
  void* p = nullptr;
  if (onWorker) {
    worker().run([&] { p = zm_malloc(size, 0); });
  } else {
    p = zm_malloc(size, 0);
  }
  EXPECT_MODEL(p != nullptr, "zm_malloc(%u) returned null", size);
  const std::uint32_t effective = size == 0 ? 1 : size;
  const bool pooled = !onWorker && effective <= kLargestPooledSize;
  if (pooled) {
    // A class with one pool hands back the chunk released last.
    const int cls = classValueOf(effective + BlockHeader::kBytes);
    const PoolGroup* group = ChunkPools::groupByGrossSize[effective + BlockHeader::kBytes];
    void* expected = s.lastFreed[cls];
    if (expected != nullptr && group->first->next == nullptr) {
      EXPECT_MODEL(static_cast<char*>(p) - BlockHeader::kBytes == expected,
                   "class %d handed out %p, not the chunk released last %p", cls, p, expected);
    }
    s.lastFreed[cls] = nullptr;
    const int c = classIndexOf(effective + BlockHeader::kBytes);
    ++s.pooledByClass[c];
    s.classUsed[c] = true;
  }
  ModelBlock b{static_cast<unsigned char*>(p), effective, s.nextSeed++, pooled};
  // Header included: it belongs to the block as much as its data.
  const auto begin = reinterpret_cast<std::uintptr_t>(b.data) - BlockHeader::kBytes;
  const auto end = begin + BlockHeader::kBytes + b.size;
  auto next = std::lower_bound(s.live.begin(), s.live.end(), std::make_pair(begin, begin));
  const bool clearOfNext = next == s.live.end() || end <= next->first;
  const bool clearOfPrevious = next == s.live.begin() || std::prev(next)->second <= begin;
  EXPECT_MODEL(clearOfNext && clearOfPrevious, "block %p+%u overlaps a live block", p, b.size);
  s.live.insert(next, {begin, end});
  verifyHeader(b);
  fill(b);
  s.blocks.push_back(b);
}

void releaseBlock(Session& s, std::size_t i, bool onWorker) {
  ModelBlock b = s.blocks[i];
  verifyBlock(b);
  s.blocks[i] = s.blocks.back();
  s.blocks.pop_back();
  const auto begin = reinterpret_cast<std::uintptr_t>(b.data) - BlockHeader::kBytes;
  s.live.erase(std::lower_bound(s.live.begin(), s.live.end(), std::make_pair(begin, begin)));
  if (onWorker && !b.pooled) {
    worker().run([&] { zm_free(b.data); });
  } else {
    zm_free(b.data);
  }
  if (b.pooled) {
    s.lastFreed[classValueOf(b.size + BlockHeader::kBytes)] = b.data - BlockHeader::kBytes;
    const int c = classIndexOf(b.size + BlockHeader::kBytes);
    --s.pooledByClass[c];
    s.classUsed[c] = true;
  }
}

void resourceOp(Session& s, Input& in) {
  const std::uint8_t b = in.byte();
  const int slot = b % kCaches;
  const bool free = (b & 0x10) != 0;
  const std::string name = chooseName(in);
  const auto size = static_cast<std::int32_t>(in.byte() & 0x80 ? in.u32() : in.u16() % 5000);
  if ((b & 0x60) == 0x60) s.resourceCaches[slot] = chooseCacheOverride(in);
  int& cache = s.resourceCaches[slot];
  int expectedCache = cache;
  if (expectedCache == -1) expectedCache = s.resources.registerName(name);
  if (ModelRecord* r = s.resources.at(expectedCache)) {
    free ? modelCountOut(*r, size) : modelCountIn(*r, size);
  }
  if (free) {
    resourceTraceFree(cache, name.c_str(), size);
  } else {
    resourceTraceAllocate(cache, name.c_str(), size);
  }
  EXPECT_MODEL(cache == expectedCache, "resource cache %d, model %d", cache, expectedCache);
  s.resources.verify("resource");
}

void traceOp(Session& s, Input& in) {
  const std::uint8_t b = in.byte();
  const bool onWorker = (b & 0x80) != 0;
  const std::uint32_t caller = onWorker ? s.workerId : s.mainId;
  auto call = [&](const std::function<void()>& f) { onWorker ? worker().run(f) : f(); };
  ModelTraceStack& m = s.stack;
  switch (b % 6) {
    case 0:
    case 1: {  // push
      const int slot = in.byte() % kCaches;
      const std::string name = chooseName(in);
      if (b & 0x40) s.traceCaches[slot] = chooseCacheOverride(in);
      int& cache = s.traceCaches[slot];
      int expectedCache = cache;
      if (m.top < kTraceStackLevels - 1) {
        if (expectedCache == -1) expectedCache = s.traces.registerName(name);
        if (expectedCache >= 0 && expectedCache < maxIdentifiers) {
          ++m.top;
          m.levels[m.top] = TraceStackEntry{expectedCache, caller};
        }
      }
      call([&] { pushTraceIdentifier(cache, name.c_str()); });
      EXPECT_MODEL(cache == expectedCache, "trace cache %d, model %d", cache, expectedCache);
      break;
    }
    case 2: {  // pop: usually the top's own identifier, sometimes another
      int id = m.top >= 0 ? m.levels[m.top].identifierIndex : -1;
      if (in.byte() & 1) id = static_cast<int>(in.byte() % 8) - 1;
      if (m.top < 0) {
        m.top = 0;
      } else if (m.levels[m.top].identifierIndex == id && m.levels[m.top].threadId == caller) {
        m.levels[m.top].identifierIndex = -1;
        --m.top;
      }
      call([&] { popTraceIdentifier(id); });
      break;
    }
    case 3: {  // charge an allocation
      const auto size = static_cast<std::int32_t>(in.byte() & 0x80 ? in.u32() : in.u16() % 3000);
      int expected = 0;
      if (m.top >= 0) {
        const int index = m.levels[m.top].identifierIndex;
        if (ModelRecord* r = s.traces.at(index)) {
          modelCountIn(*r, size);
          expected = index + 1;
        }
      }
      int got = -7;
      call([&] { got = memoryTraceAllocate(size); });
      EXPECT_MODEL(got == expected, "memoryTraceAllocate %d, model %d", got, expected);
      if (got > 0) s.traceRefs.emplace_back(got, size);
      break;
    }
    case 4: {  // take one back, or a reference that charges nothing
      int ref = 0;
      std::int32_t size = 0;
      if (!s.traceRefs.empty() && (in.byte() & 3) != 0) {
        const std::size_t i = in.byte() % s.traceRefs.size();
        ref = s.traceRefs[i].first;
        size = s.traceRefs[i].second;
        s.traceRefs.erase(s.traceRefs.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ref = -static_cast<int>(in.byte() % 3);  // 0, -1, -2
        size = 77;
      }
      if (ModelRecord* r = ref > 0 ? s.traces.at(ref - 1) : nullptr) modelCountOut(*r, size);
      call([&] { memoryTraceFree(ref, size); });
      break;
    }
    default: {
      int expected = -1;
      if (m.top != -1 && m.levels[m.top].threadId == caller) {
        expected = m.levels[m.top].identifierIndex;
      }
      int got = -7;
      call([&] { got = currentTraceIdentifier(); });
      EXPECT_MODEL(got == expected, "currentTraceIdentifier %d, model %d", got, expected);
      break;
    }
  }
  m.verify();
  s.traces.verify("trace");
}

void reportOp(Session& s, Input& in) {
  switch (in.byte() % 3) {
    case 0:
      verifyReport(resourceIdentifierReport(), s.resources, "no resources found");
      break;
    case 1:
      verifyReport(traceIdentifierReport(), s.traces, "no traces found");
      break;
    default: {
      // The file holds the text exactly, '%' included. Each write replaces the
      // last one's, so the file stays: creating and removing it per report
      // cost more than the rest of the input.
      static ScratchFile file("trace-report.txt");
      writeTraceIdentifierReport(file.path());
      const std::string content = file.read();
      verifyReport(content.c_str(), s.traces, "no traces found");
      break;
    }
  }
}

std::uint32_t chooseHistogramSize(Input& in) {
  const std::uint8_t b = in.byte();
  if (b < 200) return in.u16() % 40;     // few buckets, so counts pile up
  if (b < 240) return in.u16() % 12000;  // up to past the large-block limit
  return in.u32();
}

void histogramOp(Session& s, Input& in) {
  const std::uint8_t b = in.byte();
  ModelHistogram& m = s.histogram;
  std::function<void()> call;
  ScratchFile* dumped = nullptr;
  static std::string onDisk = "<none>";  // what the dump's file holds
  switch (b % 9) {
    case 0:
    case 1: {
      const std::uint32_t size = chooseHistogramSize(in);
      m.allocate(size);
      m.recorded.push_back(size);
      call = [size] { histogramAllocate(size); };
      break;
    }
    case 2: {  // take back a recorded size, or one never recorded
      std::uint32_t size = 0;
      if (!m.recorded.empty() && (in.byte() & 3) != 0) {
        const std::size_t i = in.byte() % m.recorded.size();
        size = m.recorded[i];
        m.recorded.erase(m.recorded.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        size = chooseHistogramSize(in);
      }
      m.release(size);
      call = [size] { histogramFree(size); };
      break;
    }
    case 3:
      m.clearPeaks();
      call = [] { histogramClearPeaks(); };
      break;
    case 4:
      m.clearCurrent();
      call = [] { histogramClearCurrent(); };
      break;
    case 5:
      m.clearAll();
      call = [] { histogramClearAll(); };
      break;
    case 6:
      m.setPeaksToCurrent();
      call = [] { histogramSetPeaksToCurrent(); };
      break;
    default: {
      // While nothing was ever recorded no file is written, so whatever was
      // there stays: the last dump of an earlier input, none, or a stale text
      // put there now.
      static ScratchFile file("histogram.txt");
      const std::uint8_t how = in.byte();
      if (how & 1) {
        file.write("stale");
        onDisk = "stale";
      } else if ((how & 2) && onDisk != "<none>" && !m.active) {
        // Only an inactive histogram must leave a missing file missing; that
        // an active one creates it, the first dump of every process shows.
        file.remove();
        onDisk = "<none>";
      }
      call = [] { histogramDumpToFile(file.path()); };
      dumped = &file;
      break;
    }
  }
  std::uint32_t current = 0;
  std::uint32_t peak = 0;
  // One hand-over for the operation and the reading after it.
  const std::function<void()> callAndRead = [&] {
    if (call) call();
    current = histogramCurrentUsedMemory();
    peak = histogramPeakUsedMemory();
  };
  (b & 0x80) ? worker().run(callAndRead) : callAndRead();
  if (dumped != nullptr) {
    if (m.active) onDisk = m.dump();
    const std::string got = dumped->read();
    EXPECT_MODEL(got == onDisk, "histogram dump differs:\n%s\nmodel:\n%s", got.c_str(),
                 onDisk.c_str());
  }
  EXPECT_MODEL(current == m.bytes.current && peak == m.bytes.peak,
               "histogram bytes %u/%u, model %u/%u", current, peak, m.bytes.current, m.bytes.peak);
}

void startSession(Session& s) {
  discardIdentifierRecords(resourceIdentifierRegistry);
  discardIdentifierRecords(traceIdentifierRegistry);
  // As at load: every level empty and no thread recorded in any.
  for (TraceStackEntry& level : traceStack) level = TraceStackEntry{-1, 0};
  traceStackTop = -1;
  s.stack.reset();
  histogramResetForTests();
  s.histogram.reset();
  for (int& c : s.resourceCaches) c = -1;
  for (int& c : s.traceCaches) c = -1;
  // Counted once: every input's end checks that it left the counts as it
  // found them.
  static const auto* const liveAtStart = [] {
    auto* live = new std::int32_t[kClassCapacity]();
    for (int c = 0; c < ChunkPools::classCount; ++c) live[c] = ChunkPools::groups[c].liveChunks();
    return live;
  }();
  s.liveAtStart = liveAtStart;
  for (int c = 0; c < ChunkPools::classCount; ++c) readPoolsState(c, s.poolsAtStart[c]);
  s.mainId = vesk::orl::os::currentThreadId();
  static const std::uint32_t workerId = worker().id();  // one worker for the process
  s.workerId = workerId;
}

void endSession(Session& s) {
  while (!s.blocks.empty()) releaseBlock(s, s.blocks.size() - 1, false);
  // Every class the input used is counted. Another class is counted only if
  // one of its pools changed: the input took and released nothing there, so
  // any take or release in it is the library's error, and it moves a pool's
  // free-list head or carve point. The pools never return chunks, so a long
  // campaign's free lists grow, and counting every class made the end of an
  // input a quarter of its time.
  static PoolsState now;
  for (int c = 0; c < ChunkPools::classCount; ++c) {
    if (!s.classUsed[c]) {
      readPoolsState(c, now);
      if (now == s.poolsAtStart[c]) continue;
    }
    verifyLiveChunks(s, c, "at the end");
  }
  // What the input registered goes with it, so that the fuzzer's leak check,
  // which runs an input again whenever it leaves allocations behind, only
  // runs when something really leaked.
  discardIdentifierRecords(resourceIdentifierRegistry);
  discardIdentifierRecords(traceIdentifierRegistry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Session& s = *new Session();  // lives for the process, like the fuzzer
  startSession(s);
  Input in(data, size);
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    switch (op % 13) {
      case 0:
      case 1:
        allocateBlock(s, in, false);
        break;
      case 2:
        allocateBlock(s, in, true);
        break;
      case 3:
      case 4:
        if (!s.blocks.empty()) {
          const std::uint8_t b = in.byte();
          releaseBlock(s, b % s.blocks.size(), (b & 0x80) != 0);
        }
        break;
      case 5:
        if (!s.blocks.empty()) verifyBlock(s.blocks[in.byte() % s.blocks.size()]);
        break;
      case 6:
        if (!s.blocks.empty()) {
          ModelBlock& b = s.blocks[in.byte() % s.blocks.size()];
          verifyBlock(b);
          b.seed = s.nextSeed++;
          fill(b);
        }
        break;
      case 7:
        resourceOp(s, in);
        break;
      case 8:
      case 9:
        traceOp(s, in);
        break;
      case 10:
        reportOp(s, in);
        break;
      case 12:
        histogramOp(s, in);
        break;
      default:  // 11
        verifyLiveChunks(s, in.byte() % ChunkPools::classCount, "during the input");
        break;
    }
  }
  endSession(s);
  // Now, not at the next start: the fuzzer takes an input that allocates more
  // than it frees for a leak and runs it again under the leak checker.
  s.clear();
  return 0;
}
