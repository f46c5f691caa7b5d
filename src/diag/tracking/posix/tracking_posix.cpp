// The tracking build's platform services on ELF systems: the stack through
// libunwind's cached backtrace (or along the frame pointers, where the host
// asks for it), the loader's module list and dladdr, the applier thread with
// its futex, and the snapshot writer's thread, files and signal.
#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <libunwind.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/tracking/lock_order.h"
#include "diag/tracking/platform.h"

namespace vesk::orl::memory::tracking::platform {

RawWalk rawWalk = nullptr;
std::uintptr_t ownCodeBase = 0;
std::uintptr_t ownCodeSize = 0;

namespace {

struct Extent {
  std::uintptr_t base;
  std::uintptr_t size;
};

// Where the module's loadable segments lie in memory.
Extent extentOf(const dl_phdr_info& info) noexcept {
  std::uintptr_t low = ~std::uintptr_t{0};
  std::uintptr_t high = 0;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      low = segment.p_vaddr < low ? segment.p_vaddr : low;
      const std::uintptr_t end = segment.p_vaddr + segment.p_memsz;
      high = end > high ? end : high;
    }
  }
  if (high == 0) {
    return {0, 0};
  }
  return {info.dlpi_addr + low, high - low};
}

// This library's own extent, found once: frames inside it are left out.
std::atomic<std::uintptr_t> ownBase{0};
std::atomic<std::uintptr_t> ownEnd{0};

int findOwnExtent(dl_phdr_info* info, std::size_t /*size*/, void* anchor) {
  const Extent extent = extentOf(*info);
  const auto address = reinterpret_cast<std::uintptr_t>(anchor);
  if (address >= extent.base && address - extent.base < extent.size) {
    ownEnd.store(extent.base + extent.size, std::memory_order_relaxed);
    ownBase.store(extent.base, std::memory_order_release);
    return 1;
  }
  return 0;
}

void learnOwnExtent() noexcept {
  if (ownBase.load(std::memory_order_acquire) == 0) {
    dl_iterate_phdr(findOwnExtent, reinterpret_cast<void*>(&learnOwnExtent));
  }
}

// MEMORYDLL_UNWIND=frame-pointers, read at load.
bool framePointerWalk = false;

// libunwind is opened at load with its symbols kept to itself: linked in the
// ordinary way it would also put its own _Unwind_* functions in front of the
// C++ runtime's for the whole process, and exceptions and thread
// cancellation in the host would run through them. Where it cannot be opened
// the C library's backtrace serves, more slowly. It stays loaded for the
// process: its threads' caches are released by destructors of its own.
using BacktraceFn = int (*)(void**, int);
BacktraceFn unwoundBacktrace = nullptr;

#define MEMORYDLL_NAME_OF(symbol) MEMORYDLL_NAME_TEXT(symbol)
#define MEMORYDLL_NAME_TEXT(symbol) #symbol

void openUnwinder() noexcept {
#if defined(__SANITIZE_THREAD__)
  // libunwind's per-thread cache is released by a destructor that runs at
  // thread exit, after ThreadSanitizer has let go of the thread, and takes a
  // lock there: under ThreadSanitizer that fails, so the C library's
  // backtrace serves.
#else
  void* library = dlopen(MEMORYDLL_LIBUNWIND_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) {
    return;
  }
  using CachingFn = int (*)(unw_addr_space_t, unw_caching_policy_t);
  auto* caching =
      reinterpret_cast<CachingFn>(dlsym(library, MEMORYDLL_NAME_OF(unw_set_caching_policy)));
  auto* space =
      static_cast<unw_addr_space_t*>(dlsym(library, MEMORYDLL_NAME_OF(unw_local_addr_space)));
  auto* backtraceFn = reinterpret_cast<BacktraceFn>(dlsym(library, "unw_backtrace"));
  if (caching == nullptr || space == nullptr || backtraceFn == nullptr) {
    dlclose(library);
    return;
  }
  // Each thread keeps the unwind information of the code it has walked: no
  // lock and no search of the loaded modules once a stack has been seen.
  caching(*space, UNW_CACHE_PER_THREAD);
  unwoundBacktrace = backtraceFn;
#endif
}

// The calling thread's stack, found when the thread first walks its frame
// pointers; empty where it cannot be had.
struct StackRange {
  std::uintptr_t low;
  std::uintptr_t end;
  bool known;
};
thread_local StackRange threadStack{0, 0, false};

const StackRange& ownStack() noexcept {
  if (!threadStack.known) {
    threadStack.known = true;
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
        threadStack.low = reinterpret_cast<std::uintptr_t>(low);
        threadStack.end = threadStack.low + size;
      }
      pthread_attr_destroy(&attributes);
    }
  }
  return threadStack;
}

// Follows the chain of saved frame pointers from this function's own frame.
// Every link must lie above the one before and inside the thread's stack, so
// a frame without a frame pointer can end the walk early or give a wrong
// return address, but never makes it read outside the stack. On a signal's
// own stack it takes nothing.
__attribute__((noinline)) int walkFramePointers(void** raw, int wanted) noexcept {
  const StackRange& stack = ownStack();
  auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (frame < stack.low) {
    return 0;
  }
  int depth = 0;
  while (depth < wanted && frame % sizeof(void*) == 0 && frame + 2 * sizeof(void*) <= stack.end) {
    void* const* link = reinterpret_cast<void* const*>(frame);
    void* const returnAddress = link[1];
    if (returnAddress == nullptr) {
      break;
    }
    raw[depth++] = returnAddress;
    const auto next = reinterpret_cast<std::uintptr_t>(link[0]);
    if (next <= frame) {
      break;
    }
    frame = next;
  }
  return depth;
}

struct ModuleWalk {
  ModuleVisitor visit;
  void* context;
  const char* programPath;
};

int visitModule(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  const auto& walk = *static_cast<ModuleWalk*>(data);
  const Extent extent = extentOf(*info);
  if (extent.size == 0) {
    return 0;
  }
  // The program itself has no name in the loader's list.
  const char* path =
      info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : walk.programPath;
  walk.visit(walk.context, extent.base, extent.size, path);
  return 0;
}

}  // namespace

int captureCallerFrames(CallFrame* frames, int maxFrames) noexcept {
  learnOwnExtent();
  constexpr int kOwnFramesRoom = 16;
  void* raw[kOwnFramesRoom + 128];
  const int wanted = maxFrames + kOwnFramesRoom < static_cast<int>(sizeof raw / sizeof raw[0])
                         ? maxFrames + kOwnFramesRoom
                         : static_cast<int>(sizeof raw / sizeof raw[0]);
  const int depth = framePointerWalk              ? walkFramePointers(raw, wanted)
                    : unwoundBacktrace != nullptr ? unwoundBacktrace(raw, wanted)
                                                  : backtrace(raw, wanted);
  const std::uintptr_t base = ownBase.load(std::memory_order_acquire);
  const std::uintptr_t end = ownEnd.load(std::memory_order_relaxed);
  return keepCallerFrames(raw, depth, base, end - base, frames, maxFrames);
}

void prepareCapture(bool framePointers) noexcept {
  framePointerWalk = framePointers;
  if (!framePointerWalk) {
    openUnwinder();
  }
  learnOwnExtent();
  ownCodeBase = ownBase.load(std::memory_order_acquire);
  ownCodeSize = ownEnd.load(std::memory_order_relaxed) - ownCodeBase;
  rawWalk = framePointerWalk              ? walkFramePointers
            : unwoundBacktrace != nullptr ? unwoundBacktrace
                                          : backtrace;
  // The C library's walk loads its unwinder at its first call: here, rather
  // than inside a host's allocation.
  void* warm[4];
  backtrace(warm, 4);
}

namespace {

// libunwind's fast walk keeps a cache of 256 KiB for each thread that walks
// (its frame table of 16,384 entries, filled in when it is made), so that
// 1,000 threads would cost a quarter of a gigabyte. The first few threads at
// a time (the host's long-lived ones, as a rule) walk that way; the others
// take the C library's walk, slower but with nothing kept per thread. A
// thread's place is given back when it ends.
constexpr int kCachedWalkThreads = 16;
std::atomic<int> cachedWalkers{0};
pthread_key_t walkerKey;
std::atomic<bool> walkersWatched{false};
thread_local RawWalk ownWalk = nullptr;

void walkerEnds(void* /*value*/) { cachedWalkers.fetch_sub(1, std::memory_order_relaxed); }

__attribute__((noinline)) RawWalk chooseThreadWalk() noexcept {
  RawWalk chosen = backtrace;
  if (walkersWatched.load(std::memory_order_relaxed) &&
      cachedWalkers.fetch_add(1, std::memory_order_relaxed) < kCachedWalkThreads) {
    if (pthread_setspecific(walkerKey, reinterpret_cast<void*>(1)) == 0) {
      chosen = rawWalk;
    } else {
      cachedWalkers.fetch_sub(1, std::memory_order_relaxed);
    }
  } else if (walkersWatched.load(std::memory_order_relaxed)) {
    cachedWalkers.fetch_sub(1, std::memory_order_relaxed);
  }
  ownWalk = chosen;
  return chosen;
}

}  // namespace

RawWalk threadWalk() noexcept {
  if (rawWalk != unwoundBacktrace || rawWalk == nullptr) {
    return rawWalk;  // frame pointers, or the C library's walk: nothing per thread
  }
  RawWalk walk = ownWalk;
  return walk != nullptr ? walk : chooseThreadWalk();
}

void forEachModule(ModuleVisitor visit, void* context) noexcept {
  char program[4096];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  program[length > 0 ? length : 0] = '\0';
  ModuleWalk walk{visit, context, program};
  dl_iterate_phdr(visitModule, &walk);
}

void describeFrame(CallFrame frame, char* text, std::size_t capacity) noexcept {
  Dl_info info{};
  // A return address can lie just past its function's end; look up the call.
  if (dladdr(reinterpret_cast<void*>(frame - 1), &info) == 0 || info.dli_fname == nullptr) {
    std::snprintf(text, capacity, "?");
    return;
  }
  const char* module = std::strrchr(info.dli_fname, '/');
  module = module != nullptr ? module + 1 : info.dli_fname;
  if (info.dli_sname != nullptr) {
    int status = 0;
    char* readable = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::snprintf(
        text, capacity, "%s+0x%llx (%s)",
        status == 0 && readable != nullptr ? readable : info.dli_sname,
        static_cast<unsigned long long>(frame - reinterpret_cast<std::uintptr_t>(info.dli_saddr)),
        module);
    std::free(readable);
    return;
  }
  std::snprintf(
      text, capacity, "%s+0x%llx", module,
      static_cast<unsigned long long>(frame - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
}

bool environmentValue(const char* name, char* value, std::size_t capacity) noexcept {
  const char* found = std::getenv(name);
  if (found == nullptr || found[0] == '\0' || std::strlen(found) >= capacity) {
    return false;
  }
  std::strcpy(value, found);
  return true;
}

bool environmentNamed(const char* name) noexcept { return std::getenv(name) != nullptr; }

std::size_t environmentLength(const char* name) noexcept {
  const char* found = std::getenv(name);
  return found != nullptr ? std::strlen(found) : 0;
}

std::uint64_t monotonicNanoseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

void yieldThread() noexcept { sched_yield(); }

unsigned long processId() noexcept { return static_cast<unsigned long>(::getpid()); }

namespace {

pthread_key_t threadEndKey;
std::atomic<bool> threadEndsWatched{false};  // set at load, cleared at unload

}  // namespace

bool startWatchingThreadEnds(ThreadEnd atEnd) noexcept {
  walkersWatched.store(pthread_key_create(&walkerKey, walkerEnds) == 0, std::memory_order_relaxed);
  const bool made = pthread_key_create(&threadEndKey, atEnd) == 0;
  threadEndsWatched.store(made, std::memory_order_relaxed);
  return made;
}

bool watchThreadEnd(void* value) noexcept {
  return threadEndsWatched.load(std::memory_order_relaxed) &&
         pthread_setspecific(threadEndKey, value) == 0;
}

// Deleting the key runs no destructor: the threads still running keep what
// they were handed.
void stopWatchingThreadEnds() noexcept {
  if (threadEndsWatched.exchange(false, std::memory_order_relaxed)) {
    pthread_key_delete(threadEndKey);
  }
  if (walkersWatched.exchange(false, std::memory_order_relaxed)) {
    pthread_key_delete(walkerKey);
  }
}

namespace {

pthread_t applierThread;
ThreadBody applierBody = nullptr;
// 1: woken since the applier last looked; the futex it sleeps on at 0.
std::atomic<std::uint32_t> wakeWord{0};
std::atomic<bool> applierSleeps{false};

void* runApplier(void* /*unused*/) {
  applierBody();
  return nullptr;
}

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value,
           const timespec* timeout) noexcept {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout, nullptr,
                 0);
}

}  // namespace

bool startApplierThread(ThreadBody body) noexcept {
  applierBody = body;
  wakeWord.store(0, std::memory_order_relaxed);
  applierSleeps.store(false, std::memory_order_relaxed);
  // Every signal stays with the host's threads.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  const bool made = pthread_create(&applierThread, &attributes, runApplier, nullptr) == 0;
  if (made) {
    // Named here rather than by the thread, so that it has its name once this
    // returns; a debugger or a profiler shows the host what it is.
    pthread_setname_np(applierThread, "memorydll-apply");
  }
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return made;
}

void joinApplierThread() noexcept { pthread_join(applierThread, nullptr); }

void wakeApplier() noexcept {
  if (wakeWord.exchange(1, std::memory_order_acq_rel) == 0 &&
      applierSleeps.load(std::memory_order_seq_cst)) {
    futex(wakeWord, FUTEX_WAKE_PRIVATE, 1, nullptr);
  }
}

void sleepUntilWoken(std::uint32_t timeoutMs) noexcept {
  if (wakeWord.exchange(0, std::memory_order_acq_rel) != 0) {
    return;
  }
  const timespec timeout{static_cast<time_t>(timeoutMs / 1000),
                         static_cast<long>(timeoutMs % 1000) * 1000000L};
  applierSleeps.store(true, std::memory_order_seq_cst);
  // Returns at once when a wake came between the exchange and here.
  futex(wakeWord, FUTEX_WAIT_PRIVATE, 0, timeoutMs != 0 ? &timeout : nullptr);
  applierSleeps.store(false, std::memory_order_relaxed);
  wakeWord.store(0, std::memory_order_relaxed);
}

void watchForks(ForkStep before, ForkStep inParent, ForkStep inChild) noexcept {
  pthread_atfork(before, inParent, inChild);
}

std::uint64_t threadCpuNanoseconds() noexcept {
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<std::uint64_t>(used.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(used.tv_nsec);
}

unsigned allowedCpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 0;
  }
  return static_cast<unsigned>(CPU_COUNT(&set));
}

double unixTimeSeconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

struct OwnThread {
  pthread_t thread;
  bool running;
  WriterBody body;
  void* context;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t woken = PTHREAD_COND_INITIALIZER;
  bool wakePending;
};
OwnThread ownThread;

void* runOwnThread(void* /*unused*/) {
  ownThread.body(ownThread.context);
  return nullptr;
}

}  // namespace

bool startThread(WriterBody body, void* context) noexcept {
  ownThread.body = body;
  ownThread.context = context;
  // No signal of the host's lands here: its handlers expect its own threads.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  ownThread.running = pthread_create(&ownThread.thread, nullptr, runOwnThread, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ownThread.running;
}

void joinThread() noexcept {
  if (ownThread.running) {
    pthread_join(ownThread.thread, nullptr);
    ownThread.running = false;
  }
}

void waitForWake() noexcept {
  enteringRank(LockRank::kWriterWake);
  pthread_mutex_lock(&ownThread.mutex);
  while (!ownThread.wakePending) {
    pthread_cond_wait(&ownThread.woken, &ownThread.mutex);
  }
  ownThread.wakePending = false;
  pthread_mutex_unlock(&ownThread.mutex);
  leftRank(LockRank::kWriterWake);
}

void wakeThread() noexcept {
  enteringRank(LockRank::kWriterWake);
  pthread_mutex_lock(&ownThread.mutex);
  ownThread.wakePending = true;
  pthread_cond_signal(&ownThread.woken);
  pthread_mutex_unlock(&ownThread.mutex);
  leftRank(LockRank::kWriterWake);
}

std::FILE* createFile(const char* path, bool binary, bool ownerOnly, int& error) noexcept {
  const int descriptor = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                ownerOnly ? 0600 : 0666);
  if (descriptor < 0) {
    error = errno;
    return nullptr;
  }
  std::FILE* file = ::fdopen(descriptor, binary ? "wb" : "w");
  if (file == nullptr) {
    error = errno;
    ::close(descriptor);
    ::unlink(path);
  }
  return file;
}

std::FILE* openInPlace(const char* path, bool binary, int& error) noexcept {
  std::FILE* file = std::fopen(path, binary ? "wbe" : "we");
  if (file == nullptr) {
    error = errno;
  }
  return file;
}

bool specialFile(const char* path) noexcept {
  struct stat found {};
  return ::stat(path, &found) == 0 && !S_ISREG(found.st_mode) && !S_ISDIR(found.st_mode);
}

bool replaceFile(const char* from, const char* to, int& error) noexcept {
  if (::rename(from, to) != 0) {
    error = errno;
    return false;
  }
  return true;
}

void errorText(int error, char* text, std::size_t capacity) noexcept {
  // The GNU form returns its text, which need not be in the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* found = ::strerror_r(error, text, capacity);
  if (found != text) {
    std::snprintf(text, capacity, "%s", found);
  }
#else
  if (::strerror_r(error, text, capacity) != 0) {
    std::snprintf(text, capacity, "error %d", error);
  }
#endif
}

int lastError() noexcept { return errno; }

bool makeDirectory(const char* path) noexcept {
  struct stat found {};
  if (::mkdir(path, 0700) != 0 && errno != EEXIST) {
    return false;
  }
  return ::stat(path, &found) == 0 && S_ISDIR(found.st_mode);
}

bool privateDirectory(const char* path, const char*& reason) noexcept {
  struct stat named {};
  struct stat found {};
  // A link to a directory stands for the directory, if the link is the
  // caller's too: another user's link could be turned elsewhere.
  if (::lstat(path, &named) == 0 && S_ISLNK(named.st_mode) && named.st_uid != ::geteuid()) {
    reason = "is a link owned by another user";
    return false;
  }
  if (::stat(path, &found) != 0 || !S_ISDIR(found.st_mode)) {
    reason = "is not a directory";
    return false;
  }
  if (found.st_uid != ::geteuid()) {
    reason = "is owned by another user";
    return false;
  }
  if ((found.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "is writable by group or others";
    return false;
  }
  return true;
}

bool absolutePath(const char* path, char* absolute, std::size_t capacity) noexcept {
  if (path[0] == '/') {
    return std::snprintf(absolute, capacity, "%s", path) < static_cast<int>(capacity);
  }
  char here[4096];
  if (::getcwd(here, sizeof here) == nullptr) {
    return false;
  }
  return std::snprintf(absolute, capacity, "%s/%s", here, path) < static_cast<int>(capacity);
}

bool fileExists(const char* path) noexcept { return ::access(path, F_OK) == 0; }

bool removeFile(const char* path) noexcept { return ::unlink(path) == 0; }

bool renameFile(const char* from, const char* to) noexcept { return ::rename(from, to) == 0; }

bool forEachName(const char* directory, NameVisitor visit, void* context) noexcept {
  DIR* listing = ::opendir(directory);
  if (listing == nullptr) {
    return false;
  }
  while (const dirent* entry = ::readdir(listing)) {
    visit(context, entry->d_name);
  }
  ::closedir(listing);
  return true;
}

namespace {

std::atomic<bool>* signalRaised = nullptr;
struct sigaction hostAction {};
bool watching = false;

void onSnapshotSignal(int number, siginfo_t* info, void* context) {
  signalRaised->store(true, std::memory_order_relaxed);
  // The host's handler runs as it would have without us; the default
  // action of SIGUSR2 would end the process, and ignoring is what it asked.
  if ((hostAction.sa_flags & SA_SIGINFO) != 0) {
    if (hostAction.sa_sigaction != nullptr) {
      hostAction.sa_sigaction(number, info, context);
    }
  } else if (hostAction.sa_handler != SIG_DFL && hostAction.sa_handler != SIG_IGN) {
    hostAction.sa_handler(number);
  }
}

}  // namespace

bool watchSnapshotSignal(std::atomic<bool>* raised) noexcept {
  if (watching || sigaction(SIGUSR2, nullptr, &hostAction) != 0) {
    return watching;
  }
  signalRaised = raised;
  struct sigaction own {};
  own.sa_sigaction = onSnapshotSignal;
  own.sa_mask = hostAction.sa_mask;
  own.sa_flags = SA_SIGINFO | SA_RESTART | (hostAction.sa_flags & SA_ONSTACK);
  watching = sigaction(SIGUSR2, &own, nullptr) == 0;
  return watching;
}

void unwatchSnapshotSignal() noexcept {
  if (!watching) {
    return;
  }
  watching = false;
  struct sigaction now {};
  if (sigaction(SIGUSR2, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
      now.sa_sigaction == onSnapshotSignal) {
    // The default action would end the process: a snapshot signal sent to
    // a host on its way out (the unload at exit) is ignored instead.
    struct sigaction back = hostAction;
    if ((back.sa_flags & SA_SIGINFO) == 0 && back.sa_handler == SIG_DFL) {
      back.sa_handler = SIG_IGN;
    }
    sigaction(SIGUSR2, &back, nullptr);
  }
}

}  // namespace vesk::orl::memory::tracking::platform
