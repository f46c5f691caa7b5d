// POSIX implementation of the kernel services: thread identity and the notice.
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/os.h"

namespace vesk::orl::os {

namespace detail {
thread_local constinit std::uint32_t cachedThreadId __attribute__((tls_model("initial-exec"))) = 0;

std::uint32_t fetchThreadId() noexcept {
  const auto id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  cachedThreadId = id;
  return id;
}
}  // namespace detail

void showNotice(const char* caption, const char* text) noexcept {
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
  // A person at a terminal dismisses the notice with Enter; anything else
  // (a pipe, a log, CI) must not hang on it.
  if (::isatty(STDIN_FILENO) != 0) {
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
  }
}

void terminateProcess() noexcept {
  // Reached only when a fault handler swallowed the deliberate fault: die the
  // same way without giving handlers another chance.
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  ::_exit(128 + SIGSEGV);
}

}  // namespace vesk::orl::os
