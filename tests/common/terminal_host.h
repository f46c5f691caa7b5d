// Runs a host program on a pseudo-terminal, so that a memory-error notice
// waits for Enter the way it does for a person at a terminal.
#ifndef MEMORYDLL_TESTS_COMMON_TERMINAL_HOST_H
#define MEMORYDLL_TESTS_COMMON_TERMINAL_HOST_H

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace memtest {

using Clock = std::chrono::steady_clock;

// Reads from the terminal until a whole line starting with the marker has
// arrived or the deadline passes.
inline bool readLine(int master, std::string& text, const std::string& marker,
                     Clock::time_point deadline) {
  for (;;) {
    const std::size_t at = text.find(marker);
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd fd{master, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    char chunk[256];
    const ssize_t got = ::read(master, chunk, sizeof chunk);
    if (got <= 0) {
      return false;  // the child closed the terminal
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] != '\r') {
        text += chunk[i];
      }
    }
  }
}

// Waits for the child to end; kills it when it does not end in time.
inline int waitOrKill(pid_t child, Clock::time_point deadline) {
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "host did not end in time";
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Starts program (with one argument, or none when it is null) on a new
// pseudo-terminal whose controlling side goes to master; -1 when that failed.
inline pid_t startOnTerminal(const char* program, const char* argument, int& master) {
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    ::execl(program, program, argument, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

}  // namespace memtest

#endif  // MEMORYDLL_TESTS_COMMON_TERMINAL_HOST_H
