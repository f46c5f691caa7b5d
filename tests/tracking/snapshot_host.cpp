// A host that loads the tracking library at run time (so that a SIGUSR2
// handler of its own can be in place before the library's) and acts out the
// steps on its command line, one word and its arguments at a time:
//
//   handler info|plain|ignore|default   SIGUSR2's action before the load
//   load LIB | unload                   dlopen / dlclose
//   frames N                            N frames: 40 sites allocate, 1 block in 4 kept
//   signal | request                    raise SIGUSR2 / make DIR/snapshot.request
//   sleep MS
//   count N | await N                   DIR holds N snapshots now / within 10 s, else exit 3
//   file N                              snapshot number N is in place within 10 s, else exit 3
//   framesuntil N                       frames, a millisecond apart, until snapshot number N
//                                       is in place, within 10 s, else exit 3
//   handled N                           the host's handler ran N times, else exit 3
//   action host|library                 whose handler SIGUSR2 has now, else exit 3
//   dump PREFIX                         the dump files of this frame: PREFIX.report,
//                                       .traces, .histogram (timeline: MEMORYDLL_TIMELINE)
//   hold N                              DIR/.snapshot-N.txt.tmp planted as a link to
//                                       DIR/target, and stderr held by a thread of the
//                                       host's, so the writer, refusing the link, waits
//                                       to say so
//   release [MS]                        (MS from now) that thread lets stderr go
//   waited                              the release has happened, else exit 3
//   join                                waits for that thread
//   worker on|off                       a thread allocating and releasing meanwhile
//   threads none|more                   the process runs no more threads than at its start,
//                                       or more (a sanitizer may add its own beside)
//   forever                             frames (one every half millisecond) until killed
//   fork                                a child runs 20 frames and unloads, within 10 s and
//                                       exiting 0, else exit 3
//   leak                                a block from each of the 40 sites, never released
//   leakdump PATH written|notopened|cut dump_active_allocations_to_file's answer, else exit 3
//   unlimit                             the file size limit raised to its hard limit
//   remove PATH | chdir PATH            rm -rf PATH / the working directory changed
//   storm on|off                        a process of its own sends SIGUSR2 1,000 times a
//                                       second until stopped or this process ends
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Malloc = void* (*)(unsigned int, int);
using Free = void (*)(void*);
using Frame = void (*)();
using Dump = const char* (*)(const char*, int);
using LeakDump = const char* (*)(const char*);
using PathCall = void (*)(const char*);
using StartTrace = void (*)(int&, const char*);
using EndTrace = void (*)(int);

void* library = nullptr;
Malloc zmMalloc = nullptr;
Free zmFree = nullptr;
Frame nextVisualFrame = nullptr;
Dump dumpAllocations = nullptr;
LeakDump dumpActive = nullptr;
PathCall traceReportToFile = nullptr;
PathCall histogramDump = nullptr;
StartTrace startTrace = nullptr;
EndTrace endTrace = nullptr;

volatile sig_atomic_t handled = 0;
void plainHandler(int) { handled = handled + 1; }
void infoHandler(int, siginfo_t*, void*) { handled = handled + 1; }

std::string directory() {
  const char* dir = std::getenv("MEMORYDLL_SNAPSHOT_DIR");
  return dir != nullptr ? dir : ".";
}

int snapshotCount() {
  int count = 0;
  if (DIR* listing = opendir(directory().c_str())) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      count += name.rfind("snapshot-", 0) == 0 && name.size() > 4 &&
               name.compare(name.size() - 4, 4, ".txt") == 0;
    }
    closedir(listing);
  }
  return count;
}

bool snapshotInPlace(int number) {
  char name[64];
  std::snprintf(name, sizeof name, "/snapshot-%06d.txt", number);
  struct stat found {};
  return ::stat((directory() + name).c_str(), &found) == 0;
}

template <typename Fn>
Fn symbol(const char* name) {
  void* found = dlsym(library, name);
  if (found == nullptr) {
    std::fprintf(stderr, "no %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<Fn>(found);
}

std::vector<void*> kept;

// Distinct stacks: each instance is a site of its own.
template <int N>
__attribute__((noinline)) void* allocateAt(unsigned size) {
  void* block = zmMalloc(size, 0);
  asm volatile("" ::: "memory");
  return block;
}

template <int... N>
constexpr auto siteTable(std::integer_sequence<int, N...>) {
  return std::array<void* (*)(unsigned), sizeof...(N)>{&allocateAt<N>...};
}
constexpr auto kSites = siteTable(std::make_integer_sequence<int, 40>{});

int frameNumber = 0;
void frames(int count) {
  for (int f = 0; f < count; ++f, ++frameNumber) {
    for (std::size_t s = 0; s < kSites.size(); ++s) {
      void* block = kSites[s](static_cast<unsigned>(8 + (s * 13 + frameNumber) % 300));
      if ((s + frameNumber) % 4 == 0) {
        kept.push_back(block);
      } else {
        zmFree(block);
      }
    }
    nextVisualFrame();
  }
}

std::string holdPath(int number) {
  char name[64];
  std::snprintf(name, sizeof name, "/.snapshot-%06d.txt.tmp", number);
  return directory() + name;
}

// stderr's lock, held by a thread of its own from hold to release.
std::atomic<int> stderrHeld{0};  // 1 held, 2 to be let go
std::chrono::steady_clock::time_point releasedAt;

int threadCount() {
  int count = 0;
  if (DIR* listing = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(listing)) {
      count += entry->d_name[0] != '.';
    }
    closedir(listing);
  }
  return count;
}

std::atomic<bool> workerRuns{false};

// Past stderr's lock, which the host may be holding.
void fail(const char* what, long want, long have) {
  char text[256];
  const int length = std::snprintf(text, sizeof text, "%s: want %ld, have %ld\n", what, want, have);
  if (::write(2, text, static_cast<std::size_t>(length)) < 0) {
    std::_Exit(4);
  }
  std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  const int threadsAtStart = threadCount();
  std::thread drainer;
  std::thread worker;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs an argument\n", step.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (step == "handler") {
      const std::string kind = next();
      struct sigaction action {};
      if (kind == "info") {
        action.sa_sigaction = infoHandler;
        action.sa_flags = SA_SIGINFO;
      } else {
        action.sa_handler = kind == "plain" ? plainHandler : kind == "ignore" ? SIG_IGN : SIG_DFL;
      }
      sigaction(SIGUSR2, &action, nullptr);
    } else if (step == "load") {
      library = dlopen(next().c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
      }
      zmMalloc = symbol<Malloc>("_ZN4vesk3orl6memory9zm_mallocEji");
      zmFree = symbol<Free>("_ZN4vesk3orl6memory7zm_freeEPv");
      nextVisualFrame = symbol<Frame>("_ZN4vesk3orl6memory15nextVisualFrameEv");
      dumpAllocations = symbol<Dump>("_ZN4vesk3orl6memory24dump_allocations_to_fileEPKci");
      dumpActive = symbol<LeakDump>("_ZN4vesk3orl6memory31dump_active_allocations_to_fileEPKc");
      traceReportToFile = symbol<PathCall>("_ZN4vesk3orl6memory23memoryTraceReportToFileEPKc");
      histogramDump = symbol<PathCall>("_ZN4vesk3orl6memory19histogramDumpToFileEPKc");
      startTrace = symbol<StartTrace>("_ZN4vesk3orl6memory16startMemoryTraceERiPKc");
      endTrace = symbol<EndTrace>("_ZN4vesk3orl6memory14endMemoryTraceEi");
      // Some blocks under a trace identifier, so the traces section has lines.
      int cache = -1;
      startTrace(cache, "snapshot host");
      kept.push_back(zmMalloc(100, 0));
      endTrace(cache);
    } else if (step == "unload") {
      for (void* block : kept) {
        zmFree(block);
      }
      kept.clear();
      dlclose(library);
      library = nullptr;
    } else if (step == "frames") {
      frames(std::atoi(next().c_str()));
    } else if (step == "signal") {
      raise(SIGUSR2);
    } else if (step == "request") {
      std::FILE* request = std::fopen((directory() + "/snapshot.request").c_str(), "w");
      if (request != nullptr) {
        std::fclose(request);
      }
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(next().c_str())));
    } else if (step == "count") {
      const int want = std::atoi(next().c_str());
      if (snapshotCount() != want) {
        fail("snapshots", want, snapshotCount());
      }
    } else if (step == "await") {
      const int want = std::atoi(next().c_str());
      for (int tries = 0; snapshotCount() < want && tries < 1000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (snapshotCount() != want) {
        fail("snapshots", want, snapshotCount());
      }
    } else if (step == "file" || step == "framesuntil") {
      const int number = std::atoi(next().c_str());
      const bool stepFrames = step == "framesuntil";
      for (int tries = 0; !snapshotInPlace(number) && tries < 10000; ++tries) {
        if (stepFrames) {
          frames(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!snapshotInPlace(number)) {
        fail("snapshot in place, by number", number, snapshotCount());
      }
    } else if (step == "handled") {
      const int want = std::atoi(next().c_str());
      if (handled != want) {
        fail("host handler calls", want, handled);
      }
    } else if (step == "action") {
      const bool host = next() == "host";
      struct sigaction now {};
      sigaction(SIGUSR2, nullptr, &now);
      const bool hostsOwn = (now.sa_flags & SA_SIGINFO) != 0
                                ? now.sa_sigaction == infoHandler
                                : now.sa_handler == plainHandler || now.sa_handler == SIG_DFL ||
                                      now.sa_handler == SIG_IGN;
      if (hostsOwn != host) {
        fail("the host's own handler in place", host, hostsOwn);
      }
    } else if (step == "dump") {
      const std::string prefix = next();
      dumpAllocations((prefix + ".report").c_str(), -1);
      traceReportToFile((prefix + ".traces").c_str());
      histogramDump((prefix + ".histogram").c_str());
    } else if (step == "hold") {
      std::FILE* target = std::fopen((directory() + "/target").c_str(), "w");
      if (target == nullptr || std::fputs("target\n", target) < 0 || std::fclose(target) != 0 ||
          ::symlink((directory() + "/target").c_str(), holdPath(std::atoi(next().c_str())).c_str()) !=
              0) {
        fail("a planted link", 0, errno);
      }
      drainer = std::thread([] {
        ::flockfile(stderr);
        stderrHeld = 1;
        stderrHeld.notify_all();
        stderrHeld.wait(1);
        ::funlockfile(stderr);
      });
      stderrHeld.wait(0);
    } else if (step == "release") {
      const int after = i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9'
                            ? std::atoi(next().c_str())
                            : 0;
      releasedAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(after);
      std::thread([after] {
        std::this_thread::sleep_for(std::chrono::milliseconds(after));
        stderrHeld = 2;
        stderrHeld.notify_all();
      }).detach();
    } else if (step == "waited") {
      const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(
          releasedAt - std::chrono::steady_clock::now());
      if (early.count() > 0) {
        fail("milliseconds still to wait for the release", 0, static_cast<long>(early.count()));
      }
    } else if (step == "fork") {
      const pid_t child = ::fork();
      if (child == 0) {
        alarm(10);  // a child left waiting for a thread it does not have
        frames(20);
        for (void* block : kept) {
          zmFree(block);
        }
        dlclose(library);
        _exit(0);
      }
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        fail("the forked child's exit status", 0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      }
    } else if (step == "leak") {
      for (const auto& site : kSites) {
        site(100);
      }
    } else if (step == "leakdump") {
      const std::string path = next();
      const std::string want = next();
      const std::string answer = dumpActive(path.c_str());
      const std::string expected =
          want == "written"     ? "leak report written"
          : want == "notopened" ? "leak report not written: the file did not open"
                                : "leak report not written: the file could not be written";
      if (answer != expected) {
        fail(("the dump's answer: " + answer).c_str(), 0, 1);
      }
    } else if (step == "unlimit") {
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_FSIZE, &limit);
    } else if (step == "remove") {
      if (std::system(("rm -rf '" + next() + "'").c_str()) != 0) {
        fail("rm -rf", 0, 1);
      }
    } else if (step == "chdir") {
      if (::chdir(next().c_str()) != 0) {
        fail("chdir", 0, errno);
      }
    } else if (step == "storm") {
      static pid_t sender = -1;
      if (next() == "on") {
        const pid_t target = ::getpid();
        sender = ::fork();
        if (sender == 0) {
          while (::getppid() == target && ::kill(target, SIGUSR2) == 0) {
            ::usleep(1000);
          }
          ::_exit(0);
        }
      } else if (sender > 0) {
        ::kill(sender, SIGKILL);
        ::waitpid(sender, nullptr, 0);
      }
    } else if (step == "join") {
      drainer.join();
    } else if (step == "worker") {
      if (next() == "on") {
        workerRuns = true;
        worker = std::thread([] {
          std::vector<void*> own;
          for (unsigned n = 0; workerRuns; ++n) {
            own.push_back(zmMalloc(16 + n % 5000, 0));
            if (own.size() > 64) {
              zmFree(own[n % own.size()]);
              own[n % own.size()] = own.back();
              own.pop_back();
            }
          }
          for (void* block : own) {
            zmFree(block);
          }
        });
      } else {
        workerRuns = false;
        worker.join();
      }
    } else if (step == "threads") {
      const bool more = next() == "more";
      const int added = threadCount() - threadsAtStart;
      if ((added > 0) != more) {
        fail("threads beyond those at the start", more ? 1 : 0, added);
      }
    } else if (step == "forever") {
      for (;;) {
        frames(1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}
