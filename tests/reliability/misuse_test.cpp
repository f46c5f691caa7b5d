// What a host can get wrong, each tried in a child process against the library
// as built: libMemoryDll.so, loaded by path on the child's first thread, so
// that thread is the loading one. Every case pins one of two outcomes:
//
// - a report: the library's notice line, then its deliberate stop (a store
//   through a null address, seen here as SIGSEGV at 0x0);
// - a crash: the signal, where it hit, and what the runtime heap said first.
//
// A case that went on silently instead says what it found, which fails it.
//
// Under AddressSanitizer the runtime heap is the sanitizer's, so the cases
// that end in the heap expect its diagnosis instead of the C library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "memory/MemoryDll.h"
#include "test_support.h"

namespace {

namespace mem = vesk::orl::memory;
using memtest::headerOf;
using memtest::overwriteHeader;
using memtest::pooledHeader;

#if defined(MEMORYDLL_UNDER_ASAN)
constexpr bool kSanitizerHeap = true;
#else
constexpr bool kSanitizerHeap = false;
#endif

// Exit codes of the child: the fault handler ran, or the case came to its end.
constexpr int kFaulted = 71;
constexpr int kFinished = 0;
// AddressSanitizer's exit code after a report.
constexpr int kSanitizerReport = 1;

struct Library {
  void* handle = nullptr;
  decltype(&mem::zm_malloc) zm_malloc = nullptr;
  decltype(&mem::zm_free) zm_free = nullptr;
  decltype(&mem::getCrashLocation) getCrashLocation = nullptr;

  void open() {
    handle = ::dlopen(MEMORYDLL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
      std::_Exit(2);
    }
    resolve(zm_malloc, "_ZN4vesk3orl6memory9zm_mallocEji");
    resolve(zm_free, "_ZN4vesk3orl6memory7zm_freeEPv");
    resolve(getCrashLocation, "_ZN4vesk3orl6memory16getCrashLocationEv");
  }
  template <typename Fn>
  void resolve(Fn& fn, const char* mangled) {
    void* symbol = ::dlsym(handle, mangled);
    if (symbol == nullptr) {
      std::fprintf(stderr, "dlsym %s: %s\n", mangled, ::dlerror());
      std::_Exit(2);
    }
    std::memcpy(&fn, &symbol, sizeof fn);
  }
};

// What the fault handler compares with; set by the case before the misuse.
Library* faultLibrary = nullptr;
const void* expectedFaultAddress = nullptr;
const void* expectedCrashLocation = nullptr;

void writeText(const char* text) {
  const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// The file name of the module that holds the code at `pc`, without its folder.
const char* moduleOf(const void* pc) {
  Dl_info where;
  if (pc == nullptr || ::dladdr(pc, &where) == 0 || where.dli_fname == nullptr) {
    return "nothing mapped";
  }
  const char* slash = std::strrchr(where.dli_fname, '/');
  return slash != nullptr ? slash + 1 : where.dli_fname;
}

const void* faultingCode(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

// Says what stopped the child and leaves with kFaulted: the signal, the
// faulting address and whether it is the one the case expected, the module
// whose code was running, and the crash location the library holds.
void onFault(int signal, siginfo_t* info, void* context) {
  char text[160];
  if (signal == SIGSEGV || signal == SIGBUS) {
    std::snprintf(text, sizeof text, "[signal %d at %#" PRIxPTR "]", signal,
                  reinterpret_cast<std::uintptr_t>(info->si_addr));
    writeText(text);
    if (expectedFaultAddress != nullptr) {
      writeText(info->si_addr == expectedFaultAddress ? "[at the expected address]"
                                                      : "[at another address]");
    }
  } else {
    std::snprintf(text, sizeof text, "[signal %d]", signal);
    writeText(text);
  }
  std::snprintf(text, sizeof text, "[in %s]", moduleOf(faultingCode(context)));
  writeText(text);
  if (expectedCrashLocation != nullptr && faultLibrary != nullptr &&
      faultLibrary->getCrashLocation != nullptr) {
    writeText(faultLibrary->getCrashLocation() == expectedCrashLocation
                  ? "[crash location: the header]"
                  : "[crash location wrong]");
  }
  writeText("\n");
  ::_exit(kFaulted);
}

void catchFaults() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = &onFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGABRT}) {
    sigaction(signal, &action, nullptr);
  }
}

void say(const char* text) {
  writeText(text);
  writeText("\n");
}

char* bytes(void* block) { return static_cast<char*>(block); }

void storeWord(void* at, std::uint32_t word) { std::memcpy(at, &word, sizeof word); }

// --- the misuses ---------------------------------------------------------------
// Each runs on the loading thread of a freshly loaded library and either ends
// in a fault or says what it found.

void releasedTwice(Library& lib, unsigned size) {
  void* p = lib.zm_malloc(size, 0);
  lib.zm_free(p);
  lib.zm_free(p);
  say("[second release returned]");
}

void pooledReleasedTwice(Library& lib) { releasedTwice(lib, 20); }

// The 4 bytes in front of the pointer are block contents: what they read as
// decides the way the release takes.
void intoPooledBlock(Library& lib) {
  void* p = lib.zm_malloc(40, 0);
  std::memset(p, 0, 40);
  lib.zm_free(bytes(p) + 8);
  say("[release returned]");
}

void intoPooledBlockReadingAsItsHeader(Library& lib) {
  void* p = lib.zm_malloc(40, 0);
  storeWord(bytes(p) + 4, headerOf(p));  // a copy of the block's own header
  lib.zm_free(bytes(p) + 8);
  void* next = lib.zm_malloc(40, 0);
  say(next == bytes(p) + 8 ? "[damage: the next block of the class lies inside a live one]"
                           : "[no damage seen]");
}

// The same in a full pool, whose releases all go the full way.
void intoFullPoolsBlockReadingAsItsHeader(Library& lib) {
  constexpr int kChunksOfClass88 = 1048576 / 88;
  void* p = nullptr;
  for (int i = 0; i < kChunksOfClass88; ++i) {
    p = lib.zm_malloc(84, 0);
  }
  storeWord(bytes(p) + 4, headerOf(p));
  lib.zm_free(bytes(p) + 8);
  void* next = lib.zm_malloc(84, 0);
  say(next == bytes(p) + 8 ? "[damage: the next block of the class lies inside a live one]"
                           : "[no damage seen]");
}

void intoHeapBlock(Library& lib) {
  void* h = lib.zm_malloc(200, 0);
  std::memset(h, 0, 200);
  lib.zm_free(bytes(h) + 16);
  say("[release returned]");
}

void intoHeapBlockReadingAsPooled(Library& lib) {
  void* h = lib.zm_malloc(200, 0);
  std::memset(h, 0, 200);
  void* pooled = lib.zm_malloc(20, 0);  // the class of 24 has its first pool now
  lib.zm_free(pooled);
  storeWord(bytes(h) + 12, pooledHeader(24, 0));
  lib.zm_free(bytes(h) + 16);
  void* next = lib.zm_malloc(20, 0);
  say(next == bytes(h) + 16 ? "[damage: the next pooled block lies inside a live heap block]"
                            : "[no damage seen]");
}

// Zeros where the heap looks for its own words in front, so what it says
// does not depend on what else is on the stack.
void stackAddress(Library& lib) {
  alignas(16) std::uint32_t words[12] = {};
  lib.zm_free(&words[9]);
  say("[release returned]");
}

void blockFromMalloc(Library& lib) {
  void* m = std::malloc(64);
  lib.zm_free(m);
  say("[release returned]");
}

// A string of 44 characters with its terminator in a block of 44: the
// terminator lands on the first byte of the next chunk.
void pastTheEndIntoLiveChunk(Library& lib) {
  void* a = lib.zm_malloc(44, 0);  // fills its 48-byte chunk
  void* b = lib.zm_malloc(44, 0);
  if (b != bytes(a) + 48) {
    say("[chunks not adjacent]");
    return;
  }
  bytes(a)[44] = '\0';
  lib.zm_free(b);
  say("[release returned]");
}

// The free chunk behind a fresh class's first block links to the next one
// in its first bytes; `bytes` of them overwritten by the host.
void pastTheEndIntoFreeChunk(Library& lib, const char* overrun) {
  void* a = lib.zm_malloc(44, 0);  // the first chunk of a fresh class
  std::memcpy(bytes(a) + 44, overrun, std::strlen(overrun) + 1);
  void* b = lib.zm_malloc(44, 0);
  say(b == bytes(a) + 48 ? "[the chunk behind came next]" : "[another chunk came next]");
  lib.zm_malloc(44, 0);
  say("[allocation returned]");
}

// Only the terminator: the link's lowest byte cleared, which bends it back
// to the start of the area, the live block in front; the take of that one
// finds its header where a link belongs.
void terminatorIntoFreeChunk(Library& lib) { pastTheEndIntoFreeChunk(lib, ""); }

// A longer string: the whole link overwritten, and it leads out of the area.
void textOverFreeChunkLink(Library& lib) { pastTheEndIntoFreeChunk(lib, "overflow"); }

// A block the heap serves from a mapping of its own, which the first release
// gives back to the system.
void mappedHeapBlockReleasedTwice(Library& lib) {
  void* h = lib.zm_malloc(1 << 20, 0);
  expectedFaultAddress = bytes(h) - 4;
  lib.zm_free(h);
  lib.zm_free(h);
  say("[second release returned]");
}

// The heap writes its own link into a released small block, over the header.
void smallHeapBlockReleasedTwice(Library& lib) { releasedTwice(lib, 200); }

void releaseAfterUnload(Library& lib) {
  void* p = lib.zm_malloc(20, 0);
  auto zmFree = lib.zm_free;
  expectedFaultAddress = reinterpret_cast<const void*>(zmFree);
  if (::dlclose(lib.handle) != 0) {
    say("[dlclose failed]");
    return;
  }
  zmFree(p);
  say("[release returned]");
}

void damagedHeader(Library& lib, std::uint32_t grossSize, std::uint32_t poolIndex) {
  void* p = lib.zm_malloc(20, 0);
  overwriteHeader(p, pooledHeader(grossSize, poolIndex));
  lib.zm_free(p);
  say("[release returned]");
}

void pooledReleasedByAnotherThread(Library& lib) {
  void* p = lib.zm_malloc(20, 0);
  expectedCrashLocation = bytes(p) - 4;
  std::thread([&] { lib.zm_free(p); }).join();
  say("[release returned]");
}

// --- the table -----------------------------------------------------------------

struct Outcome {
  int exitCode;
  const char* output;      // regular expression over the child's stderr
  int otherExitCode = -1;  // where the output allows two ends, the other one's
};

struct Misuse {
  const char* name;
  void (*act)(Library&);
  Outcome outcome;
  // Where the sanitizer's heap answers instead of the C library's; a null
  // output means the same outcome as without it.
  Outcome underSanitizer;
};

#define NOTICE "Quellvarden Memory Error: memory\\.dll: "
// The library's own stop: a store through a null address from its code.
#define STOPPED "\n.*\\[signal 11 at 0\\]\\[in libMemoryDll\\.so[.0-9]*\\]"
// The runtime heap's end for an address it never handed out, when the words
// where it looks for its own in front of the address are zero.
#define HEAP_REFUSES "^free\\(\\): invalid pointer\n\\[signal 6\\]\\[in libc\\.so\\.6\\]\n$"
// When they are whatever the heap keeps there: an abort with one of its
// messages, or a fault where those words lead it.
#define HEAP_GIVES_UP \
  "(^[^[][^\n]*\n\\[signal 6\\]|^\\[signal 11 at 0x[0-9a-f]+\\])\\[in libc\\.so\\.6\\]\n$"
constexpr const char* kPoolsRefuse = NOTICE "chunkPools::free fails, should not come here!" STOPPED;
constexpr Outcome kReportPoolsRefuse{kFaulted, kPoolsRefuse};
constexpr Outcome kSame{0, nullptr};
constexpr Outcome kSanitizerNotMalloced{
    kSanitizerReport, "AddressSanitizer: attempting free on address which was not malloc\\(\\)-ed"};
// The sanitizer already objects to the release reading the header.
#define HEADER_READ "[^\n]* in vesk::orl::memory::BlockHeader::load"
constexpr Outcome kSanitizerHeaderUseAfterFree{
    kSanitizerReport, "SUMMARY: AddressSanitizer: heap-use-after-free" HEADER_READ};
// With the tool hooks the library reads headers where the sanitizer does not
// look, so the sanitizer's heap is the first to object to a bad release;
// what a released block's first word reads as (the sanitizer keeps its own
// record there) may send it to the pools instead, which refuse it.
#if defined(MEMORYDLL_TOOL_HOOKS)
constexpr bool kToolHooks = true;
#else
constexpr bool kToolHooks = false;
#endif
constexpr Outcome kSanitizerDoubleFree{kSanitizerReport,
                                       "(AddressSanitizer: attempting double-free|" NOTICE
                                       "chunkPools::free fails, should not come here!\n"
                                       ".*\\[signal 11 at 0\\](\\[at another address\\])?"
                                       "\\[in libMemoryDll\\.so[.0-9]*\\])",
                                       kFaulted};
constexpr Outcome kSanitizerHeaderOverflow{
    kSanitizerReport, "SUMMARY: AddressSanitizer: heap-buffer-overflow" HEADER_READ};
// With the tool hooks a free chunk is poisoned: a write onto it is caught
// where the host makes it.
constexpr Outcome kSanitizerWriteOntoFreeChunk{
    kSanitizerReport,
    "ERROR: AddressSanitizer: use-after-poison.*WRITE of size [0-9]+.* in pastTheEndIntoFreeChunk"};
constexpr Outcome kSanitizerReleasedTwice =
    kToolHooks ? kSanitizerDoubleFree : kSanitizerHeaderUseAfterFree;

template <std::uint32_t GrossSize, std::uint32_t PoolIndex>
void damagedHeaderCase(Library& lib) {
  damagedHeader(lib, GrossSize, PoolIndex);
}

const Misuse kMisuses[] = {
    // Reports.
    {"PooledBlockReleasedTwice", pooledReleasedTwice, kReportPoolsRefuse, kSame},
    {"PointerIntoAPooledBlock", intoPooledBlock, kReportPoolsRefuse, kSame},
    {"WritePastTheEndIntoALiveChunk", pastTheEndIntoLiveChunk, kReportPoolsRefuse, kSame},
    {"PointerIntoAHeapBlockReadingAsPooled", intoHeapBlockReadingAsPooled, kReportPoolsRefuse,
     kSame},
    {"PooledBlockReleasedByAnotherThread",
     pooledReleasedByAnotherThread,
     {kFaulted, NOTICE "thread [1-9][0-9]* is deallocating main thread memory" STOPPED
                       "\\[crash location: the header\\]"},
     kSame},
    {"DamagedHeaderGrossSizeAboveTheLargestClass", damagedHeaderCase<89, 0>, kReportPoolsRefuse,
     kSame},
    {"DamagedHeaderLargestGrossSizeField", damagedHeaderCase<0x7FFF, 0>, kReportPoolsRefuse, kSame},
    {"DamagedHeaderPositionJustPastTheChain", damagedHeaderCase<24, 512>, kReportPoolsRefuse,
     kSame},
    {"DamagedHeaderLargestPositionField", damagedHeaderCase<24, 0x7FFF>, kReportPoolsRefuse, kSame},
    {"DamagedHeaderEmptySlotInAUsedClass", damagedHeaderCase<24, 1>, kReportPoolsRefuse, kSame},
    {"DamagedHeaderEmptySlotInTheLargestClass", damagedHeaderCase<88, 511>, kReportPoolsRefuse,
     kSame},
    // The grid test: the bytes in front pass for a header of the very pool.
    {"PointerIntoAPooledBlockReadingAsItsHeader", intoPooledBlockReadingAsItsHeader,
     kReportPoolsRefuse, kSame},
    {"PointerIntoAFullPoolsBlockReadingAsItsHeader", intoFullPoolsBlockReadingAsItsHeader,
     kReportPoolsRefuse, kSame},
    // A take checks that the link it loads stays in the pool's area.
    {"WritePastTheEndIntoAFreeChunk",
     terminatorIntoFreeChunk,
     {kFaulted, "^\\[the chunk behind came next\\]\n" NOTICE
                "chunkPools::free fails, should not come here!" STOPPED "\n$"},
     kToolHooks ? kSanitizerWriteOntoFreeChunk : kSame},
    {"WritePastTheEndOverAFreeChunksLink",
     textOverFreeChunkLink,
     {kFaulted, "^" NOTICE "chunkPools::free fails, should not come here!" STOPPED "\n$"},
     kToolHooks ? kSanitizerWriteOntoFreeChunk : kSame},
    // Crashes in the runtime heap, which the header sends the address to.
    {"PointerIntoAHeapBlock", intoHeapBlock, {kFaulted, HEAP_REFUSES}, kSanitizerNotMalloced},
    {"StackAddress", stackAddress, {kFaulted, HEAP_REFUSES}, kSanitizerNotMalloced},
    {"BlockFromMalloc",
     blockFromMalloc,
     {kFaulted, HEAP_GIVES_UP},
     kToolHooks ? kSanitizerNotMalloced : kSanitizerHeaderOverflow},
    {"SmallHeapBlockReleasedTwice",
     smallHeapBlockReleasedTwice,
     // The heap's link over the header reads as a heap header or, for about
     // half of the addresses, as a pooled one that names no pool.
     {kFaulted,
      "(free\\(\\): double free detected in tcache 2\n\\[signal 6\\]\\[in libc\\.so\\.6\\]|" NOTICE
      "chunkPools::free fails, should not come here!" STOPPED ")"},
     kSanitizerReleasedTwice},
    // Crashes in the library: a header read from, or a call into, memory that
    // is gone.
    {"MappedHeapBlockReleasedTwice",
     mappedHeapBlockReleasedTwice,
     {kFaulted,
      "^\\[signal 11 at 0x[0-9a-f]+\\]\\[at the expected address\\]\\[in "
      "libMemoryDll\\.so[.0-9]*\\]\n$"},
     kSanitizerReleasedTwice},
    {"ReleaseAfterUnload",
     releaseAfterUnload,
     {kFaulted,
      "^\\[signal 11 at 0x[0-9a-f]+\\]\\[at the expected address\\]\\[in nothing mapped\\]\n$"},
     kSame},
};

class HostMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(HostMisuse, EndsAsPinned) {
  const Misuse& misuse = GetParam();
  const Outcome& expected = kSanitizerHeap && misuse.underSanitizer.output != nullptr
                                ? misuse.underSanitizer
                                : misuse.outcome;
  EXPECT_EXIT(
      {
        // A notice must never wait for a key.
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        Library lib;
        lib.open();
        faultLibrary = &lib;
        catchFaults();
        misuse.act(lib);
        std::fflush(stderr);
        std::_Exit(kFinished);
      },
      [&expected](int status) {
        return WIFEXITED(status) && (WEXITSTATUS(status) == expected.exitCode ||
                                     WEXITSTATUS(status) == expected.otherExitCode);
      },
      expected.output);
}

INSTANTIATE_TEST_SUITE_P(Misuse, HostMisuse, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& info) {
                           return std::string(info.param.name);
                         });

TEST(HostMisuse, HeapBlocksMayBeReleasedByAnyThread) {
  // The counterpart of the foreign release: the same thread mix is fine for
  // heap blocks, in both directions, and leaves the crash location alone.
  EXPECT_EXIT(
      {
        Library lib;
        lib.open();
        void* fromMain = lib.zm_malloc(200, 0);
        void* fromWorker = nullptr;
        std::thread([&] {
          fromWorker = lib.zm_malloc(10, 0);
          lib.zm_free(fromMain);
        }).join();
        const bool heap = fromWorker != nullptr && (headerOf(fromWorker) & 2u) == 0;
        lib.zm_free(fromWorker);
        say(heap && lib.getCrashLocation() == nullptr ? "[fine]" : "[wrong]");
        std::_Exit(kFinished);
      },
      ::testing::ExitedWithCode(kFinished), "^\\[fine\\]\n$");
}

}  // namespace
