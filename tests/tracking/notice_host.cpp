// A host whose second thread is held in a memory-error notice (on a
// terminal, until Enter) while the loading thread allocates, releases and
// asks for every report. Prints "reports: ..." once the reports are done.
//
//   notice_host recoverable   the notice of an implausible size, which returns
//   notice_host fatal         a pooled block released by the second thread
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "memory/MemoryDll.h"

namespace mem = vesk::orl::memory;

namespace {

// Whether the thread is blocked reading the terminal, as the notice does
// until Enter: its system call, as the kernel shows it, is a read of fd 0.
bool readingTheTerminal(long thread) {
  std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  std::string fd;
  call >> number >> fd;
  return number == SYS_read && fd == "0x0";
}

}  // namespace

int main(int argc, char** argv) {
  const bool fatal = argc == 2 && std::strcmp(argv[1], "fatal") == 0;
  if (argc != 2 || (!fatal && std::strcmp(argv[1], "recoverable") != 0)) {
    std::fprintf(stderr, "usage: %s recoverable|fatal\n", argv[0]);
    return 2;
  }
  void* pooled = mem::zm_malloc(20, 0);
  void* implausible = nullptr;
  std::atomic<long> heldId{0};
  std::thread held([&] {
    heldId = ::syscall(SYS_gettid);
    if (fatal) {
      mem::zm_free(pooled);
    } else {
      implausible = mem::zm_malloc(0x6000001, 0);
    }
  });
  // The reports begin once the notice waits for Enter.
  for (int waited = 0; heldId == 0 || !readingTheTerminal(heldId); ++waited) {
    if (waited == 10000) {
      std::puts("the notice never waited");
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void* block = mem::zm_malloc(100, 0);
  int trace = -1;
  mem::startMemoryTrace(trace, "while.noticed");
  void* traced = mem::zm_malloc(64, 0);
  mem::endMemoryTrace(trace);
  const std::string leaks = mem::dump_active_allocations_to_file("/dev/null");
  const std::string history = mem::dump_allocations_to_file("/dev/null", -1);
  const std::string report = mem::memoryTraceReport();
  char stack[256];
  mem::get_callstack_debug_str(stack, sizeof stack, 0);
  const int bytes = mem::get_total_bytes_allocated();
  mem::zm_free(traced);
  mem::zm_free(block);
  std::printf("reports: %s; %s; traced=%d bytes=%d\n", leaks.c_str(), history.c_str(),
              report.find("while.noticed") != std::string::npos ? 1 : 0, bytes);
  std::fflush(stdout);

  held.join();
  if (!fatal) {
    mem::zm_free(implausible);
    mem::zm_free(pooled);
    std::printf("done: bytes=%d\n", mem::get_total_bytes_allocated());
  }
  return 0;
}
