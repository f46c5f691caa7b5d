/*
 * Checks the lock, event and thread wrappers through their public behaviour, then the POSIX layer
 * beneath them. Blocking is judged by time: a test waits a short while to see that nothing
 * happened, or polls with a generous limit for something that must happen. Two global hooks are
 * shared state: heapRefusal makes chosen allocations fail and threadPrioritySetter records
 * priority calls. The fixtures that install them put the normal value back in TearDown, so later
 * tests are unaffected. Threads are mostly started with code 2, which applies no priority, so
 * scheduling stays out of those tests.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "platform/lock.h"
#include "platform/os.h"
#include "platform/posix/os_posix_sync.h"
#include "platform/runtime_heap.h"
#include "platform/thread.h"

namespace {

using vesk::orl::Event;
using vesk::orl::Lock;
using vesk::orl::ScopedLock;
using vesk::orl::Thread;
using vesk::orl::memory::heapRefusal;
using vesk::orl::memory::HeapUse;
namespace os = vesk::orl::os;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough that a wrong outcome shows, short enough for a slow sanitizer run.
constexpr auto kSettle = 100ms;
// Upper limit for things that should happen. Polling ends as soon as they do, so the full time is
// spent only when a test is failing.
constexpr auto kPatience = 5s;

bool becomesTrue(const std::atomic<bool>& flag, std::chrono::milliseconds limit = kPatience) {
  const auto until = Clock::now() + limit;
  while (!flag.load()) {
    if (Clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A second thread that enters and leaves the lock once.
class Contender {
 public:
  // The thread starts inside the constructor and may block at once. The destructor joins it, so
  // the lock must outlive this object and be free by then, or the join never returns.
  explicit Contender(Lock& lock)
      : thread_([this, &lock] {
          lock.enter();
          // Raised while the lock is held, so true means that enter has really returned.
          entered_ = true;
          lock.leave();
        }) {}
  ~Contender() { thread_.join(); }
  const std::atomic<bool>& entered() const { return entered_; }

 private:
  // Declared before the thread so that it is initialized before the thread can write to it.
  std::atomic<bool> entered_{false};
  std::thread thread_;
};

TEST(LockTest, ReenteredLockHoldsOtherThreadsOffUntilTheLastLeave) {
  Lock lock;
  ASSERT_TRUE(lock.valid());
  lock.enter();
  lock.enter();
  Contender other(lock);
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(other.entered());
  lock.leave();
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(other.entered()) << "one leave released a lock entered twice";
  lock.leave();
  EXPECT_TRUE(becomesTrue(other.entered()));
}

TEST(LockTest, ScopedLockLeftByAnExceptionReleasesTheLock) {
  Lock lock;
  EXPECT_THROW(
      {
        ScopedLock guard(&lock);
        throw std::runtime_error("leaves the scope");
      },
      std::runtime_error);
  // The check needs a second thread: the lock is reentrant, so this one could enter again even if
  // the guard had left it held.
  Contender other(lock);
  if (!becomesTrue(other.entered())) {
    ADD_FAILURE() << "the lock was still held after the exception";
    lock.leave();  // let the contender finish
  }
}

class RefusingHeapTest : public testing::Test {
 protected:
  // Refuses the n-th (1-based) bookkeeping request from now on.
  static void refuseBookkeeping(int n) {
    refuseAt = n;
    seen = 0;
    heapRefusal = [](HeapUse use, std::size_t) {
      // The use is tested first, so requests of other kinds do not advance the count.
      return use == HeapUse::Bookkeeping && ++seen == refuseAt;
    };
  }
  void TearDown() override { heapRefusal = nullptr; }

  static inline int refuseAt = 0;
  static inline int seen = 0;
};

TEST_F(RefusingHeapTest, LockWithoutItsMemoryDoesNothing) {
  refuseBookkeeping(1);
  Lock lock;
  // Lifted right after construction, so that only the lock's own request is affected.
  heapRefusal = nullptr;
  EXPECT_FALSE(lock.valid());
  // Neither enter nor leave nor the destructor may touch the missing section;
  // under the address sanitizer a stray access fails the run.
  lock.enter();
  lock.leave();
  { ScopedLock guard(&lock); }
}

TEST_F(RefusingHeapTest, EventWithoutCellOrHandleNeitherSetsNorWaits) {
  for (int refused : {1, 2}) {  // 1: the handle cell, 2: the event itself
    SCOPED_TRACE(refused);
    refuseBookkeeping(refused);
    Event event;
    heapRefusal = nullptr;
    // An event that could not be built answers every call with failure: set gives 0 and wait gives
    // false, with or without a limit.
    EXPECT_EQ(event.set(), 0);
    // Would never return if the wait without limit reached a real event.
    EXPECT_FALSE(event.wait(0));
    EXPECT_FALSE(event.wait(50));
  }
}

TEST(EventTest, WaitOnAnUnsetEventTimesOutAfterTheLimit) {
  Event event;
  const auto begin = Clock::now();
  EXPECT_FALSE(event.wait(50));
  const auto waited = Clock::now() - begin;
  // The limit is in milliseconds. The lower bound is strict, while the upper one is loose because
  // a busy machine may wake the thread late.
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, kPatience);
}

TEST(EventTest, WaitWithoutLimitReturnsOnlyOnceSet) {
  Event event;
  std::atomic<bool> returned{false};
  bool result = false;
  std::thread waiter([&] {
    // Zero means no limit here. The plain result is written before the flag is raised and read
    // only after the join, so it needs no atomic.
    result = event.wait(0);
    returned = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(returned);
  EXPECT_NE(event.set(), 0);
  waiter.join();
  EXPECT_TRUE(result);
}

TEST(EventTest, SetEventStaysSignalled) {
  Event event;
  EXPECT_NE(event.set(), 0);
  // A successful wait does not consume the signal. If it did, the second wait without limit would
  // block forever.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(event.wait(0));
    const auto begin = Clock::now();
    EXPECT_TRUE(event.wait(1000));
    EXPECT_LT(Clock::now() - begin, 1000ms);
  }
  EXPECT_NE(event.set(), 0);  // setting again is harmless
  EXPECT_TRUE(event.wait(50));
}

// A thread whose work is a function, with a flag raised when run's frame is
// left by any way, a cancellation included.
class WorkThread : public Thread {
 public:
  explicit WorkThread(std::function<int()> work) : work_(std::move(work)) {}
  int run() override {
    // The destructor does the reporting, so the flag also goes up when cancellation unwinds the
    // stack and run never reaches its return.
    struct Leaving {
      std::atomic<bool>& flag;
      ~Leaving() { flag = true; }
    } leaving{left_};
    ranOn_ = os::currentThreadId();
    return work_();
  }
  const std::atomic<bool>& left() const { return left_; }
  std::uint32_t ranOn() const { return ranOn_; }

 private:
  std::function<int()> work_;
  std::atomic<bool> left_{false};
  std::atomic<std::uint32_t> ranOn_{0};
};

// The thread's only cancellation point. Cancelling inside a sleep would work
// as well, but the thread sanitizer loses track of a thread unwound from
// inside one of its intercepted calls.
[[noreturn]] void untilCancelled() {
  for (;;) {
    ::pthread_testcancel();
    std::this_thread::yield();
  }
}

void expectIdle(const Thread& thread) {
  EXPECT_FALSE(thread.state().running);
  EXPECT_EQ(thread.state().handle, nullptr);
}

// Polls because the thread may still be running. Call it before waitForEnd, which clears the
// handle. If time runs out, the still-active code comes back and fails the caller's comparison.
std::uint32_t exitCodeOnceEnded(os::ThreadHandleType handle) {
  std::uint32_t code = os::kStillActive;
  const auto until = Clock::now() + kPatience;
  while (os::getExitCodeThread(handle, &code) && code == os::kStillActive && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  return code;
}

TEST(ThreadTest, ReturningFromRunEndsWithCodeZeroWhateverRunGives) {
  for (int result : {0, 42, -1}) {
    SCOPED_TRACE(result);
    WorkThread thread([result] { return result; });
    ASSERT_TRUE(thread.start(2));
    EXPECT_TRUE(thread.state().running);
    EXPECT_EQ(exitCodeOnceEnded(thread.state().handle), 0u);
    // The ended thread has already stored its own id, so both sides are settled when compared.
    EXPECT_EQ(thread.state().threadId, thread.ranOn());
    EXPECT_TRUE(thread.waitForEnd());
    expectIdle(thread);
  }
}

TEST(ThreadTest, StillActiveWhileRunningAndWaitForEndBlocksUntilRunEnds) {
  Event release;
  // The thread cannot finish before release is set, so the still-active check below does not
  // depend on timing.
  WorkThread thread([&] { return release.wait(0) ? 0 : 1; });
  ASSERT_TRUE(thread.start(2));
  std::uint32_t code = 0;
  ASSERT_TRUE(os::getExitCodeThread(thread.state().handle, &code));
  EXPECT_EQ(code, os::kStillActive);
  std::thread releaser([&] {
    std::this_thread::sleep_for(kSettle);
    release.set();
  });
  EXPECT_TRUE(thread.waitForEnd());
  EXPECT_TRUE(thread.left()) << "waitForEnd returned before run ended";
  expectIdle(thread);
  releaser.join();
  // It may be started anew.
  ASSERT_TRUE(thread.start(2));
  // The event is still set from the first round, so this second run ends without another release.
  EXPECT_TRUE(thread.waitForEnd());
  expectIdle(thread);
}

TEST(ThreadTest, WaitForEndOnAnIdleObjectReturnsAtOnceAndChangesNothing) {
  WorkThread never([] { return 0; });
  EXPECT_TRUE(never.waitForEnd());
  expectIdle(never);
  EXPECT_EQ(never.state().threadId, 0u);
  EXPECT_FALSE(never.left());

  WorkThread twice([] { return 0; });
  ASSERT_TRUE(twice.start(2));
  EXPECT_TRUE(twice.waitForEnd());
  EXPECT_TRUE(twice.waitForEnd());
  expectIdle(twice);
}

TEST(ThreadTest, TerminateOnAnIdleObjectFails) {
  WorkThread thread([] { return 0; });
  EXPECT_FALSE(thread.terminate());
  ASSERT_TRUE(thread.start(2));
  ASSERT_TRUE(thread.waitForEnd());
  EXPECT_FALSE(thread.terminate());
  expectIdle(thread);
}

TEST(ThreadTest, TerminateEndsAThreadAtItsNextCancellationPoint) {
  WorkThread thread([] {
    untilCancelled();
    return 0;
  });
  ASSERT_TRUE(thread.start(2));
  // Terminate leaves the object idle at once, but the thread itself ends a little later, which is
  // why its flag is polled below.
  EXPECT_TRUE(thread.terminate());
  expectIdle(thread);
  EXPECT_TRUE(thread.waitForEnd());
  EXPECT_TRUE(becomesTrue(thread.left())) << "the terminated thread did not end";
}

TEST(ThreadTest, TerminatedThreadInsideAnEventWaitEndsOnlyAfterTheWait) {
  Event release;
  WorkThread thread([&] {
    release.wait(0);
    untilCancelled();
    return 0;
  });
  ASSERT_TRUE(thread.start(2));
  EXPECT_TRUE(thread.terminate());
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(thread.left()) << "cancelled inside a library wait";
  // The cancellation has been pending since terminate. Once the wait ends, the thread reaches
  // untilCancelled, where it takes effect.
  release.set();
  EXPECT_TRUE(becomesTrue(thread.left()));
}

std::uint32_t spinUntilCancelled(void*) { untilCancelled(); }
std::uint32_t returnAtOnce(void*) { return 7; }

TEST(PosixThreadTest, TerminatedThreadEndsWithTheGivenCode) {
  std::uint32_t id = 0;
  os::ThreadHandleType handle = os::createThread(&spinUntilCancelled, nullptr, &id);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(os::terminateThread(handle, 1));
  // Termination is only a request, so the code is read after the thread has ended. Waiting keeps
  // the handle usable; closeThread is the last call on it.
  os::waitThread(handle);
  std::uint32_t code = 0;
  ASSERT_TRUE(os::getExitCodeThread(handle, &code));
  EXPECT_EQ(code, 1u);
  os::closeThread(handle);
}

TEST(PosixThreadTest, TerminatingAnEndedThreadFailsAndKeepsItsCode) {
  os::ThreadHandleType handle = os::createThread(&returnAtOnce, nullptr, nullptr);
  ASSERT_NE(handle, nullptr);
  os::waitThread(handle);
  EXPECT_FALSE(os::terminateThread(handle, 1));
  std::uint32_t code = 0;
  ASSERT_TRUE(os::getExitCodeThread(handle, &code));
  EXPECT_EQ(code, 7u);
  os::closeThread(handle);
}

TEST_F(RefusingHeapTest, ThreadWithoutMemory) {
  refuseBookkeeping(1);  // the thread's state
  EXPECT_THROW(WorkThread([] { return 0; }), std::bad_alloc);

  // The hook is still installed, but its single refusal is spent: the count has passed 1, so this
  // construction gets its memory.
  WorkThread thread([] { return 0; });
  refuseBookkeeping(1);  // the platform thread record
  EXPECT_FALSE(thread.start(2));
  heapRefusal = nullptr;
  expectIdle(thread);
  EXPECT_FALSE(thread.left());
  EXPECT_TRUE(thread.waitForEnd());
}

class PriorityCodeTest : public testing::Test {
 protected:
  void SetUp() override {
    levels.clear();
    // Records each level instead of applying it, so the mapping can be checked without the rights
    // that raising a priority needs.
    vesk::orl::threadPrioritySetter = [](os::ThreadHandleType, int level) {
      levels.push_back(level);
      return true;
    };
  }
  void TearDown() override { vesk::orl::threadPrioritySetter = &os::setThreadPriority; }
  static inline std::vector<int> levels;
};

TEST_F(PriorityCodeTest, CodesMapToLevelsAndCodeTwoMakesNoCall) {
  // Codes 0 to 4 have their own entries, and code 2 expects an empty list, meaning no call at all.
  // Codes outside that range fall back to level 0, even at the limits of int.
  const struct {
    int code;
    std::vector<int> applied;
  } cases[] = {
      {0, {-15}}, {1, {-1}}, {2, {}},   {3, {1}},       {4, {15}},
      {5, {0}},   {7, {0}},  {-1, {0}}, {INT_MIN, {0}}, {INT_MAX, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    levels.clear();
    WorkThread thread([] { return 0; });
    ASSERT_TRUE(thread.start(c.code));
    EXPECT_TRUE(thread.waitForEnd());
    EXPECT_EQ(levels, c.applied);
  }
}

// The table probes both sides of each border: -15 and below is idle, -14 to -1 adds 5, 0 adds
// nothing, 1 to 14 subtracts 5, and 15 and above subtracts 20.
TEST(PosixPriorityTest, LevelsMapToIdlePolicyOrNiceOffsets) {
  const struct {
    int level;
    bool idle;
    int niceOffset;
  } cases[] = {
      {-15, true, 0}, {-100, true, 0}, {-14, false, 5},  {-1, false, 5},   {0, false, 0},
      {1, false, -5}, {14, false, -5}, {15, false, -20}, {99, false, -20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const os::PosixPriority p = os::posixPriorityFor(c.level);
    EXPECT_EQ(p.idle, c.idle);
    EXPECT_EQ(p.niceOffset, c.niceOffset);
  }
}

// What the thread itself sees once start has applied the priority.
struct Observed {
  int policy = -1;
  int nice = 0;
};

Observed observeUnder(int code) {
  Event applied;
  Observed seen;
  WorkThread thread([&] {
    // Holds the thread back until start has returned, so it looks at its scheduling only after the
    // priority was applied.
    applied.wait(0);
    seen.policy = ::sched_getscheduler(0);
    errno = 0;
    seen.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(os::currentThreadId()));
    return 0;
  });
  EXPECT_TRUE(thread.start(code));
  applied.set();
  thread.waitForEnd();
  return seen;
}

int clampNice(int n) { return n < -20 ? -20 : (n > 19 ? 19 : n); }

// Covers only codes that an ordinary process may apply. Codes 3 and 4 map to negative nice
// offsets, which normally need extra rights.
TEST(PosixPriorityTest, StartAppliesWhatTheUnprivilegedProcessMay) {
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(os::currentThreadId()));
  const int ownPolicy = ::sched_getscheduler(0);
  ASSERT_EQ(ownPolicy, SCHED_OTHER) << "the test assumes a normally scheduled runner";

  const Observed idle = observeUnder(0);
  EXPECT_EQ(idle.policy, SCHED_IDLE);

  const Observed below = observeUnder(1);
  EXPECT_EQ(below.policy, SCHED_OTHER);
  // The offset counts from the main thread's nice value and is cut to the valid range: a base of 0
  // gives 5, a base of 17 would give 22 and becomes 19.
  EXPECT_EQ(below.nice, clampNice(base + 5));

  const Observed unchanged = observeUnder(2);
  EXPECT_EQ(unchanged.policy, ownPolicy);
  // Code 2 makes no priority call, so the new thread keeps what it inherited from the thread that
  // created it.
  EXPECT_EQ(unchanged.nice, own);

  const Observed normal = observeUnder(9);
  EXPECT_EQ(normal.policy, SCHED_OTHER);
  EXPECT_EQ(normal.nice, base);
}

}  // namespace
