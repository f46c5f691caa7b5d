// POSIX implementation of the kernel services: thread identity and the notice.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace {
// Tells the person at the terminal what the Enter it waits for does. When
// stderr is not that terminal (a log), the line goes straight to the
// terminal on stdin, where they look, and the log keeps the notice alone.
void sayWhatEnterDoes(bool recoverable) noexcept {
  const char* line =
      recoverable ? "Press Enter to continue.\n" : "Press Enter to end the process.\n";
  if (::isatty(STDERR_FILENO) != 0) {
    std::fputs(line, stderr);
    std::fflush(stderr);
    return;
  }
  char terminal[256];
  if (::ttyname_r(STDIN_FILENO, terminal, sizeof terminal) != 0) {
    return;
  }
  const int fd = ::open(terminal, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  for (std::size_t done = 0, length = std::strlen(line); done < length;) {
    const ssize_t wrote = ::write(fd, line + done, length - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (wrote == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
}
}  // namespace

void showNotice(const char* caption, const char* text, bool recoverable) noexcept {
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
  // A person at a terminal dismisses the notice with Enter; anything else
  // (a pipe, a log, CI) must not hang on it.
  if (::isatty(STDIN_FILENO) != 0) {
    sayWhatEnterDoes(recoverable);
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
