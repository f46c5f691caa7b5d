// The lock, event and thread wrappers and the pool areas over the real Win32
// API, run under Wine. Linked with the library's objects (no DLL), so the
// wrappers are reached directly.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "host_checks.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/os.h"
#include "platform/thread.h"

namespace orl = vesk::orl;

namespace {

// Still running after a grace period: the thread is blocked where expected.
bool stillRunning(HANDLE thread) {
  ::Sleep(100);
  DWORD code = 0;
  return ::GetExitCodeThread(thread, &code) && code == STILL_ACTIVE;
}

template <typename Body>
class LambdaThread : public orl::Thread {
 public:
  explicit LambdaThread(Body body) : body_(body) {}
  int run() override { return body_(), 0; }

 private:
  Body body_;
};
template <typename Body>
LambdaThread<Body>* makeThread(Body body) {
  return new LambdaThread<Body>(body);
}

HANDLE duplicate(HANDLE handle) {
  HANDLE copy = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  return copy;
}

// Every way the library reads a thread's id, as seen by that thread.
struct SeenIds {
  std::uint32_t fromThreadBlock;
  std::uint32_t cached;
  std::uint32_t current;
  std::uint32_t api;
};

SeenIds seenIds() {
  return {orl::os::threadIdFromThreadBlock(), orl::os::cachedThreadIdOrZero(),
          orl::os::currentThreadId(), static_cast<std::uint32_t>(::GetCurrentThreadId())};
}

struct IdentityProbe {
  SeenIds seen;
  HANDLE recorded;
  HANDLE leave;
};

DWORD WINAPI recordIdentity(LPVOID parameter) {
  auto* probe = static_cast<IdentityProbe*>(parameter);
  probe->seen = seenIds();
  ::SetEvent(probe->recorded);
  // Stay alive until every probe has recorded, so all ids belong to live
  // threads at once and must differ.
  ::WaitForSingleObject(probe->leave, INFINITE);
  return 0;
}

void checkSeenIds(const SeenIds& s, std::uint32_t expected) {
  CHECK_EQ_U(s.api, expected);
  CHECK_EQ_U(s.fromThreadBlock, expected);
  CHECK_EQ_U(s.cached, expected);
  CHECK_EQ_U(s.current, expected);
}

void checkThreadIdentity() {
  // On 32-bit x86 the id must come from the thread block itself; were the
  // build to fall back to the API, the comparisons below would compare the
  // API with itself.
  CHECK_EQ(MEMORYDLL_THREAD_ID_FROM_THREAD_BLOCK, 1);
  const std::uint32_t mainId = ::GetCurrentThreadId();
  checkSeenIds(seenIds(), mainId);

  constexpr int kThreads = 8;
  IdentityProbe probes[kThreads] = {};
  HANDLE threads[kThreads] = {};
  DWORD createdIds[kThreads] = {};
  HANDLE leave = orl::os::createEvent();
  for (int i = 0; i < kThreads; ++i) {
    probes[i].recorded = orl::os::createEvent();
    probes[i].leave = leave;
    threads[i] = ::CreateThread(nullptr, 0, &recordIdentity, &probes[i], 0, &createdIds[i]);
    CHECK(threads[i] != nullptr);
  }
  for (int i = 0; i < kThreads; ++i) {
    if (threads[i] != nullptr) CHECK(orl::os::waitEvent(probes[i].recorded, 10000));
  }
  for (int i = 0; i < kThreads; ++i) {
    if (threads[i] == nullptr) continue;
    checkSeenIds(probes[i].seen, createdIds[i]);
    CHECK(probes[i].seen.fromThreadBlock != mainId);
    for (int j = 0; j < i; ++j)
      CHECK(probes[i].seen.fromThreadBlock != probes[j].seen.fromThreadBlock);
  }
  orl::os::setEvent(leave);
  for (int i = 0; i < kThreads; ++i) {
    if (threads[i] != nullptr) {
      ::WaitForSingleObject(threads[i], INFINITE);
      ::CloseHandle(threads[i]);
    }
    orl::os::closeEvent(probes[i].recorded);
  }
  orl::os::closeEvent(leave);

  // The wrapper reports the id that its thread sees for itself.
  std::atomic<std::uint32_t> seen{0};
  auto* thread = makeThread([&] { seen = orl::os::currentThreadId(); });
  CHECK(thread->start(2));
  const std::uint32_t reported = thread->state().threadId;
  CHECK(thread->waitForEnd());
  CHECK_EQ(seen.load(), reported);
  CHECK(seen.load() != mainId);
  CHECK(seen.load() != 0);
  delete thread;
}

void checkLock() {
  // Re-entrant for its holder, exclusive against everyone else until the last
  // leave.
  orl::Lock lock;
  CHECK(lock.valid());
  std::atomic<bool> entered{false};
  lock.enter();
  lock.enter();
  auto* contender = makeThread([&] {
    lock.enter();
    entered = true;
    lock.leave();
  });
  CHECK(contender->start(2));
  HANDLE watch = duplicate(contender->state().handle);
  CHECK(stillRunning(watch));
  CHECK(!entered);
  lock.leave();
  CHECK(stillRunning(watch));
  CHECK(!entered);
  lock.leave();
  CHECK(contender->waitForEnd());
  CHECK(entered);
  ::CloseHandle(watch);
  delete contender;

  // A guard left by an exception leaves the lock.
  try {
    orl::ScopedLock guard(&lock);
    throw 42;
  } catch (int) {
  }
  std::atomic<bool> got{false};
  auto* after = makeThread([&] {
    orl::ScopedLock guard(&lock);
    got = true;
  });
  CHECK(after->start(2));
  CHECK(after->waitForEnd());
  CHECK(got);
  delete after;
}

void checkEvent() {
  orl::Event event;
  // A limit on an event nobody sets: false, and not before the limit.
  const DWORD before = ::GetTickCount();
  CHECK(!event.wait(50));
  CHECK(::GetTickCount() - before >= 40);

  // No limit (0): the waiter stays blocked until the set.
  std::atomic<int> result{-1};
  auto* waiter = makeThread([&] { result = event.wait(0) ? 1 : 0; });
  CHECK(waiter->start(2));
  HANDLE watch = duplicate(waiter->state().handle);
  CHECK(stillRunning(watch));
  CHECK(event.set() != 0);
  CHECK(waiter->waitForEnd());
  CHECK_EQ(result.load(), 1);
  ::CloseHandle(watch);
  delete waiter;

  // Manual reset: it stays signalled for every later wait.
  // (Limits first, so an auto-reset event fails here rather than hanging.)
  const bool stays = event.wait(1000) && event.wait(1);
  CHECK(stays);
  if (stays) {
    CHECK(event.wait(0));
  }
  // One level down, 0 is a plain zero limit: a poll.
  orl::os::EventHandleType raw = orl::os::createEvent();
  CHECK(raw != nullptr);
  CHECK(!orl::os::waitEvent(raw, 0));
  CHECK(orl::os::setEvent(raw) != 0);
  CHECK(orl::os::waitEvent(raw, 0));
  orl::os::closeEvent(raw);
}

void checkThreadLifecycle() {
  // Idle objects.
  auto* idle = makeThread([] {});
  CHECK(idle->waitForEnd());
  CHECK(!idle->terminate());
  CHECK(idle->state().handle == nullptr);
  CHECK(!idle->state().running);
  delete idle;

  // A run that returns: exit code 0, then waitForEnd makes the object idle.
  orl::Event done;
  auto* returns = makeThread([&] { done.set(); });
  CHECK(returns->start(2));
  CHECK(returns->state().running);
  HANDLE watch = duplicate(returns->state().handle);
  CHECK(done.wait(5000));
  CHECK_EQ(::WaitForSingleObject(watch, 5000), WAIT_OBJECT_0);
  std::uint32_t code = 12345;
  CHECK(orl::os::getExitCodeThread(watch, &code));
  CHECK_EQ(code, 0);
  CHECK(returns->waitForEnd());
  CHECK(returns->state().handle == nullptr);
  CHECK(!returns->state().running);
  CHECK(returns->waitForEnd());
  ::CloseHandle(watch);

  // The same object starts again.
  CHECK(returns->start(2));
  CHECK(returns->waitForEnd());
  delete returns;

  // terminate ends a blocked thread with exit code 1 and leaves the object idle.
  orl::Event never;
  auto* blocked = makeThread([&] { never.wait(0); });
  CHECK(blocked->start(2));
  watch = duplicate(blocked->state().handle);
  CHECK(stillRunning(watch));
  CHECK(blocked->terminate());
  CHECK_EQ(::WaitForSingleObject(watch, 5000), WAIT_OBJECT_0);
  code = 0;
  CHECK(orl::os::getExitCodeThread(watch, &code));
  CHECK_EQ(code, 1);
  CHECK(blocked->state().handle == nullptr);
  CHECK(!blocked->state().running);
  CHECK(blocked->waitForEnd());
  CHECK(!blocked->terminate());
  ::CloseHandle(watch);
  delete blocked;
}

int prioritySets = 0;
bool countingSetter(orl::os::ThreadHandleType thread, int level) {
  ++prioritySets;
  return orl::os::setThreadPriority(thread, level);
}

void checkPriorities() {
  // The priority each code gives the started thread, as Windows reports it.
  struct Case {
    int code;
    int level;
    int sets;
  };
  const Case cases[] = {{0, THREAD_PRIORITY_IDLE, 1},          {1, THREAD_PRIORITY_BELOW_NORMAL, 1},
                        {2, THREAD_PRIORITY_NORMAL, 0},        {3, THREAD_PRIORITY_ABOVE_NORMAL, 1},
                        {4, THREAD_PRIORITY_TIME_CRITICAL, 1}, {7, THREAD_PRIORITY_NORMAL, 1},
                        {-1, THREAD_PRIORITY_NORMAL, 1}};
  orl::threadPrioritySetter = &countingSetter;
  for (const Case& c : cases) {
    orl::Event go;
    std::atomic<int> seen{-100};
    auto* thread = makeThread([&] {
      go.wait(0);  // until start() has applied the priority
      seen = ::GetThreadPriority(::GetCurrentThread());
    });
    prioritySets = 0;
    CHECK(thread->start(c.code));
    go.set();
    CHECK(thread->waitForEnd());
    if (seen.load() != c.level || prioritySets != c.sets) {
      std::printf("FAIL: start(%d): priority %d after %d calls, expected %d after %d\n", c.code,
                  seen.load(), prioritySets, c.level, c.sets);
      ++failures;
    }
    delete thread;
  }
  orl::threadPrioritySetter = &orl::os::setThreadPriority;
}

void checkAlignedAreas() {
  // The kernel hands out regions on its 64 KiB allocation granularity; the
  // pools need 1 MiB alignment. Small regions taken in between leave the next
  // free hole off the megabyte, so most areas need the aligned retry.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr int kAreas = 24;
  void* areas[kAreas] = {};
  void* spacers[kAreas] = {};
  for (int i = 0; i < kAreas; ++i) {
    spacers[i] = ::VirtualAlloc(nullptr, 64 * 1024, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    areas[i] = orl::os::mapAlignedArea(kMiB, kMiB);
    CHECK(areas[i] != nullptr);
    if (areas[i] == nullptr) {
      continue;
    }
    CHECK_EQ_U(reinterpret_cast<std::uintptr_t>(areas[i]) % kMiB, 0);
    auto* bytes = static_cast<volatile unsigned char*>(areas[i]);
    CHECK_EQ_U(bytes[0] | bytes[kMiB / 2] | bytes[kMiB - 1], 0);
    bytes[0] = 1;
    bytes[kMiB - 1] = 2;
    // One region of its own, wholly committed and writable.
    MEMORY_BASIC_INFORMATION info{};
    CHECK(::VirtualQuery(areas[i], &info, sizeof info) == sizeof info);
    CHECK(info.AllocationBase == areas[i]);
    CHECK_EQ_U(info.RegionSize, kMiB);
    CHECK_EQ_U(info.State, MEM_COMMIT);
    CHECK_EQ_U(info.Protect, PAGE_READWRITE);
    for (int j = 0; j < i; ++j) {
      CHECK(areas[j] != areas[i]);
    }
  }
  for (int i = 0; i < kAreas; ++i) {
    if (areas[i] == nullptr) {
      continue;
    }
    orl::os::unmapArea(areas[i], kMiB);
    MEMORY_BASIC_INFORMATION info{};
    CHECK(::VirtualQuery(areas[i], &info, sizeof info) == sizeof info);
    CHECK_EQ_U(info.State, MEM_FREE);
    ::VirtualFree(spacers[i], 0, MEM_RELEASE);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  checkThreadIdentity();
  checkLock();
  checkEvent();
  checkThreadLifecycle();
  checkPriorities();
  checkAlignedAreas();
  std::printf("sync: %s (%d failed checks)\n", failures == 0 ? "passed" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}
