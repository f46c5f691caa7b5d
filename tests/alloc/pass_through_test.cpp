// Pass-through mode as seen while a fatal notice waits on a terminal: the
// host runs on a pseudo-terminal, reports its findings, and only dies by the
// fault once Enter is sent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "terminal_host.h"

namespace {

using memtest::Clock;
using memtest::readLine;
using memtest::waitOrKill;

TEST(PassThrough, OtherThreadsBypassTheLibraryWhileFatalNoticeWaits) {
  int master = -1;
  const pid_t child = memtest::startOnTerminal(MEMORYDLL_PASS_THROUGH_HOST, nullptr, master);
  ASSERT_GE(child, 0) << "forkpty failed";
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
