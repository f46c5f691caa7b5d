// Pass-through mode as seen while a fatal notice waits on a terminal: the
// host runs on a pseudo-terminal, reports its findings, and only dies by the
// fault once Enter is sent.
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

namespace {

using Clock = std::chrono::steady_clock;

// Reads from the terminal until a whole line starting with the marker has
// arrived or the deadline passes.
bool readLine(int master, std::string& text, const std::string& marker,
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
int waitOrKill(pid_t child, Clock::time_point deadline) {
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

TEST(PassThrough, OtherThreadsBypassTheLibraryWhileFatalNoticeWaits) {
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0) << "forkpty failed";
  if (child == 0) {
    ::execl(MEMORYDLL_PASS_THROUGH_HOST, MEMORYDLL_PASS_THROUGH_HOST, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string text;
  EXPECT_TRUE(readLine(master, text, "findings:", deadline)) << text;

  // Still alive: the notice is waiting for Enter.
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << text;
  EXPECT_NE(text.find("Quellvarden Memory Error: memory.dll: thread "), std::string::npos) << text;
  EXPECT_NE(text.find(" is deallocating main thread memory\n"), std::string::npos) << text;
  // Plain heap blocks of exactly the asked size, aligned as malloc aligns
  // them (a header would put them 4 bytes off); releases change nothing.
  EXPECT_NE(
      text.find("findings: other=100 misalign=0 main=20 zero=0 requests=3 live=2->2 heap=kept\n"),
      std::string::npos)
      << text;

  ASSERT_EQ(::write(master, "\n", 1), 1);
  status = waitOrKill(child, Clock::now() + std::chrono::seconds(20));
  ::close(master);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << text;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

}  // namespace
