// A small host that takes its memory from MemoryDll the way a frame-driven
// application does: it loads the library by path, resolves the exports by
// name, and runs a frame loop on the loading thread with three worker threads
// beside it. Every block is checked on the way back: its header names the
// allocator that should have served it, the size query answers what was asked,
// and the bytes written into it are still there (so no two live blocks
// overlap). Any mismatch makes the exit status non-zero.
//
//   memorydll_demo_host [library-path] [--frames N] [--fps N] [--leak N]
//
// --fps paces the frames (at most N a second), so that a tracking build's
// snapshots can be watched while it runs; --leak keeps N texture tiles of
// the loading thread alive on purpose, so that a tracking build's leak
// report has something to find.
#include <dlfcn.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "memory/MemoryDll.h"

#ifndef MEMORYDLL_DEMO_LIBRARY
#define MEMORYDLL_DEMO_LIBRARY "libMemoryDll.so.1"
#endif

namespace {

namespace md = vesk::orl::memory;

// The 4 bytes in front of a block. A library built with its tool hooks tells
// AddressSanitizer that they are not the host's, so a host that reads them
// under the sanitizer does it where the sanitizer does not look.
#if defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize_address, noinline))
#endif
std::uint32_t
readHeader(const unsigned char* block) {
  typedef std::uint32_t __attribute__((may_alias, aligned(1))) Word;
  return *reinterpret_cast<const Word*>(block - 4);
}

// The exports the host uses, typed from the public header and bound by name.
struct Exports {
  decltype(&md::zm_malloc) zmMalloc = nullptr;
  decltype(&md::zm_free) zmFree = nullptr;
  decltype(&md::getSizeOfAllocation) getSizeOfAllocation = nullptr;
  decltype(&md::getStatus) getStatus = nullptr;
  decltype(&md::nextVisualFrame) nextVisualFrame = nullptr;
  decltype(&md::nextPhysicFrame) nextPhysicFrame = nullptr;
};

template <typename Fn>
bool bind(void* library, const char* symbol, Fn& out) {
  void* address = dlsym(library, symbol);
  if (address == nullptr) {
    std::fprintf(stderr, "demo: export %s not found: %s\n", symbol, dlerror());
    return false;
  }
  out = reinterpret_cast<Fn>(address);
  return true;
}

bool bindAll(void* library, Exports& e) {
  // Itanium-mangled names of the vesk::orl::memory functions.
  return bind(library, "_ZN4vesk3orl6memory9zm_mallocEji", e.zmMalloc) &&
         bind(library, "_ZN4vesk3orl6memory7zm_freeEPv", e.zmFree) &&
         bind(library, "_ZN4vesk3orl6memory19getSizeOfAllocationEPv", e.getSizeOfAllocation) &&
         bind(library, "_ZN4vesk3orl6memory9getStatusEPKc", e.getStatus) &&
         bind(library, "_ZN4vesk3orl6memory15nextVisualFrameEv", e.nextVisualFrame) &&
         bind(library, "_ZN4vesk3orl6memory15nextPhysicFrameEv", e.nextPhysicFrame);
}

constexpr unsigned kLargestPooled = 84;  // bigger requests always go to the heap
constexpr unsigned kLargestLarge = 4096;
constexpr int kWorkers = 3;

// Deterministic, so a failing run can be repeated exactly.
struct Rng {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  }
  unsigned between(unsigned lo, unsigned hi) { return lo + next() % (hi - lo + 1); }
};

struct Live {
  unsigned char* block;
  unsigned size;
  unsigned char fill;
  int releaseFrame;
};

struct Tally {
  long pooled = 0;
  long heap = 0;
  long mismatches = 0;
  long checked = 0;
};

class BlockChecker {
 public:
  BlockChecker(const Exports& e, const char* who) : e_(e), who_(who) {}

  const Tally& tally() const { return tally_; }

  // expectPooled: what the header must say, given the size and the thread.
  void allocate(unsigned size, bool expectPooled, int releaseFrame) {
    Tally& t = tally_;
    auto* block = static_cast<unsigned char*>(e_.zmMalloc(size, 0));
    if (block == nullptr) {
      fail(t, "zm_malloc(%u) returned null", size);
      return;
    }
    if (reinterpret_cast<std::uintptr_t>(block) % 4 != 0) {
      fail(t, "block %p for %u bytes is not 4-byte aligned", static_cast<void*>(block), size);
    }
    const std::uint32_t header = readHeader(block);
    const bool pooled = (header & 0x2u) != 0;
    const std::uint32_t gross = pooled ? (header >> 2) & 0x7FFFu : header >> 2;
    pooled ? ++t.pooled : ++t.heap;
    if (pooled != expectPooled) {
      fail(t, "%u bytes served from the %s, expected the %s (header 0x%08x)", size,
           pooled ? "pools" : "heap", expectPooled ? "pools" : "heap", header);
    }
    if ((header & 0x1u) != 0 || gross != size + 4) {
      fail(t, "header 0x%08x of a %u-byte block does not carry gross size %u", header, size,
           size + 4);
    }
    const int reported = e_.getSizeOfAllocation(block);
    if (reported != static_cast<int>(size)) {
      fail(t, "getSizeOfAllocation says %d for a %u-byte block", reported, size);
    }
    ++t.checked;
    const auto fill = static_cast<unsigned char>(serial_++ * 131u + 7u);
    std::memset(block, fill, size);
    live_.push_back({block, size, fill, releaseFrame});
  }

  // Releases the blocks due by `frame` (all of them when frame < 0).
  void release(int frame) {
    Tally& t = tally_;
    std::size_t kept = 0;
    for (Live& l : live_) {
      if (frame >= 0 && l.releaseFrame > frame) {
        live_[kept++] = l;
        continue;
      }
      for (unsigned i = 0; i < l.size; ++i) {
        if (l.block[i] != l.fill) {
          fail(t, "%u-byte block %p changed at byte %u while it was held", l.size,
               static_cast<void*>(l.block), i);
          break;
        }
      }
      e_.zmFree(l.block);
    }
    live_.resize(kept);
  }

 private:
  template <typename... Args>
  void fail(Tally& t, const char* format, Args... args) {
    ++t.mismatches;
    if (t.mismatches <= 10) {
      std::fprintf(stderr, "demo: %s: ", who_);
      std::fprintf(stderr, format, args...);
      std::fputc('\n', stderr);
    }
  }

  const Exports& e_;
  const char* who_;
  Tally tally_;
  std::vector<Live> live_;
  unsigned serial_ = 0;
};

struct Options {
  std::string library = MEMORYDLL_DEMO_LIBRARY;
  int frames = 200;
  int fps = 0;
  int leak = 0;
};

// The leak the tracking build's report should name: a heap block that
// nothing releases, from a function of its own so that its stack says where.
__attribute__((noinline)) void* loadTextureTile(const Exports& e, std::size_t index) {
  void* tile = e.zmMalloc(1024 + 64 * static_cast<unsigned>(index % 8), 0);
  if (tile != nullptr) std::memset(tile, 0x7e, 1024);
  return tile;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      o.frames = std::atoi(argv[++i]);
      if (o.frames <= 0) return false;
    } else if (arg == "--fps" && i + 1 < argc) {
      o.fps = std::atoi(argv[++i]);
      if (o.fps <= 0) return false;
    } else if (arg == "--leak" && i + 1 < argc) {
      o.leak = std::atoi(argv[++i]);
      if (o.leak < 0) return false;
    } else if (!arg.empty() && arg[0] != '-') {
      o.library = arg;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse(argc, argv, opt)) {
    std::fprintf(stderr, "usage: %s [library-path] [--frames N] [--fps N] [--leak N]\n",
                 argv[0]);
    return 2;
  }

  const auto started = std::chrono::steady_clock::now();
  // This thread loads the library, so it is the library's main thread: its
  // small blocks come from the pools and must be released here.
  void* library = dlopen(opt.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "demo: cannot load %s: %s\n", opt.library.c_str(), dlerror());
    return 1;
  }
  Exports e;
  if (!bindAll(library, e)) return 1;

  // The text lives in the library; keep a copy past the unload.
  const char* statusText = e.getStatus(nullptr);
  const std::string status = statusText != nullptr ? statusText : "(null)";
  std::vector<void*> leaked;  // never released: --leak
  BlockChecker small(e, "main thread, small");
  BlockChecker large(e, "main thread, large");
  std::vector<BlockChecker> workers(kWorkers, BlockChecker(e, "worker"));
  {
    std::barrier frameEnd(kWorkers + 1);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&, w] {
        BlockChecker& own = workers[w];
        Rng rng{0x5eedull + static_cast<std::uint64_t>(w)};
        for (int frame = 0; frame < opt.frames; ++frame) {
          // Off the main thread every size goes to the heap, small ones too.
          for (int i = 0; i < 24; ++i) {
            own.allocate(rng.between(1, kLargestLarge), false, frame + int(rng.between(0, 3)));
          }
          own.release(frame);
          frameEnd.arrive_and_wait();
        }
        own.release(-1);
      });
    }

    Rng rng{0xf4a3e5ull};
    const int leakEvery = opt.leak > 0 ? std::max(1, opt.frames / opt.leak) : 0;
    for (int frame = 0; frame < opt.frames; ++frame) {
      if (opt.fps > 0) {
        std::this_thread::sleep_until(started + std::chrono::microseconds(
                                                    1000000LL * frame / opt.fps));
      }
      e.nextVisualFrame();
      if (leakEvery > 0 && frame % leakEvery == 0 && static_cast<int>(leaked.size()) < opt.leak) {
        leaked.push_back(loadTextureTile(e, leaked.size()));
      }
      e.nextPhysicFrame();
      if (frame == 0) {
        // The edges of the two roads.
        for (unsigned size : {1u, kLargestPooled}) small.allocate(size, true, 1);
        for (unsigned size : {kLargestPooled + 1, kLargestLarge}) large.allocate(size, false, 1);
      }
      for (int i = 0; i < 64; ++i) {
        small.allocate(rng.between(1, kLargestPooled), true, frame + int(rng.between(0, 7)));
      }
      for (int i = 0; i < 8; ++i) {
        large.allocate(rng.between(kLargestPooled + 1, kLargestLarge), false,
                       frame + int(rng.between(0, 3)));
      }
      small.release(frame);
      large.release(frame);
      frameEnd.arrive_and_wait();
    }
    for (std::thread& t : threads) t.join();
    small.release(-1);
    large.release(-1);
  }
  // Nothing may reach the library after this.
  dlclose(library);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  const Tally& s = small.tally();
  const Tally& l = large.tally();
  Tally w;
  for (const BlockChecker& c : workers) {
    w.pooled += c.tally().pooled;
    w.heap += c.tally().heap;
    w.mismatches += c.tally().mismatches;
    w.checked += c.tally().checked;
  }
  const long mismatches = s.mismatches + l.mismatches + w.mismatches;
  const bool statusOk =
      statusText != nullptr && (status == "Memory.dll Ver:1.01 Date:2005/01/10 - Final" ||
                                status == "Memory.dll Ver:1.01 Date:2005/01/10 - Tracking");

  std::printf("MemoryDll demo host\n");
  std::printf("  library      %s\n", opt.library.c_str());
  std::printf("  status       %s\n", status.c_str());
  std::printf("  frames       %d, on the loading thread and %d workers\n", opt.frames, kWorkers);
  std::printf("  main, 1..%u B     %7ld blocks: %7ld from the pools, %5ld from the heap\n",
              kLargestPooled, s.checked, s.pooled, s.heap);
  std::printf("  main, %u..%u B  %7ld blocks: %7ld from the pools, %5ld from the heap\n",
              kLargestPooled + 1, kLargestLarge, l.checked, l.pooled, l.heap);
  std::printf("  workers, 1..%u B %7ld blocks: %7ld from the pools, %5ld from the heap\n",
              kLargestLarge, w.checked, w.pooled, w.heap);
  std::printf("  sizes        %ld blocks checked with getSizeOfAllocation, %ld mismatches\n",
              s.checked + l.checked + w.checked, mismatches);
  if (opt.leak > 0) {
    std::printf("  leaked       %zu texture tiles on purpose (--leak), from loadTextureTile\n",
                leaked.size());
  }
  std::printf("  time         %.1f ms (load, frames, unload)\n", ms);
  if (!statusOk) std::fprintf(stderr, "demo: unexpected status text\n");
  const bool ok = statusOk && mismatches == 0;
  std::printf("result: %s\n", ok ? "OK" : "MISMATCH");
  return ok ? 0 : 1;
}
