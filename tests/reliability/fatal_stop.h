// Death-test support for fatal memory errors. The library stops the process
// with a write through a null address; a sanitizer would take that fault over
// with a report of its own, so the child installs a handler of its own, as a
// host would, and leaves with a known code after saying what it saw.
#ifndef MEMORYDLL_TESTS_RELIABILITY_FATAL_STOP_H
#define MEMORYDLL_TESTS_RELIABILITY_FATAL_STOP_H

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "alloc/failure.h"
#include "memory/MemoryDll.h"

namespace reliability {

inline constexpr int kStoppedByFault = 71;

// What the handler compares the crash location with; null means "expect null".
inline void* expectedCrashLocation = nullptr;

inline void writeAll(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

inline void onDeliberateFault(int) {
  // Pass-through must be on before the notice; the crash location must be
  // what the refused release left, or null for every other report.
  writeAll(vesk::orl::memory::inPassThroughMode() ? "[pass-through on]" : "[pass-through off]");
  writeAll(vesk::orl::memory::getCrashLocation() == expectedCrashLocation
               ? "[crash location as expected]"
               : "[crash location wrong]");
  ::_exit(kStoppedByFault);
}

inline void catchDeliberateFault(void* crashLocation = nullptr) {
  expectedCrashLocation = crashLocation;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &onDeliberateFault;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

// The notice line, then what the handler saw after it.
inline std::string fatalOutput(const std::string& textRegex) {
  return "Quellvarden Memory Error: " + textRegex +
         "\n.*\\[pass-through on\\]\\[crash location as expected\\]";
}

}  // namespace reliability

#endif  // MEMORYDLL_TESTS_RELIABILITY_FATAL_STOP_H
