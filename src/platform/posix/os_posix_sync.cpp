// POSIX implementation of the critical sections, events and threads.
//
// Ending a thread from outside: there is no safe way to kill a POSIX thread
// outright, so terminateThread requests deferred cancellation. The thread ends
// at its next cancellation point in its own code (sleep, blocking I/O,
// condition waits, pthread_testcancel, ...), unwinding its stack so that
// destructors run and ScopedLocks are left; its exit code is then the one given
// to terminateThread. It is never ended in the middle of ordinary code, inside
// malloc, or inside any call of this library: every blocking call here holds
// cancellation off, so a thread blocked in an event wait ends only after that
// wait returns. A thread that returns from its routine before reaching a
// cancellation point keeps the routine's exit code. Closing the handle of a
// thread that has not ended yet detaches it; it releases its record itself
// when it ends.
#include "platform/posix/os_posix_sync.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "platform/os.h"
#include "platform/runtime_heap.h"

namespace vesk::orl::os {

namespace {

// Library calls run with cancellation held off: unwinding a cancelled thread
// through one of these noexcept frames would end the whole process.
class CancellationOff {
 public:
  CancellationOff() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~CancellationOff() { ::pthread_setcancelstate(previous_, nullptr); }
  CancellationOff(const CancellationOff&) = delete;
  CancellationOff& operator=(const CancellationOff&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t& m) noexcept : m_(m) { ::pthread_mutex_lock(&m_); }
  ~MutexGuard() { ::pthread_mutex_unlock(&m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  pthread_mutex_t& m_;
};

void initMonotonicCondition(pthread_cond_t& cond) noexcept {
  pthread_condattr_t attr;
  ::pthread_condattr_init(&attr);
  ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  ::pthread_cond_init(&cond, &attr);
  ::pthread_condattr_destroy(&attr);
}

template <typename T>
T* makeRecord() noexcept {
  void* storage = memory::heapAlloc(sizeof(T), memory::HeapUse::Bookkeeping);
  return storage != nullptr ? new (storage) T{} : nullptr;
}

template <typename T>
void dropRecord(T* record) noexcept {
  record->~T();
  memory::heapFree(record);
}

}  // namespace

// --- critical sections --------------------------------------------------------

void initCriticalSection(CriticalSectionStorage* cs) noexcept {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  ::pthread_mutex_init(cs, &attr);
  ::pthread_mutexattr_destroy(&attr);
}

void enterCriticalSection(CriticalSectionStorage* cs) noexcept { ::pthread_mutex_lock(cs); }
void leaveCriticalSection(CriticalSectionStorage* cs) noexcept { ::pthread_mutex_unlock(cs); }
void deleteCriticalSection(CriticalSectionStorage* cs) noexcept { ::pthread_mutex_destroy(cs); }

// --- events -------------------------------------------------------------------

struct PosixEvent {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  bool signalled;
};

EventHandleType createEvent() noexcept {
  PosixEvent* event = makeRecord<PosixEvent>();
  if (event != nullptr) {
    ::pthread_mutex_init(&event->mutex, nullptr);
    initMonotonicCondition(event->changed);
    event->signalled = false;
  }
  return event;
}

int setEvent(EventHandleType event) noexcept {
  if (event == nullptr) {
    return 0;
  }
  MutexGuard guard(event->mutex);
  event->signalled = true;
  ::pthread_cond_broadcast(&event->changed);
  return 1;
}

bool waitEvent(EventHandleType event, std::uint32_t timeoutMs) noexcept {
  if (event == nullptr) {
    return false;
  }
  CancellationOff noCancel;
  MutexGuard guard(event->mutex);
  if (timeoutMs == kWaitForever) {
    while (!event->signalled) {
      ::pthread_cond_wait(&event->changed, &event->mutex);
    }
    return true;
  }
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (!event->signalled) {
    if (::pthread_cond_timedwait(&event->changed, &event->mutex, &deadline) == ETIMEDOUT) {
      break;
    }
  }
  return event->signalled;
}

void closeEvent(EventHandleType event) noexcept {
  if (event == nullptr) {
    return;
  }
  ::pthread_cond_destroy(&event->changed);
  ::pthread_mutex_destroy(&event->mutex);
  dropRecord(event);
}

// --- threads ------------------------------------------------------------------

struct PosixThread {
  pthread_t thread;
  ThreadRoutine routine;
  void* parameter;
  pthread_mutex_t mutex;  // guards everything below
  pthread_cond_t changed;
  std::uint32_t tid;
  std::uint32_t exitCode;
  std::uint32_t terminateCode;
  bool started;
  bool finished;      // set on the thread's way out, while its tid is still its own
  bool handleClosed;  // the thread then releases the record itself
};

namespace {

void destroyThreadRecord(PosixThread* t) noexcept {
  ::pthread_cond_destroy(&t->changed);
  ::pthread_mutex_destroy(&t->mutex);
  dropRecord(t);
}

// Runs when the routine returns and when a cancellation unwinds the thread.
class ThreadExit {
 public:
  explicit ThreadExit(PosixThread* t) noexcept : t_(t) {}
  ~ThreadExit() {
    bool release = false;
    {
      MutexGuard guard(t_->mutex);
      t_->exitCode = returned_ ? routineResult_ : t_->terminateCode;
      t_->finished = true;
      release = t_->handleClosed;
      ::pthread_cond_broadcast(&t_->changed);
    }
    if (release) {
      destroyThreadRecord(t_);
    }
  }
  ThreadExit(const ThreadExit&) = delete;
  ThreadExit& operator=(const ThreadExit&) = delete;

  void returned(std::uint32_t result) noexcept {
    routineResult_ = result;
    returned_ = true;
  }

 private:
  PosixThread* t_;
  std::uint32_t routineResult_ = 0;
  bool returned_ = false;
};

// Not noexcept: a cancellation has to unwind through it.
void* threadTrampoline(void* parameter) {
  auto* t = static_cast<PosixThread*>(parameter);
  {
    MutexGuard guard(t->mutex);
    t->tid = currentThreadId();
    t->started = true;
    ::pthread_cond_broadcast(&t->changed);
  }
  ThreadExit exit(t);
  exit.returned(t->routine(t->parameter));
  return nullptr;
}

}  // namespace

ThreadHandleType createThread(ThreadRoutine routine, void* parameter,
                              std::uint32_t* threadId) noexcept {
  PosixThread* t = makeRecord<PosixThread>();
  if (t == nullptr) {
    return nullptr;
  }
  t->routine = routine;
  t->parameter = parameter;
  ::pthread_mutex_init(&t->mutex, nullptr);
  initMonotonicCondition(t->changed);
  t->terminateCode = 1;
  if (::pthread_create(&t->thread, nullptr, &threadTrampoline, t) != 0) {
    destroyThreadRecord(t);
    return nullptr;
  }
  // The kernel id is known only inside the thread; it reports it at once.
  CancellationOff noCancel;
  MutexGuard guard(t->mutex);
  while (!t->started) {
    ::pthread_cond_wait(&t->changed, &t->mutex);
  }
  if (threadId != nullptr) {
    *threadId = t->tid;
  }
  return t;
}

PosixPriority posixPriorityFor(int level) noexcept {
  if (level <= -15) {
    return {true, 0};
  }
  if (level < 0) {
    return {false, 5};
  }
  if (level == 0) {
    return {false, 0};
  }
  if (level < 15) {
    return {false, -5};
  }
  return {false, -20};
}

bool setThreadPriority(ThreadHandleType thread, int level) noexcept {
  if (thread == nullptr) {
    return false;
  }
  const PosixPriority wanted = posixPriorityFor(level);
  // Holding the record's mutex while the thread is not finished keeps its tid
  // from being reused under us.
  MutexGuard guard(thread->mutex);
  if (thread->finished) {
    return false;
  }
  int policy = SCHED_OTHER;
  sched_param param{};
  if (::pthread_getschedparam(thread->thread, &policy, &param) != 0) {
    return false;
  }
  if (wanted.idle) {
    param.sched_priority = 0;
    return ::pthread_setschedparam(thread->thread, SCHED_IDLE, &param) == 0;
  }
  if (policy == SCHED_IDLE) {
    param.sched_priority = 0;
    if (::pthread_setschedparam(thread->thread, SCHED_OTHER, &param) != 0) {
      return false;
    }
  }
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (base == -1 && errno != 0) {
    return false;
  }
  int nice = base + wanted.niceOffset;
  nice = nice < -20 ? -20 : (nice > 19 ? 19 : nice);
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread->tid), nice) == 0;
}

bool getExitCodeThread(ThreadHandleType thread, std::uint32_t* exitCode) noexcept {
  if (thread == nullptr || exitCode == nullptr) {
    return false;
  }
  MutexGuard guard(thread->mutex);
  *exitCode = thread->finished ? thread->exitCode : kStillActive;
  return true;
}

bool terminateThread(ThreadHandleType thread, std::uint32_t exitCode) noexcept {
  if (thread == nullptr) {
    return false;
  }
  MutexGuard guard(thread->mutex);
  if (thread->finished) {
    return false;  // already ended with a code of its own
  }
  thread->terminateCode = exitCode;
  return ::pthread_cancel(thread->thread) == 0;
}

void waitThread(ThreadHandleType thread) noexcept {
  if (thread == nullptr) {
    return;
  }
  CancellationOff noCancel;
  MutexGuard guard(thread->mutex);
  while (!thread->finished) {
    ::pthread_cond_wait(&thread->changed, &thread->mutex);
  }
}

void closeThread(ThreadHandleType thread) noexcept {
  if (thread == nullptr) {
    return;
  }
  CancellationOff noCancel;
  {
    MutexGuard guard(thread->mutex);
    if (!thread->finished) {
      thread->handleClosed = true;
      ::pthread_detach(thread->thread);
      return;
    }
  }
  ::pthread_join(thread->thread, nullptr);
  destroyThreadRecord(thread);
}

}  // namespace vesk::orl::os
